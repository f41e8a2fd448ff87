// Fuzz target: the sampler fptrc_.
//
// Checks, besides the absence of any sanitizer report:
//  - input that breaks the dimension invariants (a negative count, nbins < 1,
//    nbeta < 1, a binidx entry outside 1..nbins, nacure != jcure*kadd,
//    nalat != jlat*kadd, nphifree or nphipen outside 0..nphi) writes nothing;
//  - niter <= 0 writes column 1 of the six penalty chains (the initial values)
//    and nothing else;
//  - niter >= 1 writes every element of every chain; acceptance flags are 0
//    or 1; the held-fixed rows of phichain repeat phiinit; a rejected block
//    keeps its coefficients (latency: phi(1..nphifree), cure: beta(1),
//    regression: beta(2..nbeta) and gamma) from the previous column;
//  - exactly 3 niter uniforms are drawn from the internal generator;
//  - a second run from the same host seed and the same generator words, with
//    the plain log posterior at every evaluation (fptrcplain_), gives the same
//    chains bit for bit; no input array changes.
// The progress report goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <Rmath.h>

#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "quorvane.h"
#include "sampler/fptrc_store.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

struct Args {
    int nphi, nphifree, nphipen, nacure, nalat, kadd, jcure, jlat, nobs, nbins, nbeta, ngamma;
    int niter, nadapt;
    Buffer<int> event, binidx;
    Buffer<double> bobs, bbin, bcure, blat, penphi, penadd, covcure, covlat, xcure, zlat;
    Buffer<double> width, nu, adelta, bdelta, sdprior;
    Buffer<double> phiinit, tauphiinit, deltaphiinit, betainit, acureinit, taucureinit,
        deltacureinit, gammainit, alatinit, taulatinit, deltalatinit, scalecure, scalelat,
        scalereg;
};

struct Outputs {
    Buffer<double> phichain, tauphichain, deltaphichain, betachain, acurechain, taucurechain,
        deltacurechain, gammachain, alatchain, taulatchain, deltalatchain;
    Buffer<int> acceptchain;
    Outputs(const Args &a) {
        const long long n = a.niter > 0 ? a.niter : 0;
        const long long n1 = n + 1;  // column 1 of the penalty chains exists for every niter
        phichain = Buffer<double>(extent(a.nphi, n));
        tauphichain = Buffer<double>(extent(n1));
        deltaphichain = Buffer<double>(extent(n1));
        betachain = Buffer<double>(extent(a.nbeta, n));
        acurechain = Buffer<double>(extent(a.nacure, n));
        taucurechain = Buffer<double>(extent(a.jcure, n1));
        deltacurechain = Buffer<double>(extent(a.jcure, n1));
        gammachain = Buffer<double>(extent(a.ngamma, n));
        alatchain = Buffer<double>(extent(a.nalat, n));
        taulatchain = Buffer<double>(extent(a.jlat, n1));
        deltalatchain = Buffer<double>(extent(a.jlat, n1));
        acceptchain = Buffer<int>(extent(3, n));
        for (Buffer<double> *b : doubles()) qvfuzz::fill_sentinel(*b);
        qvfuzz::fill_sentinel(acceptchain);
    }
    std::vector<Buffer<double> *> doubles() {
        return {&phichain, &tauphichain, &deltaphichain, &betachain, &acurechain, &taucurechain, &deltacurechain,
                &gammachain, &alatchain, &taulatchain, &deltalatchain};
    }
};

bool valid(const Args &a) {
    for (int v : {a.nphi, a.nphifree, a.nphipen, a.nacure, a.nalat, a.kadd, a.jcure, a.jlat,
                  a.nobs, a.ngamma})
        if (v < 0) return false;
    if (a.nbins < 1 || a.nbeta < 1) return false;
    if (a.nphifree > a.nphi || a.nphipen > a.nphi) return false;
    if (static_cast<long long>(a.jcure) * a.kadd != a.nacure) return false;
    if (static_cast<long long>(a.jlat) * a.kadd != a.nalat) return false;
    for (int i = 0; i < a.nobs; ++i)
        if (a.binidx[i] < 1 || a.binidx[i] > a.nbins) return false;
    return true;
}

void run(Args &a, Outputs &o, decltype(&fptrc_) routine = &fptrc_) {
    qv::store::call_fptrc(routine, a, o);
}

// A covariance of order n: usually symmetric positive definite, sometimes anything.
Buffer<double> covariance(qvfuzz::Input &in, long long n, bool wild) {
    Buffer<double> c(extent(n, n));
    const long long m = n > 0 ? n : 0;
    if (wild && in.flag()) {
        for (std::size_t e = 0; e < c.size(); ++e) c[e] = in.value();
        return c;
    }
    const double diag = in.moderate(0.01, 2.0);
    for (long long j = 0; j < m; ++j)
        for (long long i = 0; i < m; ++i)
            c[i + j * m] = i == j ? diag : (i < j ? 0.0 : in.moderate(-0.1, 0.1) * diag);
    for (long long j = 0; j < m; ++j)  // symmetric
        for (long long i = 0; i < j; ++i) c[i + j * m] = c[j + i * m];
    return c;
}

Buffer<double> scalar(double v) {
    Buffer<double> b(1);
    b[0] = v;
    return b;
}

void words(double *w) { unifstate_(w); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.integer(0, 3) == 0;
    Args a;
    a.nobs = in.size(-1, 12);
    a.nphi = in.size(-1, 10);
    a.nphifree = in.flag() ? a.nphi : in.size(-1, 7);
    a.nphipen = in.flag() ? a.nphi : in.size(-1, 7);
    a.kadd = in.size(-1, 4);
    a.jcure = in.size(-1, 2);
    a.jlat = in.size(-1, 2);
    const auto terms = [&](int j) {
        return in.integer(0, 7) != 0 ? (j > 0 && a.kadd > 0 ? j * a.kadd : 0) + (in.flag() ? 0 : in.integer(-1, 1))
                                     : in.size(-1, 9);
    };
    a.nacure = terms(a.jcure);
    a.nalat = terms(a.jlat);
    a.nbins = in.size(-1, 8);
    a.nbeta = in.size(-1, 3);
    a.ngamma = in.size(-1, 3);
    a.niter = in.integer(0, 9) == 0 ? in.size(-3, 0) : in.integer(1, 25);
    a.nadapt = in.integer(-1, 30);

    const long long nobs = a.nobs;
    a.event = Buffer<int>(extent(nobs));
    for (std::size_t i = 0; i < a.event.size(); ++i) a.event[i] = in.integer(0, 9) < 5 ? 1 : 0;
    a.binidx = Buffer<int>(extent(nobs));
    for (std::size_t i = 0; i < a.binidx.size(); ++i) {
        const int m = in.integer(0, 63);
        a.binidx[i] = m == 0 ? 0 : m == 1 ? a.nbins + 1 : (a.nbins >= 1 ? in.integer(1, a.nbins) : 1);
    }
    // Mostly zero designs now and then, as B-spline bases are, for the
    // evaluator's products through the nonzero entries.
    const bool sparse = in.flag();
    const auto design = [&](long long r, long long c) {
        Buffer<double> b(extent(r, c));
        for (std::size_t e = 0; e < b.size(); ++e)
            b[e] = sparse && in.integer(0, 3) != 0 ? (in.flag() ? 0.0 : -0.0)
                   : wild                        ? in.value()
                                                 : in.moderate(0.0, 0.7);
        return b;
    };
    a.bobs = design(nobs, a.nphi);
    a.bbin = design(a.nbins, a.nphi);
    a.bcure = design(nobs, a.nacure);
    a.blat = design(nobs, a.nalat);
    a.penphi = design(a.nphipen, a.nphipen);
    a.penadd = design(a.kadd, a.kadd);
    a.xcure = design(nobs, a.nbeta);
    a.zlat = design(nobs, a.ngamma);
    a.covcure = covariance(in, static_cast<long long>(a.nacure) + 1, wild);
    a.covlat = covariance(in, static_cast<long long>(a.nphifree) + a.nalat, wild);
    const auto pos = [&](double lo, double hi) { return wild ? in.value() : in.moderate(lo, hi); };
    a.width = scalar(pos(0.01, 0.5));
    a.nu = scalar(pos(0.5, 3.0));
    a.adelta = scalar(pos(0.001, 2.0));
    a.bdelta = scalar(pos(0.001, 2.0));
    a.sdprior = scalar(pos(1.0, 10.0));
    const auto vec = [&](long long n, double lo, double hi) {
        Buffer<double> b(extent(n));
        for (std::size_t e = 0; e < b.size(); ++e) b[e] = pos(lo, hi);
        return b;
    };
    a.phiinit = vec(a.nphi, -2.0, 1.0);
    for (long long i = a.nphifree > 0 ? a.nphifree : 0; i < a.nphi; ++i)
        if (in.integer(0, 3) != 0) a.phiinit[i] = 10.0;
    a.tauphiinit = scalar(pos(0.1, 5.0));
    a.deltaphiinit = scalar(pos(0.1, 5.0));
    a.betainit = vec(a.nbeta, -1.0, 1.0);
    a.acureinit = vec(a.nacure, -1.0, 1.0);
    a.taucureinit = vec(a.jcure, 0.1, 5.0);
    a.deltacureinit = vec(a.jcure, 0.1, 5.0);
    a.gammainit = vec(a.ngamma, -1.0, 1.0);
    a.alatinit = vec(a.nalat, -1.0, 1.0);
    a.taulatinit = vec(a.jlat, 0.1, 5.0);
    a.deltalatinit = vec(a.jlat, 0.1, 5.0);
    a.scalecure = scalar(pos(0.01, 2.0));
    a.scalelat = scalar(pos(0.01, 2.0));
    a.scalereg = scalar(pos(0.01, 2.0));
    const unsigned seed1 = in.raw().ConsumeIntegral<unsigned>() | 1u;
    const unsigned seed2 = in.raw().ConsumeIntegral<unsigned>() | 1u;

    const auto bobs0 = qvfuzz::copy_of(a.bobs), cov0 = qvfuzz::copy_of(a.covlat);
    const auto phiinit0 = qvfuzz::copy_of(a.phiinit);
    const auto binidx0 = qvfuzz::copy_of(a.binidx);

    Buffer<double> w0(8), w1(8), w2(8);
    words(w0.data());
    set_seed(seed1, seed2);
    Outputs o(a);
    run(a, o);
    words(w1.data());

    QVF_CHECK(qvfuzz::same_block(a.bobs, bobs0) && qvfuzz::same_block(a.covlat, cov0));
    QVF_CHECK(qvfuzz::same_block(a.phiinit, phiinit0) && qvfuzz::same_block(a.binidx, binidx0));

    if (!valid(a)) {
        for (Buffer<double> *b : o.doubles()) QVF_CHECK(qvfuzz::all_sentinel(*b));
        QVF_CHECK(qvfuzz::all_sentinel(o.acceptchain));
        QVF_CHECK(qvfuzz::same_block(w0, w1));  // no uniform drawn
        return 0;
    }

    // Column 1 of the penalty chains: the initial values.
    QVF_CHECK(qvfuzz::same_bits(o.tauphichain[0], a.tauphiinit[0]));
    QVF_CHECK(qvfuzz::same_bits(o.deltaphichain[0], a.deltaphiinit[0]));
    for (int k = 0; k < a.jcure; ++k)
        QVF_CHECK(qvfuzz::same_bits(o.taucurechain[k], a.taucureinit[k]) &&
                  qvfuzz::same_bits(o.deltacurechain[k], a.deltacureinit[k]));
    for (int k = 0; k < a.jlat; ++k)
        QVF_CHECK(qvfuzz::same_bits(o.taulatchain[k], a.taulatinit[k]) &&
                  qvfuzz::same_bits(o.deltalatchain[k], a.deltalatinit[k]));

    if (a.niter <= 0) {
        for (Buffer<double> *b : {&o.phichain, &o.betachain, &o.acurechain, &o.gammachain, &o.alatchain})
            QVF_CHECK(qvfuzz::all_sentinel(*b));
        QVF_CHECK(qvfuzz::all_sentinel(o.acceptchain));
        QVF_CHECK(qvfuzz::same_block(w0, w1));
        return 0;
    }

    // Everything written.
    for (Buffer<double> *b : o.doubles())
        for (std::size_t e = 0; e < b->size(); ++e)
            QVF_CHECK(!qvfuzz::same_bits((*b)[e], qvfuzz::sentinel()));
    for (std::size_t e = 0; e < o.acceptchain.size(); ++e)
        QVF_CHECK(o.acceptchain[e] == 0 || o.acceptchain[e] == 1);

    const long long np = a.nphi, nb = a.nbeta, ng = a.ngamma;
    for (long long it = 0; it < a.niter; ++it) {
        for (long long i = a.nphifree; i < np; ++i)
            QVF_CHECK(qvfuzz::same_bits(o.phichain[it * np + i], a.phiinit[i]));
        const double *prevphi = it == 0 ? a.phiinit.data() : o.phichain.data() + (it - 1) * np;
        const double *prevbeta = it == 0 ? a.betainit.data() : o.betachain.data() + (it - 1) * nb;
        const double *prevgamma = it == 0 ? a.gammainit.data() : o.gammachain.data() + (it - 1) * ng;
        if (o.acceptchain[3 * it] == 0)
            for (long long i = 0; i < a.nphifree; ++i)
                QVF_CHECK(qvfuzz::same_bits(o.phichain[it * np + i], prevphi[i]));
        if (o.acceptchain[3 * it + 1] == 0)
            QVF_CHECK(qvfuzz::same_bits(o.betachain[it * nb], prevbeta[0]));
        if (o.acceptchain[3 * it + 2] == 0) {
            for (long long i = 1; i < nb; ++i)
                QVF_CHECK(qvfuzz::same_bits(o.betachain[it * nb + i], prevbeta[i]));
            for (long long i = 0; i < ng; ++i)
                QVF_CHECK(qvfuzz::same_bits(o.gammachain[it * ng + i], prevgamma[i]));
        }
    }

    // Exactly 3 niter uniforms: put the words back, draw them through
    // mhstep_ with npar = 0, and land on the same words.
    {
        Buffer<int> ok(1);
        unifseed_(w0.data(), ok.data());
        QVF_CHECK(ok[0] == 1);
        int zero = 0, iter = 1, nad = 0, acc = 0;
        double lp = 0.0, lpp = 0.0, gain = 0.0, sc = 0.0, tg = 0.0;
        for (long long k = 0; k < 3LL * a.niter; ++k)
            mhstep_(&zero, nullptr, &lp, nullptr, &lpp, &iter, &nad, &gain, &sc, &tg, &acc);
        words(w2.data());
        QVF_CHECK(qvfuzz::same_block(w1, w2));
    }

    // The same run again from the same host seed and generator words, with
    // the plain log posterior.
    {
        Buffer<int> ok(1);
        unifseed_(w0.data(), ok.data());
        set_seed(seed1, seed2);
        Outputs o2(a);
        run(a, o2, &fptrcplain_);
        const auto d1 = o.doubles(), d2 = o2.doubles();
        for (std::size_t k = 0; k < d1.size(); ++k) QVF_CHECK(qvfuzz::same_block(*d1[k], *d2[k]));
        QVF_CHECK(qvfuzz::same_block(o.acceptchain, o2.acceptchain));
    }
    return 0;
}
