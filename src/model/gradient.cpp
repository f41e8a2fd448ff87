// The log posterior's gradient and Hessian; the formulas are in gradient.h.
#include "model/gradient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "model/batchmath.h"
#include "model/checks.h"
#include "model/modelargs.h"
#include "model/obsterms.h"
#include "quorvane.h"

namespace qv {
namespace {

// g[r] -= tau (P + P')/2 c for an m x m matrix P.
void penalty_gradient(index_t m, const double *P, const double *c, double tau, double *g) {
    for (index_t r = 0; r < m; ++r) {
        double s = 0.0;
        for (index_t k = 0; k < m; ++k) s += (P[r + k * m] + P[k + r * m]) * c[k];
        g[r] -= tau * 0.5 * s;
    }
}

// The block at (off, off) of an npar x npar Hessian receives -tau (P + P')/2.
void penalty_hessian(index_t m, const double *P, double tau, index_t off, index_t npar,
                     double *h) {
    for (index_t k = 0; k < m; ++k)
        for (index_t r = 0; r < m; ++r)
            h[(off + r) + (off + k) * npar] -= tau * 0.5 * (P[r + k * m] + P[k + r * m]);
}

}  // namespace

LogpostGradient::LogpostGradient(const ModelData &d) : d_(d) {
    const index_t n = d.nobs;
    nlin_ = d.nbeta + d.ngamma + d.nacure + d.nalat;
    npar_ = d.nphi + nlin_;
    struct Part {
        const double *A;
        index_t cols;
        bool sparse, cure;
    };
    const Part lin[4] = {{d.xcure, d.nbeta, false, true}, {d.zlat, d.ngamma, false, false},
                         {d.bcure, d.nacure, true, true}, {d.blat, d.nalat, true, false}};
    for (const Part &pt : lin)
        for (index_t j = 0; j < pt.cols; ++j) cure_.push_back(pt.cure ? 1 : 0);
    // Column by column (the designs' own order in memory): count every
    // row's entries, then place them; columns in increasing order leave
    // every row's entries sorted.
    auto build = [](Rows &r, index_t n, const Part *parts, int nparts) {
        r.start.assign(static_cast<std::size_t>(n + 1), 0);
        for (int q = 0; q < nparts; ++q)
            for (index_t j = 0; j < parts[q].cols; ++j) {
                const double *a = parts[q].A + j * n;
                for (index_t i = 0; i < n; ++i)
                    if (!parts[q].sparse || a[i] != 0.0) ++r.start[i + 1];
            }
        for (index_t i = 0; i < n; ++i) r.start[i + 1] += r.start[i];
        r.col.resize(static_cast<std::size_t>(r.start[n]));
        r.val.resize(static_cast<std::size_t>(r.start[n]));
        std::vector<int> pos(r.start.begin(), r.start.end() - 1);
        int c = 0;
        for (int q = 0; q < nparts; ++q)
            for (index_t j = 0; j < parts[q].cols; ++j, ++c) {
                const double *a = parts[q].A + j * n;
                for (index_t i = 0; i < n; ++i)
                    if (!parts[q].sparse || a[i] != 0.0) {
                        r.col[pos[i]] = c;
                        r.val[pos[i]++] = a[i];
                    }
            }
    };
    const Part phi[1] = {{d.bobs, d.nphi, true, false}};
    build(phirows_, n, phi, 1);
    // the same entries as entry 0, 1, ... of every row
    for (index_t i = 0; i < n; ++i)
        phiell_.width = std::max<index_t>(phiell_.width, phirows_.start[i + 1] - phirows_.start[i]);
    phiell_.col.assign(static_cast<std::size_t>(phiell_.width * n), 0);
    phiell_.val.assign(static_cast<std::size_t>(phiell_.width * n), 0.0);
    for (index_t i = 0; i < n; ++i)
        for (int e = phirows_.start[i]; e < phirows_.start[i + 1]; ++e) {
            const index_t k = e - phirows_.start[i];
            phiell_.col[k * n + i] = phirows_.col[e];
            phiell_.val[k * n + i] = phirows_.val[e];
        }
    build(linrows_, n, lin, 4);
    // the B-spline parts alone, their columns numbered as in linrows_
    const Part splines[4] = {{d.xcure, 0, false, true}, {d.zlat, 0, false, false},
                             {d.bcure, d.nacure, true, true}, {d.blat, d.nalat, true, false}};
    build(sprows_, n, splines, 4);
    for (int &c : sprows_.col) c += static_cast<int>(d.nbeta + d.ngamma);

    const Part bins[1] = {{d.bbin, d.nphi, true, false}};
    build(binrows_, d.nbins, bins, 1);
    zeros_.assign(static_cast<std::size_t>(kBlock), 0.0);
    gbin_.resize(static_cast<std::size_t>(std::max<index_t>(d.nphi, 1)));
    // the bins that hold an observation, in increasing order
    {
        std::vector<unsigned char> hit(static_cast<std::size_t>(d.nbins), 0);
        for (index_t i = 0; i < n; ++i) hit[static_cast<std::size_t>(d.binidx[i] - 1)] = 1;
        // (late entry: the entry bins carry sums of their own)
        for (index_t i = 0; d.entrybin != nullptr && i < n; ++i)
            if (d.entrybin[i] > 0) hit[static_cast<std::size_t>(d.entrybin[i] - 1)] = 1;
        for (index_t k = 0; k < d.nbins; ++k)
            if (hit[static_cast<std::size_t>(k)]) occ_.push_back(static_cast<int>(k));
    }
    coef_.resize(static_cast<std::size_t>(nlin_));
    const auto un = static_cast<std::size_t>(n);
    for (auto *v : {&lb_, &el_, &ec_, &tmp_}) v->resize(un);
    const auto nb = static_cast<std::size_t>(d.nbins);
    hb_.resize(nb);
    cb_.resize(nb);
    tail_.resize(nb);
    const auto blk = static_cast<std::size_t>(kBlock);
    for (auto *v : {&eel_, &surv_, &theta_, &dens_, &ebase_, &ltheta_, &wc_, &wl_, &wcc_, &wll_,
                    &wcl_, &pc_, &pl_})
        v->resize(blk);
    ext_ = model_extended(d);
    if (ext_)
        for (auto *v : {&surv0_, &ldens_, &pca_, &pla_, &qb_, &qlat_}) v->resize(blk);
    quad_.resize(static_cast<std::size_t>(quadwork_size(d)));
}

namespace {
bool finite(index_t k, const double *x) {
    for (index_t j = 0; j < k; ++j)
        if (!std::isfinite(x[j])) return false;
    return true;
}

// g[c] = g[c] + sum_i a_c[i] wc[i] for four cure columns and g[4 + c] =
// g[4 + c] + sum_i a_{4+c}[i] wl[i] for four latency columns, each sum over
// the rows in increasing order: eight independent chains of additions, held
// in registers (a column that is not there points at zeros).
void column_sums8(index_t m, const double *const *a, const double *wc, const double *wl, double *g) {
    const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    const double *a4 = a[4], *a5 = a[5], *a6 = a[6], *a7 = a[7];
    double s0 = g[0], s1 = g[1], s2 = g[2], s3 = g[3], s4 = g[4], s5 = g[5], s6 = g[6], s7 = g[7];
    for (index_t i = 0; i < m; ++i) {
        const double c = wc[i], l = wl[i];
        s0 = s0 + a0[i] * c;
        s1 = s1 + a1[i] * c;
        s2 = s2 + a2[i] * c;
        s3 = s3 + a3[i] * c;
        s4 = s4 + a4[i] * l;
        s5 = s5 + a5[i] * l;
        s6 = s6 + a6[i] * l;
        s7 = s7 + a7[i] * l;
    }
    g[0] = s0; g[1] = s1; g[2] = s2; g[3] = s3;
    g[4] = s4; g[5] = s5; g[6] = s6; g[7] = s7;
}

}  // namespace

// lb = Bobs phi, el = Z gamma + Blat alat, ec = X beta + Bcure acure.
void LogpostGradient::products(const ModelParams &p) {
    const ModelData &d = d_;
    const index_t n = d.nobs;
    double *lb = lb_.data(), *el = el_.data(), *ec = ec_.data(), *tmp = tmp_.data();
    if (finite(d.nphi, p.phi)) {
        // entry k of every row in turn (rows with fewer entries padded with
        // zeros, which add a signed zero): each row's sum in the order row by
        // row, the rows independent
        for (index_t i = 0; i < n; ++i) lb[i] = +0.0;
        for (index_t k = 0; k < phiell_.width; ++k) {
            const int *col = phiell_.col.data() + k * n;
            const double *val = phiell_.val.data() + k * n;
            for (index_t i = 0; i < n; ++i) lb[i] = lb[i] + val[i] * p.phi[col[i]];
        }
    } else {
        matvec(n, d.nphi, d.bobs, n, p.phi, lb);
    }
    double *c = coef_.data();
    for (index_t j = 0; j < d.nbeta; ++j) *c++ = p.beta[j];
    for (index_t j = 0; j < d.ngamma; ++j) *c++ = p.gamma[j];
    for (index_t j = 0; j < d.nacure; ++j) *c++ = p.acure[j];
    for (index_t j = 0; j < d.nalat; ++j) *c++ = p.alat[j];
    if (finite(nlin_, coef_.data())) {
        // X beta and Z gamma column after column (every row's sum over its
        // columns in increasing order, as row by row), then the B-spline
        // parts through every row's nonzero entries
        for (index_t i = 0; i < n; ++i) ec[i] = +0.0;
        for (index_t j = 0; j < d.nbeta; ++j) {
            const double *a = d.xcure + j * n, b = p.beta[j];
            for (index_t i = 0; i < n; ++i) ec[i] = ec[i] + a[i] * b;
        }
        for (index_t i = 0; i < n; ++i) el[i] = +0.0;
        for (index_t j = 0; j < d.ngamma; ++j) {
            const double *a = d.zlat + j * n, b = p.gamma[j];
            for (index_t i = 0; i < n; ++i) el[i] = el[i] + a[i] * b;
        }
        const int b3 = static_cast<int>(d.nbeta + d.ngamma + d.nacure);
        const int *rs = sprows_.start.data(), *col = sprows_.col.data();
        if (rs[n] == 0) return;
        const double *val = sprows_.val.data(), *x = coef_.data();
        for (index_t i = 0; i < n; ++i) {
            double bc = +0.0, ba = +0.0;
            int e = rs[i];
            const int end = rs[i + 1];
            for (; e < end && col[e] < b3; ++e) bc = bc + val[e] * x[col[e]];
            for (; e < end; ++e) ba = ba + val[e] * x[col[e]];
            el[i] = el[i] + ba;
            ec[i] = ec[i] + bc;
        }
    } else {
        matvec(n, d.ngamma, d.zlat, n, p.gamma, el);
        matvec(n, d.nalat, d.blat, n, p.alat, tmp);
        for (index_t i = 0; i < n; ++i) el[i] = el[i] + tmp[i];
        matvec(n, d.nbeta, d.xcure, n, p.beta, ec);
        matvec(n, d.nacure, d.bcure, n, p.acure, tmp);
        for (index_t i = 0; i < n; ++i) ec[i] = ec[i] + tmp[i];
    }
}

double LogpostGradient::eval(const ModelParams &p, double *grad, double *hess) {
    const index_t n = d_.nobs, nphi = d_.nphi, nbins = d_.nbins, nlin = nlin_, npar = npar_;
    if (hess != nullptr && dc_.empty()) {
        dc_.resize(static_cast<std::size_t>(nbins * std::max<index_t>(nphi, 1)));
        binq_.resize(static_cast<std::size_t>(nbins));
        bins_.resize(static_cast<std::size_t>(nbins * std::max<index_t>(nlin, 1)));
        if (d_.bhaz != nullptr)
            bphi_.resize(static_cast<std::size_t>(nbins * std::max<index_t>(nphi, 1)));
    }
    binned_baseline(p);
    std::fill(tail_.begin(), tail_.end(), 0.0);
    for (index_t j = 0; j < npar; ++j) grad[j] = 0.0;
    // The predictors, each product as the plain definition forms it.
    products(p);
    obs::add_offset(n, d_.offlat, el_.data());
    obs::add_offset(n, d_.offcure, ec_.data());
    if (hess != nullptr) {
        for (index_t j = 0; j < npar * npar; ++j) hess[j] = 0.0;
        std::fill(binq_.begin(), binq_.end(), 0.0);
        std::fill(bins_.begin(), bins_.end(), 0.0);
        std::fill(bphi_.begin(), bphi_.end(), 0.0);
        cumulated_basis();
    }
    obs::Sums sums;
    for (index_t lo = 0; lo < n; lo += kBlock) {
        const index_t m = std::min<index_t>(kBlock, n - lo);
        if (ext_)
            block_terms_extended(lo, m, hess != nullptr, sums);
        else
            block_terms(lo, m, hess != nullptr, sums);
        block_gradient(lo, m, grad);
        if (hess != nullptr) block_hessian(lo, m, hess);
        if (hess != nullptr && ext_) block_hessian_extended(lo, m, hess);
    }
    baseline_gradient(grad);
    prior_gradient(p, grad);
    if (hess != nullptr) {
        baseline_hessian(hess);
        finish_hessian(p, hess);
    }
    return logpost_combine(sums.logdens, sums.logtheta, sums.thetacdf,
                           logprior_terms(d_, p, quad_.data()));
}

// The binned baseline: h_k = exp((Bbin phi)_k) w into hb_ and its running
// sum into cb_.
void LogpostGradient::binned_baseline(const ModelParams &p) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nbins = d.nbins;
    double *hb = hb_.data(), *cb = cb_.data();
    if (finite(nphi, p.phi)) {
        // the rows' nonzero entries only (the B-spline basis is banded):
        // with finite phi the same sums as the dense product
        const int *rs = binrows_.start.data(), *col = binrows_.col.data();
        const double *val = binrows_.val.data();
        for (index_t k = 0; k < nbins; ++k) {
            double s = +0.0;
            for (int e = rs[k]; e < rs[k + 1]; ++e) s = s + val[e] * p.phi[col[e]];
            hb[k] = s;
        }
    } else {
        matvec(nbins, nphi, d.bbin, nbins, p.phi, hb);
    }
    exp_batch(nbins, hb, hb);
    for (index_t k = 0; k < nbins; ++k) hb[k] = obs::bin_hazard(hb[k], d.width);
    cb[0] = hb[0];
    for (index_t k = 1; k < nbins; ++k) cb[k] = cb[k - 1] + hb[k];
}

// D_b = sum_{k <= b} h_k Bbin_k, bin after bin (row-major, nphi per bin),
// into dc_ (the Hessian's).
void LogpostGradient::cumulated_basis() {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nbins = d.nbins;
    const double *hb = hb_.data();
    double *dc = dc_.data();
    if (finite(nbins, hb)) {
        // through each bin's nonzero basis entries
        const int *rs = binrows_.start.data(), *col = binrows_.col.data();
        const double *val = binrows_.val.data();
        for (index_t k = 0; k < nbins; ++k) {
            double *row = dc + k * nphi;
            if (k == 0)
                for (index_t j = 0; j < nphi; ++j) row[j] = 0.0;
            else
                for (index_t j = 0; j < nphi; ++j) row[j] = row[j - nphi];
            for (int e = rs[k]; e < rs[k + 1]; ++e) row[col[e]] = row[col[e]] + hb[k] * val[e];
        }
    } else {
        for (index_t k = 0; k < nbins; ++k)
            for (index_t j = 0; j < nphi; ++j) {
                const double v = hb[k] * d.bbin[k + j * nbins];
                dc[k * nphi + j] = k == 0 ? v : dc[(k - 1) * nphi + j] + v;
            }
    }
}

// The rows lo .. lo + m of a block: their likelihood terms into sums, and
// the per-row weights of the derivatives (of the Hessian too when
// second), their per-bin sums into tail_ (and binq_).
void LogpostGradient::block_terms(index_t lo, index_t m, bool second, obs::Sums &sums) {
    const ModelData &d = d_;
    const double *cb = cb_.data();
    double *tail = tail_.data();
    const double *lb = lb_.data(), *el = el_.data(), *ec = ec_.data();
    double *eel = eel_.data(), *surv = surv_.data(), *theta = theta_.data();
    double *dens = dens_.data(), *ebase = ebase_.data(), *lt = ltheta_.data();
    double *wc = wc_.data(), *wl = wl_.data(), *wcc = wcc_.data(), *wll = wll_.data();
    double *wcl = wcl_.data(), *pc = pc_.data(), *pl = pl_.data();
    const int *bin = d.binidx + lo;
    const int *event = d.event + lo;
    exp_batch(m, el + lo, eel);
    exp_batch(m, lb + lo, ebase);
    for (index_t i = 0; i < m; ++i) surv[i] = obs::neg_cumhaz(eel[i], cb[bin[i] - 1]);
    exp_batch(m, surv, surv);
    exp_batch(m, ec + lo, theta);
    // l_i of gradient.h kept in wl for now: the event value where the
    // density is not floored, 0 where it is
    for (index_t i = 0; i < m; ++i) {
        double dn = obs::raw_density(eel[i], ebase[i], surv[i]);
        if (obs::floored(dn, d.densfloor)) {
            dn = d.densfloor;
            wl[i] = 0.0;
        } else {
            wl[i] = static_cast<double>(event[i]);
        }
        dens[i] = dn;
    }
    log_batch(m, dens, dens);
    log_batch(m, theta, lt);
    for (index_t i = 0; i < m; ++i)
        sums.add(theta[i], obs::cdf(surv[i]), lt[i], dens[i], static_cast<double>(event[i]));
    // per-row weights of the derivatives
    for (index_t i = 0; i < m; ++i) {
        const double ev = static_cast<double>(event[i]);
        const double l = wl[i];
        const double H = eel[i] * cb[bin[i] - 1];
        const double ts = theta[i] * surv[i];
        wc[i] = ev - theta[i] * (1.0 - surv[i]);
        wl[i] = l * (1.0 - H) - ts * H;
        tail[bin[i] - 1] += (l + ts) * eel[i];
        dens[i] = l;  // kept for the phi gradient
        if (second) {
            wcc[i] = -theta[i] * (1.0 - surv[i]);
            wll[i] = -l * H - ts * H * (1.0 - H);
            wcl[i] = -ts * H;
            pc[i] = -ts * eel[i];
            pl[i] = -(l + ts * (1.0 - H)) * eel[i];
            binq_[bin[i] - 1] += ts * eel[i] * eel[i];
        }
    }
}

// block_terms() for a model with late entry, a background hazard or weights
// (the terms in gradient.h).  The value's sums are logpost_dense()'s, term
// for term; a row that enters at time 0 adds no entry term, and with no
// background hazard rho is 1 and the rank-one term is absent.  The extra
// per-row weights of the Hessian (the entry bin's, the background hazard's)
// go to block_hessian_extended().
void LogpostGradient::block_terms_extended(index_t lo, index_t m, bool second, obs::Sums &sums) {
    const ModelData &d = d_;
    const double *cb = cb_.data();
    // the block's rows: data, predictors' exponentials, and their weights
    const int *bin = d.binidx + lo, *event = d.event + lo;
    const int *entry = d.entrybin != nullptr ? d.entrybin + lo : nullptr;
    const double *bhaz = d.bhaz != nullptr ? d.bhaz + lo : nullptr;
    const double *weight = d.weight != nullptr ? d.weight + lo : nullptr;
    double *eel = eel_.data(), *surv = surv_.data(), *surv0 = surv0_.data(), *theta = theta_.data();
    double *dens = dens_.data(), *ld = ldens_.data(), *lt = ltheta_.data();
    double *wc = wc_.data(), *wl = wl_.data();
    auto entry_bin = [entry](index_t i) { return entry != nullptr ? entry[i] : 0; };
    exp_batch(m, el_.data() + lo, eel);
    exp_batch(m, lb_.data() + lo, ebase_.data());
    for (index_t i = 0; i < m; ++i) {
        surv[i] = obs::neg_cumhaz(eel[i], cb[bin[i] - 1]);
        const int a = entry_bin(i);
        surv0[i] = a > 0 ? obs::neg_cumhaz(eel[i], cb[a - 1]) : 0.0;
    }
    exp_batch(m, surv, surv);
    if (entry != nullptr) exp_batch(m, surv0, surv0);
    for (index_t i = 0; i < m; ++i)
        if (entry_bin(i) == 0) surv0[i] = 1.0;
    exp_batch(m, ec_.data() + lo, theta);
    // wl: whether the density is not floored (l' of gradient.h), for now
    for (index_t i = 0; i < m; ++i) {
        double dn = obs::raw_density(eel[i], ebase_[i], surv[i]);
        if (obs::floored(dn, d.densfloor)) {
            dn = d.densfloor;
            wl[i] = 0.0;
        } else {
            wl[i] = 1.0;
        }
        dens[i] = dn;
    }
    if (bhaz != nullptr) {
        // an event's log all-cause hazard log(h* + theta f) (obsterms.h's,
        // its logarithm by the batch kernel); censored rows add no event term
        const auto hazard = [](double x) { return x; };
        for (index_t i = 0; i < m; ++i)
            ld[i] = event[i] != 0 ? obs::log_allcause(bhaz[i], theta[i], dens[i], hazard) : 1.0;
        log_batch(m, ld, ld);
        for (index_t i = 0; i < m; ++i) {
            const double wt = weight != nullptr ? weight[i] : 1.0;
            const double le = event[i] != 0 ? ld[i] : 0.0;
            sums.add(theta[i] * wt, obs::cdf_between(surv0[i], surv[i]), 0.0, le,
                     static_cast<double>(event[i]) * wt);
        }
    } else {
        log_batch(m, dens, ld);
        log_batch(m, theta, lt);
        for (index_t i = 0; i < m; ++i) {
            const double wt = weight != nullptr ? weight[i] : 1.0;
            sums.add(theta[i] * wt, obs::cdf_between(surv0[i], surv[i]), lt[i], ld[i],
                     static_cast<double>(event[i]) * wt);
        }
    }
    // per-row weights of the derivatives
    for (index_t i = 0; i < m; ++i) {
        const double w = weight != nullptr ? weight[i] : 1.0;
        const double ev = static_cast<double>(event[i]) * w;
        const double lp = wl[i];
        // rho = theta f / (h* + theta f) and 1 - rho = h* / (h* + theta f)
        double rho = 1.0, omr = 0.0;
        if (bhaz != nullptr && event[i] != 0) {
            const double tf = theta[i] * dens[i], den = bhaz[i] + tf;
            rho = tf / den;
            omr = bhaz[i] / den;
        }
        const double er = ev * rho, l = er * lp;
        const int a = entry_bin(i);
        const double H = eel[i] * cb[bin[i] - 1];
        const double H0 = a > 0 ? eel[i] * cb[a - 1] : 0.0;
        const double ts = w * (theta[i] * surv[i]), ts0 = a > 0 ? w * (theta[i] * surv0[i]) : 0.0;
        const double tc = w * (theta[i] * obs::cdf_between(surv0[i], surv[i]));
        wc[i] = er - tc;
        wl[i] = l * (1.0 - H) - ts * H + ts0 * H0;
        tail_[bin[i] - 1] += (l + ts) * eel[i];
        if (a > 0) tail_[a - 1] -= ts0 * eel[i];
        dens[i] = l;  // kept for the phi gradient
        if (second) {
            // the rank-one term e rho (1 - rho) v v' of the all-cause
            // hazard, its weight where the density is not floored
            const double q = er * omr, ql = q * lp;
            wcc_[i] = q - tc;
            wcl_[i] = -ts * H + ts0 * H0 + ql * (1.0 - H);
            wll_[i] =
                -l * H - ts * H * (1.0 - H) + ts0 * H0 * (1.0 - H0) + ql * (1.0 - H) * (1.0 - H);
            pc_[i] = -(ts + ql) * eel[i];
            pl_[i] = -(l + (ts + ql) * (1.0 - H)) * eel[i];
            binq_[bin[i] - 1] += (ts + ql) * eel[i] * eel[i];
            pca_[i] = ts0 * eel[i];
            pla_[i] = ts0 * (1.0 - H0) * eel[i];
            if (a > 0) binq_[a - 1] -= ts0 * eel[i] * eel[i];
            qb_[i] = ql;
            qlat_[i] = ql * (1.0 - H);
        }
    }
}

// The extended rows' further Hessian terms: the entry bin's per-bin sums
// (the coefficients of D_a), and with a background hazard the rank-one
// term's parts in Bobs: ql Bobs Bobs', ql Bobs v_lin' and, per bin, the sum
// of -ql E Bobs that meets D_b in baseline_hessian().
void LogpostGradient::block_hessian_extended(index_t lo, index_t m, double *hess) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nlin = nlin_, npar = npar_;
    const int *bin = d.binidx + lo;
    const double *pca = pca_.data(), *pla = pla_.data(), *qb = qb_.data(), *qlat = qlat_.data();
    const double *eel = eel_.data();
    const int *lrs = linrows_.start.data(), *lcol = linrows_.col.data();
    const double *lval = linrows_.val.data();
    const int *prs = phirows_.start.data(), *pcol = phirows_.col.data();
    const double *pval = phirows_.val.data();
    const unsigned char *cure = cure_.data();
    double *bs = bins_.data(), *bp = bphi_.data();
    for (index_t i = 0; d.entrybin != nullptr && i < m; ++i) {
        const int a = d.entrybin[lo + i];
        if (a == 0) continue;
        const index_t r = lo + i;
        const double pw[2] = {pla[i], pca[i]};
        double *brow = bs + (a - 1) * nlin;
        for (int e1 = lrs[r]; e1 < lrs[r + 1]; ++e1)
            brow[lcol[e1]] += pw[cure[lcol[e1]]] * lval[e1];
    }
    for (index_t i = 0; d.bhaz != nullptr && i < m; ++i) {
        if (qb[i] == 0.0) continue;  // a censored row, or a floored density
        const index_t r = lo + i;
        const double qv[2] = {qlat[i], qb[i]};
        const double qe = qb[i] * eel[i];
        double *brow = bp + (bin[i] - 1) * nphi;
        for (int e2 = prs[r]; e2 < prs[r + 1]; ++e2) {
            const int j2 = pcol[e2];
            const double v2 = pval[e2];
            brow[j2] -= qe * v2;
            for (int e1 = prs[r]; e1 <= e2; ++e1)
                hess[pcol[e1] + j2 * npar] += qb[i] * pval[e1] * v2;
        }
        // column by column of the linear coefficients, Bobs's entries of
        // the row adjacent in each
        for (int e1 = lrs[r]; e1 < lrs[r + 1]; ++e1) {
            const int c1 = lcol[e1];
            const double w1 = lval[e1] * qv[cure[c1]];
            double *hc = hess + (nphi + c1) * npar;
            for (int e2 = prs[r]; e2 < prs[r + 1]; ++e2) hc[pcol[e2]] += pval[e2] * w1;
        }
    }
}

// The block's derivative sums, each over the rows in increasing order: the
// covariate columns as column sums, the B-spline designs through every
// row's nonzero entries.
void LogpostGradient::block_gradient(index_t lo, index_t m, double *grad) {
    const ModelData &d = d_;
    const index_t n = d.nobs;
    const double *wc = wc_.data(), *wl = wl_.data(), *dens = dens_.data();
    double *gphi = grad, *glin = grad + d.nphi;
    const int *prs = phirows_.start.data(), *pcol = phirows_.col.data();
    const double *pval = phirows_.val.data();
    const int *srs = sprows_.start.data(), *scol = sprows_.col.data();
    const double *sval = sprows_.val.data();
    const unsigned char *cure = cure_.data();
    for (index_t gc = 0, gl = 0; gc < d.nbeta || gl < d.ngamma; gc += 4, gl += 4) {
        // beta's columns gc.. and gamma's gl.., four of each at a time
        const double *a[8];
        double s[8];
        for (index_t k = 0; k < 4; ++k) {
            const bool c = gc + k < d.nbeta, l = gl + k < d.ngamma;
            a[k] = c ? d.xcure + (gc + k) * n + lo : zeros_.data();
            a[4 + k] = l ? d.zlat + (gl + k) * n + lo : zeros_.data();
            s[k] = c ? glin[gc + k] : 0.0;
            s[4 + k] = l ? glin[d.nbeta + gl + k] : 0.0;
        }
        column_sums8(m, a, wc, wl, s);
        for (index_t k = 0; k < 4; ++k) {
            if (gc + k < d.nbeta) glin[gc + k] = s[k];
            if (gl + k < d.ngamma) glin[d.nbeta + gl + k] = s[4 + k];
        }
    }
    for (index_t i = 0; i < m; ++i) {
        const index_t r = lo + i;
        for (int e = prs[r]; e < prs[r + 1]; ++e) gphi[pcol[e]] += pval[e] * dens[i];
    }
    if (srs[n] > 0)
        for (index_t i = 0; i < m; ++i) {
            const index_t r = lo + i;
            const double w[2] = {wl[i], wc[i]};
            for (int e = srs[r]; e < srs[r + 1]; ++e) glin[scol[e]] += sval[e] * w[cure[scol[e]]];
        }
}

// The block's part of the Hessian in the linear coefficients, and its
// per-bin sums into bins_.
void LogpostGradient::block_hessian(index_t lo, index_t m, double *hess) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nlin = nlin_, npar = npar_;
    const int *bin = d.binidx + lo;
    const double *wcc = wcc_.data(), *wll = wll_.data(), *wcl = wcl_.data();
    const double *pc = pc_.data(), *pl = pl_.data();
    const int *lrs = linrows_.start.data(), *lcol = linrows_.col.data();
    const double *lval = linrows_.val.data();
    const unsigned char *cure = cure_.data();
    double *bs = bins_.data();
    for (index_t i = 0; i < m; ++i) {
        const index_t r = lo + i;
        // W(part of a, part of b): latency-latency, mixed, cure-cure
        const double w[3] = {wll[i], wcl[i], wcc[i]};
        const double pw[2] = {pl[i], pc[i]};
        double *brow = bs + (bin[i] - 1) * nlin;
        for (int e1 = lrs[r]; e1 < lrs[r + 1]; ++e1) {
            const int c1 = lcol[e1];
            const double v1 = lval[e1];
            brow[c1] += pw[cure[c1]] * v1;
            double *hcol = hess + nphi + (nphi + c1) * npar;  // column c1, upper part
            for (int e2 = lrs[r]; e2 <= e1; ++e2) {
                const int c2 = lcol[e2];
                hcol[c2] += lval[e2] * v1 * w[cure[c1] + cure[c2]];
            }
        }
    }
}

// The baseline's part of the phi gradient, from the per-bin sums of every
// block (tail_ made the sums from each bin on).
void LogpostGradient::baseline_gradient(double *grad) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nbins = d.nbins;
    const double *hb = hb_.data();
    double *tail = tail_.data();
    double *gphi = grad;
    // T_k = sum of the per-bin sums from bin k on
    for (index_t k = nbins - 2; k >= 0; --k) tail[k] += tail[k + 1];
    if (finite(nbins, hb) && finite(nbins, tail)) {
        // bin by bin through the rows' nonzero entries: for each j the same
        // terms in the same order as the dense sum below, less its exact zeros
        double *gs = gbin_.data();
        for (index_t j = 0; j < nphi; ++j) gs[j] = 0.0;
        const int *rs = binrows_.start.data(), *col = binrows_.col.data();
        const double *val = binrows_.val.data();
        for (index_t k = 0; k < nbins; ++k)
            for (int e = rs[k]; e < rs[k + 1]; ++e) gs[col[e]] += val[e] * hb[k] * tail[k];
        for (index_t j = 0; j < nphi; ++j) gphi[j] -= gs[j];
    } else {
        for (index_t j = 0; j < nphi; ++j) {
            const double *bj = d.bbin + j * nbins;
            double s = 0.0;
            for (index_t k = 0; k < nbins; ++k) s += bj[k] * hb[k] * tail[k];
            gphi[j] -= s;
        }
    }
}

// The priors' part of the gradient.
void LogpostGradient::prior_gradient(const ModelParams &p, double *grad) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi;
    double *gphi = grad;
    penalty_gradient(d.nphipen, d.penphi, p.phi, p.tauphi, gphi);
    const double v = d.sdprior * d.sdprior;
    const index_t obeta = nphi, ogamma = obeta + d.nbeta, oacure = ogamma + d.ngamma,
                  oalat = oacure + d.nacure;
    for (index_t j = 0; j < d.nbeta; ++j) grad[obeta + j] -= p.beta[j] / v;
    for (index_t j = 0; j < d.ngamma; ++j) grad[ogamma + j] -= p.gamma[j] / v;
    for (index_t t = 0; t < d.jcure; ++t)
        penalty_gradient(d.kadd, d.penadd, p.acure + t * d.kadd, p.taucure[t],
                         grad + oacure + t * d.kadd);
    for (index_t t = 0; t < d.jlat; ++t)
        penalty_gradient(d.kadd, d.penadd, p.alat + t * d.kadd, p.taulat[t],
                         grad + oalat + t * d.kadd);
}

// The phi block and the phi x linear block of the Hessian.
void LogpostGradient::baseline_hessian(double *hess) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, nbins = d.nbins, nlin = nlin_, npar = npar_;
    const double *hb = hb_.data(), *tail = tail_.data();
    const double *dc = dc_.data(), *bq = binq_.data(), *bs = bins_.data();
    // (bq and bs are zero off the observations' bins)
    // (bp: the background hazard's per-bin sums, empty without one)
    const double *bp = bphi_.empty() ? nullptr : bphi_.data();
    bool fin = finite(nbins, hb) && finite(nbins, tail);
    for (std::size_t q = 0; fin && q < occ_.size(); ++q) {
        const index_t k = occ_[q];
        fin = finite(nphi, dc + k * nphi) && std::isfinite(bq[k]) && finite(nlin, bs + k * nlin) &&
              (bp == nullptr || finite(nphi, bp + k * nphi));
    }
    if (fin) {
        // With finite sums only the bins that hold an observation carry
        // bq and bs, and the band of each bin's nonzero basis entries the
        // products b1 b2: the two sums of the phi block run over those
        // alone, the phi x linear block over the observations' bins.
        // Bin after bin (each entry's sum still in increasing bin order),
        // so that the inner loops run along contiguous columns.
        const index_t nocc = static_cast<index_t>(occ_.size());
        const int *ob = occ_.data();
        for (index_t q = 0; q < nocc; ++q) {
            const double *dk = dc + ob[q] * nphi;
            const double bk = bq[ob[q]];
            for (index_t j2 = 0; j2 < nphi; ++j2) {
                const double a = bk * dk[j2];
                double *hc = hess + j2 * npar;
                for (index_t j1 = 0; j1 <= j2; ++j1) hc[j1] += a * dk[j1];
            }
            if (bp != nullptr) {
                // bp_k D_k' + D_k bp_k'
                const double *pk = bp + ob[q] * nphi;
                for (index_t j2 = 0; j2 < nphi; ++j2) {
                    double *hc = hess + j2 * npar;
                    for (index_t j1 = 0; j1 <= j2; ++j1)
                        hc[j1] += pk[j1] * dk[j2] + dk[j1] * pk[j2];
                }
            }
            const double *sk = bs + ob[q] * nlin;
            for (index_t c = 0; c < nlin; ++c) {
                const double w = sk[c];
                if (w == 0.0) continue;  // adds a zero to every entry
                double *hc = hess + (nphi + c) * npar;
                for (index_t j = 0; j < nphi; ++j) hc[j] += dk[j] * w;
            }
        }
        const int *rs = binrows_.start.data(), *col = binrows_.col.data();
        const double *val = binrows_.val.data();
        for (index_t k = 0; k < nbins; ++k) {
            const double w = hb[k] * tail[k];
            for (int e2 = rs[k]; e2 < rs[k + 1]; ++e2)
                for (int e1 = rs[k]; e1 <= e2; ++e1)
                    hess[col[e1] + col[e2] * npar] -= w * val[e1] * val[e2];
        }
    } else {
        for (index_t j2 = 0; j2 < nphi; ++j2)
            for (index_t j1 = 0; j1 <= j2; ++j1) {
                const double *b1 = d.bbin + j1 * nbins, *b2 = d.bbin + j2 * nbins;
                double s = 0.0;
                for (index_t k = 0; k < nbins; ++k) {
                    s += bq[k] * dc[k * nphi + j1] * dc[k * nphi + j2] -
                         hb[k] * tail[k] * b1[k] * b2[k];
                    if (bp != nullptr)
                        s += bp[k * nphi + j1] * dc[k * nphi + j2] +
                             dc[k * nphi + j1] * bp[k * nphi + j2];
                }
                // (+=: the extended rows' Bobs terms are there already; s,
                // a sum from +0.0, is never -0.0, so 0 + s is s)
                hess[j1 + j2 * npar] += s;
            }
        for (index_t c = 0; c < nlin; ++c)
            for (index_t j = 0; j < nphi; ++j) {
                double s = 0.0;
                for (index_t k = 0; k < nbins; ++k) s += dc[k * nphi + j] * bs[k * nlin + c];
                hess[j + (nphi + c) * npar] += s;
            }
    }
}

// The Hessian's upper triangle mirrored, and the priors' part.
void LogpostGradient::finish_hessian(const ModelParams &p, double *hess) {
    const ModelData &d = d_;
    const index_t nphi = d.nphi, npar = npar_;
    const double v = d.sdprior * d.sdprior;
    const index_t obeta = nphi, ogamma = obeta + d.nbeta, oacure = ogamma + d.ngamma,
                  oalat = oacure + d.nacure;
    // the upper triangle mirrored
    for (index_t c2 = 0; c2 < npar; ++c2)
        for (index_t c1 = c2 + 1; c1 < npar; ++c1) hess[c1 + c2 * npar] = hess[c2 + c1 * npar];
    penalty_hessian(d.nphipen, d.penphi, p.tauphi, 0, npar, hess);
    for (index_t j = 0; j < d.nbeta; ++j) hess[(obeta + j) * (npar + 1)] -= 1.0 / v;
    for (index_t j = 0; j < d.ngamma; ++j) hess[(ogamma + j) * (npar + 1)] -= 1.0 / v;
    for (index_t t = 0; t < d.jcure; ++t)
        penalty_hessian(d.kadd, d.penadd, p.taucure[t], oacure + t * d.kadd, npar, hess);
    for (index_t t = 0; t < d.jlat; ++t)
        penalty_hessian(d.kadd, d.penadd, p.taulat[t], oalat + t * d.kadd, npar, hess);
}

}  // namespace qv

extern "C" {

void logpostgrad_(QV_LOGPOSTGRAD_ARGS(QV_DECLARE_ARG, QV_COMMA)) {
    QV_ARGS_OF(a, QV_LOGPOSTGRAD_ARGS);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    *value = nan;
    const qv::ModelData d = qv::model_data(a);
    if (!qv::model_valid(d) || !(d.densfloor > 0.0)) return;
    if (!qv::check_model_data(d)) return;
    qv::ModelParams p;
    p.phi = phi; p.tauphi = *tauphi; p.beta = beta; p.gamma = gamma; p.acure = acure;
    p.alat = alat; p.taucure = taucure; p.taulat = taulat;
    try {
        qv::LogpostGradient g(d);
        *value = *wanthess != 0 ? g.hessian(p, grad, hess) : g(p, grad);
    } catch (...) {
        *value = nan;
    }
}

void modelconst_(double *phitail, double *densfloor, double *densfloornormal) {
    *phitail = qv::kFixedPhi;
    *densfloor = qv::kDensityFloor;
    *densfloornormal = qv::kDensityFloorNormal;
}

}  // extern "C"
