// Benchmarks of the log posterior and of one sampler iteration, each with the
// plain dense evaluation and with the evaluator that reuses what a proposal
// leaves unchanged, on simulated data of 500, 2000 and 8000 observations;
// and of one log posterior with its gradient for NUTS, with LogpostGradient
// and with FastGradient, on rows with two covariates in each part (no
// smooth term) at 10^4, 10^5 and 10^6 observations; and of the gradient and
// Hessian (LogpostGradient) on right-censored rows, counting-process rows
// and rows with a background hazard.
//
// Printed: Google Benchmark's table, then ns per log-posterior call and per
// sampler iteration with the ratio fast/plain, the gradient's and Hessian's
// ns per row with the extended rows' ratios to the right-censored rows',
// whether both evaluators gave the same chains bit for bit, the heap allocations of whole runs of
// different lengths (the same for every length: nothing is allocated per
// iteration), and the peak resident memory of the process.  The same
// figures go to build/bench/quorvane_bench.csv (bench/results.h).
#ifndef MATHLIB_STANDALONE
#define MATHLIB_STANDALONE
#endif
#include <Rmath.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "model/evaluator.h"
#include "model/fastgrad.h"
#include "model/gradient.h"
#include "model/logpost.h"
#include "quorvane.h"
#include "random/uniform.h"
#include "results.h"
#include "simdata.h"

// Heap accounting: every operator new of the process (the library's work
// storage included) is counted while `counting` is set.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> alloc_calls{0}, alloc_bytes{0};
}  // namespace

void *operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) {
        alloc_calls.fetch_add(1, std::memory_order_relaxed);
        alloc_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
    }
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using qvbench::Fit;

const int kSizes[] = {500, 2000, 8000};
const int kGradSizes[] = {10000, 100000, 1000000};
constexpr int kIterations = 200;  // sampler iterations per timed run
constexpr int kParamSets = 8;     // more than the evaluator keeps, so nothing is reused

// The sampler's start message goes to descriptor 1; keep it out of the tables.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~QuietStdout() {
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }

private:
    int saved_;
};

const Fit &fit(int n) {
    static std::map<int, Fit> fits;
    auto it = fits.find(n);
    if (it == fits.end()) it = fits.emplace(n, qvbench::simulate(n)).first;
    return it->second;
}

qv::ModelData model_data(const Fit &f) {
    qv::ModelData d;
    d.nobs = f.nobs; d.event = f.event.data(); d.nphi = f.nphi; d.nphipen = f.nphipen;
    d.bobs = f.bobs.data(); d.bbin = f.bbin.data(); d.nbins = f.nbins; d.width = f.width;
    d.binidx = f.binidx.data(); d.penphi = f.penphi.data(); d.xcure = f.xcure.data();
    d.nbeta = f.nbeta; d.zlat = f.zlat.data(); d.ngamma = f.ngamma; d.sdprior = f.sdprior;
    d.nacure = f.nacure; d.nalat = f.nalat; d.kadd = f.kadd; d.jcure = f.jcure;
    d.jlat = f.jlat; d.bcure = f.bcure.data(); d.blat = f.blat.data();
    d.penadd = f.penadd.data();
    return d;
}

// Parameter sets that differ from each other in every block.
struct ParamSet {
    std::vector<double> phi, beta, gamma, acure, alat;
    double tauphi = 1.0, taucure = 1.0, taulat = 1.0;
};

std::vector<ParamSet> param_sets(const Fit &f) {
    qvbench::Stream g(7);
    std::vector<ParamSet> sets(kParamSets);
    for (ParamSet &s : sets) {
        auto around = [&](const std::vector<double> &v, double sd) {
            std::vector<double> r(v);
            for (double &x : r) x += sd * g.norm();
            return r;
        };
        s.phi = around(f.phiinit, 0.1);
        s.beta = around(f.betainit, 0.1);
        s.gamma = around(f.gammainit, 0.1);
        s.acure = around(f.acureinit, 0.1);
        s.alat = around(f.alatinit, 0.1);
    }
    return sets;
}

qv::ModelParams params(const ParamSet &s) {
    qv::ModelParams p;
    p.phi = s.phi.data(); p.tauphi = s.tauphi; p.beta = s.beta.data();
    p.gamma = s.gamma.data(); p.acure = s.acure.data(); p.alat = s.alat.data();
    p.taucure = &s.taucure; p.taulat = &s.taulat;
    return p;
}

void bm_logpost_plain(benchmark::State &state, int n) {
    const Fit &f = fit(n);
    const std::vector<ParamSet> sets = param_sets(f);
    std::size_t k = 0;
    for (auto _ : state) {
        const ParamSet &s = sets[k++ % sets.size()];
        benchmark::DoNotOptimize(logpost_(
            &f.nobs, f.event.data(), &f.nphi, &f.nphipen, s.phi.data(), f.bobs.data(),
            f.bbin.data(), &f.nbins, &f.width, f.binidx.data(), f.penphi.data(), &s.tauphi,
            f.xcure.data(), s.beta.data(), &f.nbeta, f.zlat.data(), s.gamma.data(), &f.ngamma,
            &f.sdprior, &f.nacure, &f.nalat, &f.kadd, &f.jcure, &f.jlat, s.acure.data(),
            s.alat.data(), f.bcure.data(), f.blat.data(), f.penadd.data(), &s.taucure,
            &s.taulat));
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_logpost_fast(benchmark::State &state, int n) {
    const Fit &f = fit(n);
    const qv::ModelData d = model_data(f);
    const std::vector<ParamSet> sets = param_sets(f);
    qv::LogpostEvaluator eval(d);
    std::size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(eval(params(sets[k++ % sets.size()])));
    state.SetItemsProcessed(state.iterations());
}

// The data of fit(n) without the smooth terms: an intercept and two
// covariates in the cure part, two covariates in the latency part.
const Fit &fit_cov(int n) {
    static std::map<int, Fit> fits;
    auto it = fits.find(n);
    if (it == fits.end()) {
        Fit f = qvbench::simulate(n);
        f.nacure = f.nalat = f.jcure = f.jlat = 0;
        f.bcure.clear();
        f.blat.clear();
        f.acureinit.clear();
        f.alatinit.clear();
        it = fits.emplace(n, std::move(f)).first;
    }
    return it->second;
}

// One log posterior with its gradient per item: LogpostGradient (fast
// false) or FastGradient.
void bm_nutsgrad(benchmark::State &state, int n, bool fast) {
    const Fit &f = fit_cov(n);
    const qv::ModelData d = model_data(f);
    const std::vector<ParamSet> sets = param_sets(f);
    std::vector<double> g(static_cast<std::size_t>(d.nphi + d.nbeta + d.ngamma));
    std::size_t k = 0;
    if (fast) {
        qv::FastGradient fg(d);
        for (auto _ : state) benchmark::DoNotOptimize(fg(params(sets[k++ % sets.size()]), g.data()));
    } else {
        qv::LogpostGradient lg(d);
        for (auto _ : state) benchmark::DoNotOptimize(lg(params(sets[k++ % sets.size()]), g.data()));
    }
    state.SetItemsProcessed(state.iterations());
}

// The construction alone (each NUTS segment makes one).
void bm_nutsgrad_setup(benchmark::State &state, int n, bool fast) {
    const qv::ModelData d = model_data(fit_cov(n));
    for (auto _ : state) {
        if (fast) {
            qv::FastGradient fg(d);
            benchmark::DoNotOptimize(fg.size());
        } else {
            qv::LogpostGradient lg(d);
            benchmark::DoNotOptimize(lg.size());
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_iteration(benchmark::State &state, int n, qvbench::Sampler routine) {
    Fit f = fit(n);
    f.niter = kIterations;
    f.nadapt = kIterations;
    Fit c = qvbench::with_chains(f);
    QuietStdout quiet;
    for (auto _ : state) {
        // Both evaluators start every run from the same generator states and
        // so walk the same chain.
        set_seed(20240601u, 4711u);
        qv::unif_reset();
        qvbench::run(routine, c);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}

// The gradient (and the Hessian) of the log posterior, LogpostGradient, on
// right-censored rows, on counting-process rows (half the rows entering
// late, in a bin drawn uniformly up to their exit bin) and with a
// background hazard at every row (events read it), the same n rows each.
enum class Rows { censored, entry, bhaz };
const char *const kRowNames[] = {"censored", "entry", "bhaz"};

struct RowColumns {
    std::vector<int> entrybin;
    std::vector<double> bhaz;
};
const RowColumns &row_columns(int n) {
    static std::map<int, RowColumns> cols;
    auto it = cols.find(n);
    if (it == cols.end()) {
        const Fit &f = fit(n);
        qvbench::Stream g(99);
        RowColumns c;
        c.entrybin.assign(static_cast<std::size_t>(n), 0);
        c.bhaz.assign(static_cast<std::size_t>(n), 0.0);
        for (int i = 0; i < n; ++i) {
            if (g.unif() < 0.5) c.entrybin[i] = 1 + static_cast<int>(g.unif() * f.binidx[i]);
            c.bhaz[i] = 0.02 + 0.1 * g.unif();
        }
        it = cols.emplace(n, std::move(c)).first;
    }
    return it->second;
}

void bm_gradient(benchmark::State &state, int n, Rows rows, bool hessian) {
    const Fit &f = fit(n);
    qv::ModelData d = model_data(f);
    const RowColumns &c = row_columns(n);
    if (rows == Rows::entry) { d.entrybin = c.entrybin.data(); d.hasentry = 1; }
    if (rows == Rows::bhaz) { d.bhaz = c.bhaz.data(); d.hasbhaz = 1; }
    const std::vector<ParamSet> sets = param_sets(f);
    qv::LogpostGradient lg(d);
    std::vector<double> grad(lg.size()), hess(hessian ? lg.size() * lg.size() : 1);
    std::size_t k = 0;
    for (auto _ : state) {
        const qv::ModelParams p = params(sets[k++ % sets.size()]);
        benchmark::DoNotOptimize(hessian ? lg.hessian(p, grad.data(), hess.data())
                                         : lg(p, grad.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps ns per item (one log-posterior call, or one sampler iteration) of
// every benchmark for the summary.
// every benchmark for the summary: the fastest of its repetitions, which the
// load of other processes disturbs least.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || !(it->second.value > 0)) continue;
            const std::string name = r.run_name.function_name;
            const double v = 1e9 / it->second.value;
            auto old = ns.find(name);
            if (old == ns.end() || v < old->second) ns[name] = v;
        }
    }
    std::map<std::string, double> ns;
};

qvbench::Results results("quorvane_bench", "fastest of the repetitions; 200 iterations per timed run");

void print_summary(const Reporter &rep) {
    std::printf("\nns per call or iteration, the fastest of the repetitions:\n");
    std::printf("%-20s %6s %14s %14s %11s\n", "", "n", "plain ns", "fast ns", "fast/plain");
    const char *what[] = {"logpost", "iteration"};
    const char *label[] = {"logpost call", "sampler iteration"};
    for (int w = 0; w < 2; ++w)
        for (int n : kSizes) {
            const std::string base = std::string(what[w]) + "/";
            auto p = rep.ns.find(base + "plain/" + std::to_string(n));
            auto q = rep.ns.find(base + "fast/" + std::to_string(n));
            if (p == rep.ns.end() || q == rep.ns.end()) continue;
            std::printf("%-20s %6d %14.0f %14.0f %11.3f\n", label[w], n, p->second, q->second,
                        q->second / p->second);
            const std::string c = std::string(what[w]) + " n = " + std::to_string(n);
            results.add(c, "plain_ns", p->second);
            results.add(c, "fast_ns", q->second);
            results.add(c, "fast_over_plain", q->second / p->second);
        }
    std::printf("\nns per row per gradient (log posterior and gradient, two covariates in each part):\n");
    std::printf("%8s %18s %14s %9s\n", "n", "LogpostGradient", "FastGradient", "new/old");
    for (int n : kGradSizes) {
        auto p = rep.ns.find("nutsgrad/old/" + std::to_string(n));
        auto q = rep.ns.find("nutsgrad/new/" + std::to_string(n));
        if (p == rep.ns.end() || q == rep.ns.end()) continue;
        const double a = p->second / n, b = q->second / n;
        std::printf("%8d %18.2f %14.2f %9.3f\n", n, a, b, b / a);
        const std::string c = "nutsgrad n = " + std::to_string(n);
        results.add(c, "old_ns_per_row", a);
        results.add(c, "new_ns_per_row", b);
        results.add(c, "new_over_old", b / a);
    }
    std::printf("\nns per row of the gradient's construction:\n");
    for (int n : kGradSizes) {
        auto p = rep.ns.find("nutsgrad_setup/old/" + std::to_string(n));
        auto q = rep.ns.find("nutsgrad_setup/new/" + std::to_string(n));
        if (p == rep.ns.end() || q == rep.ns.end()) continue;
        std::printf("%8d %18.2f %14.2f\n", n, p->second / n, q->second / n);
        const std::string c = "nutsgrad setup n = " + std::to_string(n);
        results.add(c, "old_ns_per_row", p->second / n);
        results.add(c, "new_ns_per_row", q->second / n);
    }
}

// The heap each gradient's construction allocates, per row (n = 10^5; its
// temporaries included, so an upper bound of what it keeps).
void print_gradient_memory() {
    const int n = 100000;
    const qv::ModelData d = model_data(fit_cov(n));
    std::printf("\nheap allocated by the gradient's construction (n = %d, two covariates in each part):\n", n);
    for (int fast = 0; fast < 2; ++fast) {
        alloc_bytes = 0;
        counting = true;
        {
            if (fast) {
                qv::FastGradient fg(d);
                counting = false;
            } else {
                qv::LogpostGradient lg(d);
                counting = false;
            }
        }
        counting = false;
        const double b = static_cast<double>(alloc_bytes.load()) / n;
        std::printf("  %-16s %6.1f bytes per row\n", fast ? "FastGradient" : "LogpostGradient", b);
        results.add(std::string("nutsgrad memory n = ") + std::to_string(n),
                    fast ? "new_alloc_bytes_per_row" : "old_alloc_bytes_per_row", b);
    }
}

// ns per row of the gradient and Hessian, and the ratios of the extended
// rows' cost to the right-censored rows'.
void print_gradient(const Reporter &rep) {
    std::printf("\nLogpostGradient, ns per row (fastest repetition); "
                "ratio to right-censored rows:\n");
    std::printf("%-10s %6s %11s %11s %8s %11s %8s\n", "", "n", "censored", "entry", "ratio",
                "bhaz", "ratio");
    for (const char *what : {"gradient", "hessian"})
        for (int n : kSizes) {
            double v[3];
            bool ok = true;
            for (int r = 0; r < 3; ++r) {
                const std::string name =
                    std::string(what) + "/" + kRowNames[r] + "/" + std::to_string(n);
                auto it = rep.ns.find(name);
                ok = ok && it != rep.ns.end();
                v[r] = ok ? it->second / n : 0.0;
            }
            if (!ok) continue;
            std::printf("%-10s %6d %11.1f %11.1f %8.3f %11.1f %8.3f\n", what, n, v[0], v[1],
                        v[1] / v[0], v[2], v[2] / v[0]);
            const std::string key = std::string(what) + " n = " + std::to_string(n);
            for (int r = 0; r < 3; ++r)
                results.add(key, std::string(kRowNames[r]) + "_ns_per_row", v[r]);
            results.add(key, "entry_over_censored", v[1] / v[0]);
            results.add(key, "bhaz_over_censored", v[2] / v[0]);
        }
}

void print_identity() {
    std::printf("\nchains of fptrc_ and fptrcplain_ (%d iterations, same seeds):\n",
                kIterations);
    for (int n : kSizes) {
        Fit f = fit(n);
        f.niter = kIterations;
        f.nadapt = kIterations;
        Fit a = qvbench::with_chains(f), b = qvbench::with_chains(f);
        {
            QuietStdout quiet;
            set_seed(20240601u, 4711u);
            qv::unif_reset();
            qvbench::run(&fptrc_, a);
            set_seed(20240601u, 4711u);
            qv::unif_reset();
            qvbench::run(&fptrcplain_, b);
        }
        long acc[3] = {0, 0, 0};
        for (int i = 0; i < kIterations; ++i)
            for (int r = 0; r < 3; ++r) acc[r] += a.acceptchain[3 * i + r];
        results.add("chains n = " + std::to_string(n), "fast_plain_identical",
                    qvbench::same_chains(a, b) ? "TRUE" : "FALSE");
        std::printf("  n = %5d: %s (acceptance latency %.2f, cure %.2f, regression %.2f)\n", n,
                    qvbench::same_chains(a, b) ? "identical" : "DIFFERENT", acc[0] / double(kIterations),
                    acc[1] / double(kIterations), acc[2] / double(kIterations));
    }
}

void print_memory() {
    const int n = 2000;
    std::printf("\nheap allocated inside one run (n = %d; output chains excluded):\n", n);
    const char *names[] = {"fptrc_", "fptrcplain_"};
    qvbench::Sampler routines[] = {&fptrc_, &fptrcplain_};
    for (int r = 0; r < 2; ++r)
        for (int niter : {10, 1000}) {
            Fit f = fit(n);
            f.niter = niter;
            f.nadapt = niter;
            Fit c = qvbench::with_chains(f);
            {
                QuietStdout quiet;
                alloc_calls = 0;
                alloc_bytes = 0;
                counting = true;
                qvbench::run(routines[r], c);
                counting = false;
            }
            std::printf("  %-12s niter = %4d: %4ld allocations, %9ld bytes\n", names[r], niter,
                        alloc_calls.load(), alloc_bytes.load());
            const std::string key = std::string("heap ") + names[r] + " n = " + std::to_string(n) +
                                    " niter = " + std::to_string(niter);
            results.add(key, "allocations", static_cast<double>(alloc_calls.load()));
            results.add(key, "bytes", static_cast<double>(alloc_bytes.load()));
            std::fflush(stdout);
        }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory of the benchmark process: %.1f MB\n",
                ru.ru_maxrss / 1024.0);
    results.add("process", "peak_rss_mb", ru.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char **argv) {
    for (int n : kSizes) {
        const std::string s = std::to_string(n);
        benchmark::RegisterBenchmark(("logpost/plain/" + s).c_str(), bm_logpost_plain, n);
        benchmark::RegisterBenchmark(("logpost/fast/" + s).c_str(), bm_logpost_fast, n);
    }
    for (int n : kGradSizes) {
        const std::string s = std::to_string(n);
        benchmark::RegisterBenchmark(("nutsgrad/old/" + s).c_str(), bm_nutsgrad, n, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("nutsgrad/new/" + s).c_str(), bm_nutsgrad, n, true)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("nutsgrad_setup/old/" + s).c_str(), bm_nutsgrad_setup, n, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("nutsgrad_setup/new/" + s).c_str(), bm_nutsgrad_setup, n, true)
            ->Unit(benchmark::kMillisecond);
    }
    for (const char *what : {"gradient", "hessian"})
        for (int n : kSizes)
            for (int r = 0; r < 3; ++r) {
                const bool hess = what[0] == 'h';
                auto *b = benchmark::RegisterBenchmark(
                    (std::string(what) + "/" + kRowNames[r] + "/" + std::to_string(n)).c_str(),
                    bm_gradient, n, static_cast<Rows>(r), hess);
                if (hess) b->Unit(benchmark::kMicrosecond);
            }
    for (int n : kSizes) {
        const std::string s = std::to_string(n);
        benchmark::RegisterBenchmark(("iteration/plain/" + s).c_str(), bm_iteration, n,
                                     &fptrcplain_)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("iteration/fast/" + s).c_str(), bm_iteration, n, &fptrc_)
            ->Unit(benchmark::kMillisecond);
    }
    // Unless the command line says otherwise: five repetitions of every
    // benchmark, in random order, so that plain and fast see the same load.
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true";
    bool has_reps = false, has_mix = false;
    for (int i = 1; i < argc; ++i) {
        has_reps = has_reps || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
        has_mix = has_mix || std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!has_reps) args.push_back(&reps[0]);
    if (!has_mix) args.push_back(&mix[0]);
    int nargs = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = nargs;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    std::fflush(stdout);
    print_summary(rep);
    print_gradient_memory();
    print_gradient(rep);
    print_identity();
    std::fflush(stdout);
    print_memory();
    results.write();
    return 0;
}
