// Pareto-smoothed importance sampling for leave-one-out cross-validation;
// see psis.h.
#include "model/psis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "model/batchmath.h"
#include "quorvane.h"

namespace qv {
namespace {

// The mean as R forms it: a long double sum divided by n, corrected by the
// mean of the residuals.
double mean_r(const double *x, index_t n) {
    long double s = 0.0L;
    for (index_t i = 0; i < n; ++i) s += x[i];
    s /= static_cast<long double>(n);
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0.0L;
        for (index_t i = 0; i < n; ++i) t += x[i] - s;
        s += t / static_cast<long double>(n);
    }
    return static_cast<double>(s);
}

// The sample variance (denominator n - 1).
double var_r(const double *x, index_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    const double m = mean_r(x, n);
    long double s = 0.0L;
    for (index_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
    return static_cast<double>(s / static_cast<long double>(n - 1));
}

// log sum exp(x), the exponentials through exp_batch() into work (n
// entries), summed in four interleaved sums.
double log_sum_exp(const double *x, index_t n, double *work) {
    double m = -std::numeric_limits<double>::infinity();
    for (index_t i = 0; i < n; ++i) m = std::max(m, x[i]);
    if (!std::isfinite(m)) return m;
    for (index_t i = 0; i < n; ++i) work[i] = x[i] - m;
    exp_batch(n, work, work);
    double s4[4] = {0, 0, 0, 0};
    index_t i = 0;
    for (; i + 3 < n; i += 4)
        for (int q = 0; q < 4; ++q) s4[q] += work[i + q];
    double s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    for (; i < n; ++i) s += work[i];
    return m + std::log(s);
}

// The smallest N' >= N whose prime factors are 2, 3 and 5 (N <= 2: 2).
index_t next_good_size(index_t n) {
    if (n <= 2) return 2;
    for (;; ++n) {
        index_t m = n;
        while (m % 2 == 0) m /= 2;
        while (m % 3 == 0) m /= 3;
        while (m % 5 == 0) m /= 5;
        if (m <= 1) return n;
    }
}

// Generalized Pareto fit to the sorted positive exceedances x (n entries):
// k and sigma.
void gpd_fit(const double *x, index_t n, double *k, double *sigma, std::vector<double> &work) {
    const double prior = 3.0;
    const index_t m = 30 + static_cast<index_t>(std::floor(std::sqrt(static_cast<double>(n))));
    const double xstar = x[static_cast<index_t>(std::floor(n / 4.0 + 0.5)) - 1];
    work.resize(static_cast<std::size_t>(2 * m + std::max(n, m)));  // u serves both
    double *theta = work.data(), *l = theta + m, *u = l + m;
    for (index_t j = 0; j < m; ++j) {
        theta[j] = 1.0 / x[n - 1] +
                   (1.0 - std::sqrt(static_cast<double>(m) / (static_cast<double>(j + 1) - 0.5))) /
                       prior / xstar;
        // the mean of log1p(a x) over the sample, as log(1 + a x) through the
        // vector logarithm (an absolute error of a few units of 1e-16 per
        // term, against a mean of order 0.1 to 1)
        const double a = -theta[j];
        for (index_t i = 0; i < n; ++i) u[i] = 1.0 + a * x[i];
        log_batch(n, u, u);
        double s4[4] = {0, 0, 0, 0};
        index_t i = 0;
        for (; i + 3 < n; i += 4)
            for (int q = 0; q < 4; ++q) s4[q] += u[i + q];
        double s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
        for (; i < n; ++i) s += u[i];
        const double kj = s / static_cast<double>(n);
        l[j] = static_cast<double>(n) * (std::log(a / kj) - kj - 1.0);
    }
    const double lse = log_sum_exp(l, m, u);
    long double th = 0.0L;
    for (index_t j = 0; j < m; ++j) th += theta[j] * std::exp(l[j] - lse);
    const double that = static_cast<double>(th);
    long double s = 0.0L;
    for (index_t i = 0; i < n; ++i) s += std::log1p(-that * x[i]);
    double kk = static_cast<double>(s / static_cast<long double>(n));
    *sigma = -kk / that;
    const double a = 10.0, npa = static_cast<double>(n) + a;
    kk = kk * static_cast<double>(n) / npa + a * 0.5 / npa;
    if (std::isnan(kk)) kk = std::numeric_limits<double>::infinity();
    *k = kk;
}

}  // namespace

double relative_efficiency(const double *x, index_t niter, index_t nchains,
                           std::vector<double> &work) {
    const index_t n = niter, c = nchains;
    // centred chains, then autocovariances lag by lag as they are needed,
    // each chain's scaled as the package scales its FFT result
    work.resize(static_cast<std::size_t>(n * c + c));
    double *yc = work.data(), *means = yc + n * c;
    for (index_t j = 0; j < c; ++j) {
        means[j] = mean_r(x + j * n, n);
        for (index_t i = 0; i < n; ++i) yc[i + j * n] = x[i + j * n] - means[j];
    }
    const double scale = 2.0 * static_cast<double>(next_good_size(n)) /
                         (static_cast<double>(n) * static_cast<double>(n) * 2.0);
    auto acov_mean = [&](index_t t) {  // mean over the chains of lag t
        if (t >= n) return 0.0;
        long double s = 0.0L;
        for (index_t j = 0; j < c; ++j) {
            const double *y = yc + j * n;
            // eight interleaved sums, so that the products run in vector lanes
            double a8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            const index_t len = n - t;
            index_t i = 0;
            for (; i + 7 < len; i += 8)
                for (int k = 0; k < 8; ++k) a8[k] += y[i + k] * y[i + k + t];
            double a = ((a8[0] + a8[1]) + (a8[2] + a8[3])) + ((a8[4] + a8[5]) + (a8[6] + a8[7]));
            for (; i < len; ++i) a += y[i] * y[i + t];
            s += a * scale;
        }
        return static_cast<double>(s / static_cast<long double>(c));
    };
    const double mean_var = acov_mean(0) * static_cast<double>(n) / static_cast<double>(n - 1);
    double var_plus = mean_var * static_cast<double>(n - 1) / static_cast<double>(n);
    if (c > 1) var_plus += var_r(means, c);
    std::vector<double> rho;  // rho_hat_t, grown as needed (0-based lags)
    rho.reserve(64);
    auto set = [&rho](index_t t, double v) {
        if (static_cast<index_t>(rho.size()) <= t) rho.resize(static_cast<std::size_t>(t + 1), 0.0);
        rho[t] = v;
    };
    auto get = [&rho](index_t t) { return t < static_cast<index_t>(rho.size()) ? rho[t] : 0.0; };
    index_t t = 0;
    double even = 1.0;
    set(0, even);
    double odd = 1.0 - (mean_var - acov_mean(1)) / var_plus;
    set(1, odd);
    while (t < n - 5 && !std::isnan(even + odd) && even + odd > 0) {
        t += 2;
        even = 1.0 - (mean_var - acov_mean(t)) / var_plus;
        odd = 1.0 - (mean_var - acov_mean(t + 1)) / var_plus;
        if (even + odd >= 0) {
            set(t, even);
            set(t + 1, odd);
        }
    }
    const index_t maxt = t;
    if (even > 0) set(maxt, even);
    t = 0;
    while (t <= maxt - 4) {
        t += 2;
        if (get(t) + get(t + 1) > get(t - 2) + get(t - 1)) {
            set(t, (get(t - 2) + get(t - 1)) / 2.0);
            set(t + 1, get(t));
        }
    }
    const double draws = static_cast<double>(c * n);
    // the initial sequence up to lag max_t - 1 (with max_t 0, the package's
    // rho_hat_t[1:0] is lag 0 alone)
    double s = 0.0;
    if (maxt >= 1) {
        for (index_t k = 0; k < maxt; ++k) s += get(k);
    } else {
        s = get(0);
    }
    double tau = -1.0 + 2.0 * s + get(maxt);
    tau = std::max(tau, 1.0 / std::log10(draws));
    return draws / tau / draws;
}

PsisResult psis_loo_one(const double *ll, index_t S, double reff, const double *zn, index_t nz,
                        std::vector<double> &work, std::vector<index_t> &order) {
    work.resize(static_cast<std::size_t>(5 * S + nz));
    double *lw = work.data(), *sorted = lw + S, *tmp = sorted + S, *e1 = tmp + S, *e2 = e1 + S;
    double *z = e2 + S;
    const double tail_len = std::ceil(std::min(0.2 * static_cast<double>(S),
                                               3.0 * std::sqrt(static_cast<double>(S) / reff)));
    double lrmax = -std::numeric_limits<double>::infinity();
    for (index_t i = 0; i < S; ++i) lrmax = std::max(lrmax, -ll[i]);
    for (index_t i = 0; i < S; ++i) lw[i] = -ll[i] - lrmax;
    double khat = std::numeric_limits<double>::infinity();
    if (tail_len >= 5) {
        const auto M = static_cast<index_t>(tail_len);
        // The M largest in the order of a stable sort (ties by position):
        // the smallest of them and the value just below by selection, then
        // only the tail sorted.
        std::copy(lw, lw + S, sorted);
        std::nth_element(sorted, sorted + (S - M), sorted + S);
        const double tmin = sorted[S - M];
        const double below = *std::max_element(sorted, sorted + (S - M));
        order.clear();
        index_t greater = 0;
        for (index_t i = 0; i < S; ++i) greater += lw[i] > tmin ? 1 : 0;
        index_t ties = M - greater;  // of the values equal to tmin, the last ones
        for (index_t i = S - 1; i >= 0 && ties > 0; --i)
            if (lw[i] == tmin) {
                order.push_back(i);
                --ties;
            }
        for (index_t i = 0; i < S; ++i)
            if (lw[i] > tmin) order.push_back(i);
        std::sort(order.begin(), order.end(), [lw](index_t a, index_t b) {
            return lw[a] < lw[b] || (lw[a] == lw[b] && a < b);
        });
        double *tl = sorted;
        for (index_t i = 0; i < M; ++i) tl[i] = lw[order[i]];
        if (!(std::fabs(tl[M - 1] - tl[0]) < DBL_EPSILON / 100)) {
            const double cutoff = below;
            const double ecut = std::exp(cutoff);
            for (index_t i = 0; i < M; ++i) tmp[i] = std::exp(tl[i]) - ecut;
            double k = 0.0, sigma = 0.0;
            std::vector<double> gw;
            gpd_fit(tmp, M, &k, &sigma, gw);
            khat = k;
            if (std::isfinite(k)) {
                for (index_t i = 0; i < M; ++i) {
                    const double p = (static_cast<double>(i + 1) - 0.5) / static_cast<double>(M);
                    const double q = (std::isnan(sigma) || sigma <= 0)
                                         ? std::numeric_limits<double>::quiet_NaN()
                                         : sigma * std::expm1(-k * std::log1p(-p)) / k;
                    lw[order[i]] = std::log(q + ecut);
                }
            }
        }
    }
    for (index_t i = 0; i < S; ++i) {
        if (lw[i] > 0) lw[i] = 0;
        lw[i] = lw[i] + lrmax;
    }
    // normalised log weights
    const double lse = log_sum_exp(lw, S, e1);
    for (index_t i = 0; i < S; ++i) lw[i] = lw[i] - lse;
    for (index_t i = 0; i < S; ++i) tmp[i] = ll[i] + lw[i];
    PsisResult r;
    r.elpd = log_sum_exp(tmp, S, e1);
    const double lpd = log_sum_exp(ll, S, e1) - std::log(static_cast<double>(S));
    r.ploo = lpd - r.elpd;
    r.looic = -2.0 * r.elpd;
    r.k = khat;
    const double epd = std::exp(r.elpd);
    exp_batch(S, lw, e1);  // the weights
    exp_batch(S, ll, e2);  // the likelihood
    double v = 0.0, w2 = 0.0;
    for (index_t i = 0; i < S; ++i) {
        const double w = e1[i];
        const double d = e2[i] - epd;
        v += (w * w) * (d * d);
        w2 += w * w;
    }
    const double sd = std::sqrt(v);
    index_t nzp = 0;
    for (index_t j = 0; j < nz; ++j) {
        const double zz = epd + sd * zn[j];
        if (zz > 0) z[nzp++] = std::log(zz);
    }
    r.mcse = std::sqrt(var_r(z, nzp) / reff);
    r.neff = 1.0 / w2 * reff;
    return r;
}

}  // namespace qv

extern "C" {

void psisloo_(const int *ndraws, const int *nobs, const double *ll, const int *nchains,
              const int *wantreff, double *reff, const double *zn, const int *nz, double *out,
              int *info) {
    *info = 1;
    const qv::index_t S = *ndraws, n = *nobs, c = *nchains;
    if (S < 2 || n < 0 || c < 1 || S % c != 0 || *nz < 2) return;
    try {
        std::vector<double> work, work2;
        std::vector<qv::index_t> order;
        std::vector<double> lik(static_cast<std::size_t>(S));
        for (qv::index_t i = 0; i < n; ++i) {
            const double *x = ll + i * S;
            if (*wantreff != 0) {
                double m = -std::numeric_limits<double>::infinity();
                for (qv::index_t k = 0; k < S; ++k) m = std::max(m, x[k]);
                for (qv::index_t k = 0; k < S; ++k) lik[k] = std::exp(x[k] - m);
                reff[i] = qv::relative_efficiency(lik.data(), S / c, c, work2);
            }
            const qv::PsisResult r = qv::psis_loo_one(x, S, reff[i], zn, *nz, work, order);
            out[i] = r.elpd;
            out[i + n] = r.mcse;
            out[i + 2 * n] = r.ploo;
            out[i + 3 * n] = r.looic;
            out[i + 4 * n] = r.k;
            out[i + 5 * n] = r.neff;
        }
        *info = 0;
    } catch (...) {
        *info = 2;
    }
}

}  // extern "C"
