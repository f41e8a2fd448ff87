// Long run of the sampler in the standalone build: one fptrc_ call of NITER
// iterations on a small model, with every output allocated and touched
// beforehand, so that any growth of the resident set during the call is the
// sampler's own storage.  Prints one line
//   RESULT niter=.. seconds=.. peak_kb=.. growth_kb=.. chains_kb=.. digest=.. finite=..
// where growth_kb is the rise of the peak resident set (VmHWM) during the call
// and digest an FNV-1a hash of every chain's bytes.  The host generator is
// libRmath's, seeded with set_seed(SEED, 4711); the internal uniform generator
// starts from its load-time words, so two processes with the same arguments
// must print the same digest.
//   quorvane_longrun NITER [SEED]
#include <Rmath.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvane.h"
#include "sampler/fptrc_store.h"

namespace {

long status_kb(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    std::fclose(f);
    return v;
}

struct Rng {  // splitmix64, for the data only
    std::uint64_t s;
    double unif() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }
    double norm() {
        const double u1 = unif(), u2 = unif();
        return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
    }
};

std::vector<double> basis(const std::vector<double> &pts, double lo, double hi, int nseg) {
    std::vector<double> b(pts.size() * static_cast<std::size_t>(nseg + 3));
    const int n = static_cast<int>(pts.size());
    cubicbsplines_(pts.data(), &n, &lo, &hi, &nseg, b.data());
    return b;
}

std::vector<double> penalty(int k, int ord) {
    std::vector<double> p(static_cast<std::size_t>(k) * k);
    const int zero = 0;
    penmat_(&k, &zero, &ord, p.data());
    return p;
}

std::uint64_t fnv(std::uint64_t h, const void *p, std::size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001b3ULL;
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NITER [SEED]\n", argv[0]);
        return 2;
    }
    const int niter = std::atoi(argv[1]);
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 42u;

    // The model: 120 observations, baseline B-spline with nseg 5 (8
    // coefficients, 2 held at 10), 40 bins, one additive term of 6 coefficients
    // in each part, cure intercept and covariate, one latency covariate.
    Rng g{20240601};
    qv::store::Fptrc<> s;
    s.nobs = 120; s.nbins = 40; s.nphi = 8; s.nphifree = 6; s.nphipen = 8; s.kadd = 6;
    s.jcure = 1; s.jlat = 1; s.nacure = 6; s.nalat = 6; s.nbeta = 2; s.ngamma = 1;
    const int nobs = s.nobs, nbins = s.nbins, nseg = 5, kadd = s.kadd, nphifree = s.nphifree;
    std::vector<double> x(nobs), time(nobs), u(nobs);
    s.zlat.resize(nobs);
    s.event.resize(nobs);
    s.binidx.resize(nobs);
    double tmax = 0.0;
    for (int i = 0; i < nobs; ++i) {
        x[i] = g.norm(); s.zlat[i] = g.norm(); u[i] = g.unif();
        double t = -std::log(1.0 - g.unif()) / std::exp(0.3 * s.zlat[i]) * 2.0;
        if (g.unif() < 1.0 / (1.0 + std::exp(0.5 - 0.5 * x[i]))) t = 10.0;
        const double c = 8.0 * g.unif();
        s.event[i] = t <= c;
        time[i] = t <= c ? t : c;
        if (time[i] > tmax) tmax = time[i];
    }
    tmax *= 1.0001;
    s.width = tmax / nbins;
    std::vector<double> mids(nbins);
    for (int k = 0; k < nbins; ++k) mids[k] = (k + 0.5) * s.width;
    for (int i = 0; i < nobs; ++i) {
        int b = static_cast<int>(std::ceil(time[i] / s.width));
        s.binidx[i] = b < 1 ? 1 : b > nbins ? nbins : b;
    }
    s.bobs = basis(time, 0.0, tmax, nseg);
    s.bbin = basis(mids, 0.0, tmax, nseg);
    auto badd = basis(u, 0.0, 1.0, kadd - 3);
    for (int c = 0; c < kadd; ++c) {  // centred columns
        double m = 0.0;
        for (int i = 0; i < nobs; ++i) m += badd[i + c * nobs];
        for (int i = 0; i < nobs; ++i) badd[i + c * nobs] -= m / nobs;
    }
    s.bcure = badd;
    s.blat = badd;
    s.penphi = penalty(s.nphi, 3);
    s.penadd = penalty(kadd, 2);
    s.covcure.assign((kadd + 1) * (kadd + 1), 0.0);
    s.covlat.assign((nphifree + kadd) * (nphifree + kadd), 0.0);
    for (int i = 0; i <= kadd; ++i) s.covcure[i + i * (kadd + 1)] = 0.05;
    for (int i = 0; i < nphifree + kadd; ++i) s.covlat[i + i * (nphifree + kadd)] = 0.02;
    s.xcure.resize(2 * nobs);
    for (int i = 0; i < nobs; ++i) { s.xcure[i] = 1.0; s.xcure[nobs + i] = x[i]; }
    s.nu = 2; s.adelta = 1e-3; s.bdelta = 1e-3; s.sdprior = 10;
    s.phiinit = {-1, -1, -1, -1, -1, -1, 10, 10};
    s.betainit = {0, 0};
    s.gammainit = {0};
    s.acureinit.assign(kadd, 0.0);
    s.alatinit.assign(kadd, 0.0);
    s.tauphiinit = 1; s.deltaphiinit = 1;
    s.taucureinit = {1}; s.deltacureinit = {1}; s.taulatinit = {1}; s.deltalatinit = {1};
    s.scalecure = 0.5; s.scalelat = 0.5; s.scalereg = 0.3;
    s.niter = niter;
    s.nadapt = niter < 5000 ? niter : 5000;

    // Outputs, allocated and touched before the call.
    qv::store::size_chains(s, 1.0, -1);
    const std::size_t n = niter > 0 ? static_cast<std::size_t>(niter) : 0;
    const std::vector<const std::vector<double> *> chains = {
        &s.phichain, &s.tauphichain, &s.deltaphichain, &s.betachain, &s.acurechain, &s.taucurechain,
        &s.deltacurechain, &s.gammachain, &s.alatchain, &s.taulatchain, &s.deltalatchain};
    double doubles = 0.0;
    for (const std::vector<double> *v : chains) doubles += static_cast<double>(v->size());
    const double chains_kb = (doubles * 8 + static_cast<double>(s.acceptchain.size()) * 4) / 1024.0;

    set_seed(seed, 4711u);
    std::fflush(stdout);
    const long hwm0 = status_kb("VmHWM"), rss0 = status_kb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    qv::store::call_fptrc(&fptrc_, s);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long hwm1 = status_kb("VmHWM");

    std::uint64_t h = 0xcbf29ce484222325ULL;
    bool finite = true;
    for (const std::vector<double> *v : chains) {
        h = fnv(h, v->data(), v->size() * sizeof(double));
        for (double d : *v) finite = finite && std::isfinite(d);
    }
    h = fnv(h, s.acceptchain.data(), s.acceptchain.size() * sizeof(int));
    long acc[3] = {0, 0, 0};
    for (std::size_t i = 0; i < s.acceptchain.size(); ++i) acc[i % 3] += s.acceptchain[i];
    std::fprintf(stderr,
                 "RESULT niter=%d seconds=%.2f peak_kb=%ld growth_kb=%ld rss0_kb=%ld chains_kb=%.0f "
                 "digest=%016llx finite=%s accept=%.3f,%.3f,%.3f\n",
                 niter, secs, hwm1, hwm1 - (hwm0 > rss0 ? hwm0 : rss0), rss0, chains_kb,
                 static_cast<unsigned long long>(h), finite ? "TRUE" : "FALSE",
                 n ? acc[0] / double(n) : 0.0, n ? acc[1] / double(n) : 0.0,
                 n ? acc[2] / double(n) : 0.0);
    return 0;
}
