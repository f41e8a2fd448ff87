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
    int nobs = 120, nbins = 40, nseg = 5, nphi = 8, nphifree = 6, nphipen = 8, kadd = 6;
    int jcure = 1, jlat = 1, nacure = 6, nalat = 6, nbeta = 2, ngamma = 1;
    std::vector<double> x(nobs), z(nobs), u(nobs), time(nobs);
    std::vector<int> event(nobs), binidx(nobs);
    double tmax = 0.0;
    for (int i = 0; i < nobs; ++i) {
        x[i] = g.norm(); z[i] = g.norm(); u[i] = g.unif();
        double t = -std::log(1.0 - g.unif()) / std::exp(0.3 * z[i]) * 2.0;
        if (g.unif() < 1.0 / (1.0 + std::exp(0.5 - 0.5 * x[i]))) t = 10.0;
        const double c = 8.0 * g.unif();
        event[i] = t <= c;
        time[i] = t <= c ? t : c;
        if (time[i] > tmax) tmax = time[i];
    }
    tmax *= 1.0001;
    double width = tmax / nbins;
    std::vector<double> mids(nbins);
    for (int k = 0; k < nbins; ++k) mids[k] = (k + 0.5) * width;
    for (int i = 0; i < nobs; ++i) {
        int b = static_cast<int>(std::ceil(time[i] / width));
        binidx[i] = b < 1 ? 1 : b > nbins ? nbins : b;
    }
    const auto bobs = basis(time, 0.0, tmax, nseg), bbin = basis(mids, 0.0, tmax, nseg);
    auto badd = basis(u, 0.0, 1.0, kadd - 3);
    for (int c = 0; c < kadd; ++c) {  // centred columns
        double m = 0.0;
        for (int i = 0; i < nobs; ++i) m += badd[i + c * nobs];
        for (int i = 0; i < nobs; ++i) badd[i + c * nobs] -= m / nobs;
    }
    const auto penphi = penalty(nphi, 3), penadd = penalty(kadd, 2);
    std::vector<double> covcure((kadd + 1) * (kadd + 1), 0.0), covlat((nphifree + kadd) * (nphifree + kadd), 0.0);
    for (int i = 0; i <= kadd; ++i) covcure[i + i * (kadd + 1)] = 0.05;
    for (int i = 0; i < nphifree + kadd; ++i) covlat[i + i * (nphifree + kadd)] = 0.02;
    std::vector<double> xcure(2 * nobs);
    for (int i = 0; i < nobs; ++i) { xcure[i] = 1.0; xcure[nobs + i] = x[i]; }
    double nu = 2, adelta = 1e-3, bdelta = 1e-3, sdprior = 10;
    std::vector<double> phiinit{-1, -1, -1, -1, -1, -1, 10, 10}, betainit{0, 0}, gammainit{0};
    std::vector<double> acureinit(kadd, 0.0), alatinit(kadd, 0.0);
    double tauphiinit = 1, deltaphiinit = 1, taucureinit = 1, deltacureinit = 1, taulatinit = 1,
           deltalatinit = 1, scalecure = 0.5, scalelat = 0.5, scalereg = 0.3;
    int nadapt = niter < 5000 ? niter : 5000;

    // Outputs, allocated and touched before the call.
    const std::size_t n = niter > 0 ? static_cast<std::size_t>(niter) : 0;
    std::vector<double> phichain(nphi * n, 1.0), tauphichain(n + 1, 1.0), deltaphichain(n + 1, 1.0),
        betachain(nbeta * n, 1.0), acurechain(nacure * n, 1.0), taucurechain(n + 1, 1.0),
        deltacurechain(n + 1, 1.0), gammachain(ngamma * n, 1.0), alatchain(nalat * n, 1.0),
        taulatchain(n + 1, 1.0), deltalatchain(n + 1, 1.0);
    std::vector<int> acceptchain(3 * n, -1);
    const double chains_kb =
        (static_cast<double>(phichain.size() + betachain.size() + acurechain.size() +
                             gammachain.size() + alatchain.size() + 6 * (n + 1)) * 8 +
         static_cast<double>(acceptchain.size()) * 4) / 1024.0;

    set_seed(seed, 4711u);
    std::fflush(stdout);
    const long hwm0 = status_kb("VmHWM"), rss0 = status_kb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    fptrc_(&nphi, &nphifree, &nphipen, &nacure, &nalat, &kadd, &jcure, &jlat, bobs.data(),
           bbin.data(), badd.data(), badd.data(), penphi.data(), penadd.data(), covcure.data(),
           covlat.data(), &nobs, event.data(), &nbins, &width, binidx.data(), xcure.data(),
           z.data(), &nbeta, &ngamma, &nu, &adelta, &bdelta, &sdprior, phiinit.data(),
           &tauphiinit, &deltaphiinit, betainit.data(), acureinit.data(), &taucureinit,
           &deltacureinit, gammainit.data(), alatinit.data(), &taulatinit, &deltalatinit,
           &scalecure, &scalelat, &scalereg, &niter, &nadapt, phichain.data(),
           tauphichain.data(), deltaphichain.data(), betachain.data(), acurechain.data(),
           taucurechain.data(), deltacurechain.data(), gammachain.data(), alatchain.data(),
           taulatchain.data(), deltalatchain.data(), acceptchain.data());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long hwm1 = status_kb("VmHWM");

    std::uint64_t h = 0xcbf29ce484222325ULL;
    bool finite = true;
    for (const std::vector<double> *v :
         {&phichain, &tauphichain, &deltaphichain, &betachain, &acurechain, &taucurechain,
          &deltacurechain, &gammachain, &alatchain, &taulatchain, &deltalatchain}) {
        h = fnv(h, v->data(), v->size() * sizeof(double));
        for (double d : *v) finite = finite && std::isfinite(d);
    }
    h = fnv(h, acceptchain.data(), acceptchain.size() * sizeof(int));
    long acc[3] = {0, 0, 0};
    for (std::size_t i = 0; i < acceptchain.size(); ++i) acc[i % 3] += acceptchain[i];
    std::fprintf(stderr,
                 "RESULT niter=%d seconds=%.2f peak_kb=%ld growth_kb=%ld rss0_kb=%ld chains_kb=%.0f "
                 "digest=%016llx finite=%s accept=%.3f,%.3f,%.3f\n",
                 niter, secs, hwm1, hwm1 - (hwm0 > rss0 ? hwm0 : rss0), rss0, chains_kb,
                 static_cast<unsigned long long>(h), finite ? "TRUE" : "FALSE",
                 n ? acc[0] / double(n) : 0.0, n ? acc[1] / double(n) : 0.0,
                 n ? acc[2] / double(n) : 0.0);
    return 0;
}
