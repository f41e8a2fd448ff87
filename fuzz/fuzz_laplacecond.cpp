// Fuzz target: the conditional Laplace approximations at a batch of penalty
// settings (laplacecond_).
//
// A fuzzed model with its penalties and, now and then, late entry, a
// background hazard and weights (fuzz_model.h; the penalties now and then
// the identity, so that the posterior has a mode), free coordinates as a
// selection of the coefficients or a fuzzed map J with offset c0, 1 to 3
// settings of the penalty parameters, starts (a NaN first entry asks for the
// mode of the setting before), a given precision to start from now and then,
// the Newton settings and the skewness correction.  Checks, besides the
// absence of any sanitizer report:
//  - bad settings or data outside the model's domain (sizes or bins outside
//    the arrays, an event code other than 0/1, a width or floor that is not
//    positive and finite, an entry bin outside 0..binidx, a background
//    hazard that is negative or not finite, a weight that is not positive
//    and finite) give status -1 for every setting with nothing else written;
//  - otherwise every status is one of -1 (only the first setting, started
//    from NaN), 0, 1-5 and 10; a search that failed leaves its factor and
//    log determinant unwritten; a fine one has a finite mode and value, a
//    lower factor with a positive finite diagonal whose log determinant is
//    the one reported, and a finite correction (zero when not asked for or
//    when status 10), and its value is logpostfloor_ at J mode + c0 with the
//    setting's penalty parameters (to 1e-9 of the log posterior's scale;
//    with the rows' extensions, which logpostfloor_ has not, the plain
//    logpost_dense() of the same table);
//  - no input array but the starts is changed.
#include <cstdint>
#include <vector>

#include "fuzz_model.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.integer(0, 3) == 3;
    const bool rows = in.flag();
    qvfuzz::Model m = qvfuzz::model(in, wild, true, rows);
    if (in.flag()) {  // identity penalties: a proper posterior
        for (int i = 0; i < m.nphipen; ++i)
            for (int j = 0; j < m.nphipen; ++j) m.penphi[i + j * m.nphipen] = i == j ? 1.0 : 0.0;
        for (int i = 0; i < m.kadd; ++i)
            for (int j = 0; j < m.kadd; ++j) m.penadd[i + j * m.kadd] = i == j ? 1.0 : 0.0;
    }
    const long long npar = m.npar() > 0 ? m.npar() : 0;
    int nfree = in.integer(0, 15) == 15 ? in.size(-1, 3) : static_cast<int>(npar);
    const long long nf = nfree > 0 ? nfree : 0;
    // J: the first nfree coefficients (or a fuzzed map), c0 the rest
    Buffer<double> J(extent(npar, nf)), c0(extent(npar));
    const bool select = !wild || in.flag();
    for (long long j = 0; j < nf; ++j)
        for (long long i = 0; i < npar; ++i)
            J[i + j * npar] = select ? (i == j ? 1.0 : 0.0) : in.tame(-1.0, 1.0);
    for (std::size_t i = 0; i < c0.size(); ++i) c0[i] = wild ? in.tame(-1.0, 1.0) : 0.0;
    int npts = in.size(-1, 3);
    const long long ntau = 1LL + (m.jcure > 0 ? m.jcure : 0) + (m.jlat > 0 ? m.jlat : 0);
    const long long np = npts > 0 ? npts : 0;
    Buffer<double> tau(extent(ntau, np)), start(extent(nf, np));
    for (std::size_t e = 0; e < tau.size(); ++e) tau[e] = wild ? in.value() : in.moderate(0.1, 10.0);
    for (long long k = 0; k < np; ++k) {
        const bool nan = in.integer(0, 3) == 3;
        for (long long i = 0; i < nf; ++i)
            start[i + k * nf] = nan && i == 0 ? std::nan("") : wild ? in.value() : in.tame(-0.5, 0.5);
    }
    int maxiter = in.integer(0, 31) == 31 ? in.size(-1, 2) : in.integer(1, 30);
    const double tol = in.integer(0, 31) == 31 ? in.value() : in.moderate(1e-10, 1e-2);
    int reuse = in.flag() ? 1 : 0;
    int nfrom = in.integer(0, 15) == 15 ? in.size(-1, 1) : in.integer(0, 1);
    Buffer<int> from(extent(np));
    for (std::size_t k = 0; k < from.size(); ++k) from[k] = nfrom > 0 ? in.integer(0, nfrom + 1) : 0;
    const long long nfr = nfrom > 0 ? nfrom : 0;
    Buffer<double> fromchol(extent(nf * nf, nfr)), fromtau(extent(ntau, nfr));
    for (long long r = 0; r < nfr; ++r)
        for (long long j = 0; j < nf; ++j)
            for (long long i = 0; i < nf; ++i)
                fromchol[i + j * nf + r * nf * nf] =
                    i < j ? 0.0 : i == j ? in.moderate(0.2, 3.0) : in.tame(-0.5, 0.5);
    for (std::size_t e = 0; e < fromtau.size(); ++e) fromtau[e] = in.moderate(0.1, 10.0);
    int wantshift = in.flag() ? 1 : 0;
    const double shifth = in.integer(0, 31) == 31 ? in.value() : in.moderate(0.05, 1.0);

    Buffer<double> mode(extent(nf, np)), value(extent(np)), logdet(extent(np)),
        chol(extent(nf * nf, np)), shift(extent(nf, np));
    Buffer<int> status(extent(np));
    for (Buffer<double> *b : {&mode, &value, &logdet, &chol, &shift}) qvfuzz::fill_sentinel(*b);
    qvfuzz::fill_sentinel(status);
    const auto start0 = qvfuzz::copy_of(start), J0 = qvfuzz::copy_of(J), tau0 = qvfuzz::copy_of(tau);
    const auto obsint0 = qvfuzz::copy_of(m.obsint), msizes0 = qvfuzz::copy_of(m.msizes);
    const auto mreals0 = qvfuzz::copy_of(m.mreals), obsreal0 = qvfuzz::copy_of(m.obsreal);
    const auto bobs0 = qvfuzz::copy_of(m.bobs);

    qvfuzz::call_model(laplacecond_, m, &nfree, J.data(), c0.data(), &npts, tau.data(),
                       start.data(), &maxiter, &tol, &reuse, from.data(), &nfrom, fromchol.data(),
                       fromtau.data(), &wantshift, &shifth, mode.data(), value.data(),
                       logdet.data(), chol.data(), shift.data(), status.data());
    QVF_CHECK(qvfuzz::same_block(J, J0) && qvfuzz::same_block(tau, tau0));
    QVF_CHECK(qvfuzz::same_block(m.obsint, obsint0) && qvfuzz::same_block(m.bobs, bobs0));
    QVF_CHECK(qvfuzz::same_block(m.msizes, msizes0) && qvfuzz::same_block(m.mreals, mreals0));
    QVF_CHECK(qvfuzz::same_block(m.obsreal, obsreal0));

    const bool ok = m.valid() && npts >= 1 && nfree >= 1 && maxiter >= 1 && tol > 0.0 &&
                    nfrom >= 0 && shifth > 0.0;
    if (!ok) {
        for (long long k = 0; k < np; ++k) QVF_CHECK(status[k] == -1);
        QVF_CHECK(qvfuzz::same_block(start, start0));
        for (Buffer<double> *b : {&mode, &value, &logdet, &chol, &shift})
            QVF_CHECK(qvfuzz::all_sentinel(*b));
        return 0;
    }
    for (long long k = 0; k < np; ++k) {
        const int st = status[k];
        QVF_CHECK(st == -1 || (st >= 0 && st <= 5) || st == 10);
        if (st == -1) {
            // no memory fails every setting; otherwise only a first NaN start
            bool all = true;
            for (long long q = 0; q < np; ++q) all = all && status[q] == -1;
            QVF_CHECK(all || (k == 0 && std::isnan(start0[0])));
            continue;
        }
        // a start given stays as it was
        if (!std::isnan(start0[k * nf]))
            for (long long i = 0; i < nf; ++i)
                QVF_CHECK(qvfuzz::same_bits(start[i + k * nf], start0[i + k * nf]));
        const double *L = chol.data() + k * nf * nf;
        if (st != 0 && st != 10) {
            QVF_CHECK(qvfuzz::same_bits(logdet[k], qvfuzz::sentinel()));
            for (long long e = 0; e < nf * nf; ++e) QVF_CHECK(qvfuzz::same_bits(L[e], qvfuzz::sentinel()));
            continue;
        }
        double ld = +0.0;
        for (long long i = 0; i < nf; ++i) {
            QVF_CHECK(std::isfinite(mode[i + k * nf]) && std::isfinite(shift[i + k * nf]));
            QVF_CHECK(L[i + i * nf] > 0.0 && std::isfinite(L[i + i * nf]));
            if (!wantshift || st == 10) QVF_CHECK(shift[i + k * nf] == 0.0);
            ld = ld + std::log(L[i + i * nf]);
        }
        QVF_CHECK(qvfuzz::same_bits(ld, logdet[k]) && std::isfinite(value[k]));
        // the value is the log posterior at the coefficients J mode + c0
        std::vector<double> coef(static_cast<std::size_t>(npar));
        for (long long i = 0; i < npar; ++i) {
            double s = +0.0;
            for (long long j = 0; j < nf; ++j) s = s + J[i + j * npar] * mode[j + k * nf];
            coef[i] = s + c0[i];
        }
        const double *t = tau.data() + k * ntau;
        const double *phi = coef.data(), *beta = phi + m.nphi, *gamma = beta + m.nbeta,
                     *acure = gamma + m.ngamma, *alat = acure + m.nacure;
        double lp = qvfuzz::sentinel();
        if (m.extended()) {
            const qv::ModelData d = qvfuzz::model_data(m);
            qv::ModelParams p;
            p.phi = phi; p.beta = beta; p.gamma = gamma; p.acure = acure; p.alat = alat;
            p.tauphi = t[0]; p.taucure = t + 1; p.taulat = t + 1 + m.jcure;
            qv::LogpostWork w(d);
            lp = qv::logpost_dense(d, p, w);
            QVF_CHECK(std::fabs(lp - value[k]) <= 1e-9 * (1.0 + std::fabs(value[k])));
            continue;
        }
        logpostfloor_(&m.nobs, m.event.data(), &m.nphi, &m.nphipen, phi, m.bobs.data(),
                      m.bbin.data(), &m.nbins, &m.width, m.binidx.data(), m.penphi.data(), t,
                      m.xcure.data(), beta, &m.nbeta, m.zlat.data(), gamma, &m.ngamma,
                      &m.sdprior, &m.nacure, &m.nalat, &m.kadd, &m.jcure, &m.jlat, acure, alat,
                      m.bcure.data(), m.blat.data(), m.penadd.data(), t + 1, t + 1 + m.jcure,
                      &m.densfloor, &lp);
        QVF_CHECK(std::fabs(lp - value[k]) <= 1e-9 * (1.0 + std::fabs(value[k])));
    }
    return 0;
}
