// Fuzz target: the No-U-Turn sampler (src/sampler/nuts.h) on a fuzzed target.
//
// The target has 1 to 6 coordinates: log density -sum a(i) (x(i) - m(i))^2 / 2
// + c sum sin(x(i)), with -Inf below a lower bound of x(1) when one is drawn;
// a, m, c and the bound are fuzzed (awkward values included: a negative or
// non-finite curvature, a NaN centre).  The settings, the start, the initial
// inverse metric and the run lengths are fuzzed as well.  Checks, besides the
// absence of any sanitizer report:
//  - nuts_init returns a defined status and leaves the state alone unless it
//    succeeds;
//  - a run returns a defined status; every transition recorded has a depth in
//    0 .. max_depth, at most 2^(depth + 1) - 1 leapfrog steps, a divergence
//    flag of 0 or 1, an acceptance statistic in [0, 1] and a finite log
//    density;
//  - the run split in two calls at a fuzzed point, the state passed between
//    them through its packed form, gives the same outputs bit for bit;
//  - a packed state unpacks to the same bits;
//  - fuzzed doubles given as a packed state are refused or give a state that
//    runs.
#include <Rmath.h>

#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "random/uniform.h"
#include "sampler/nuts.h"

namespace {

using qv::index_t;
using qvfuzz::Buffer;

class FuzzTarget : public qv::Target {
public:
    index_t d = 1;
    double a[6], m[6], c = 0.0, lower = 0.0;
    bool bounded = false;
    index_t dim() const override { return d; }
    double logdens_grad(const double *x, double *g) override {
        if (bounded && !(x[0] > lower)) return -HUGE_VAL;
        double f = 0.0;
        for (index_t i = 0; i < d; ++i) {
            const double r = x[i] - m[i];
            f += -0.5 * a[i] * r * r + c * std::sin(x[i]);
            g[i] = -a[i] * r + c * std::cos(x[i]);
        }
        return f;
    }
};

struct Run {
    int status = -1;
    std::vector<double> draws, logdens, stepsize, energy, accept;
    std::vector<int> depth, nleapfrog, divergent;
    explicit Run(index_t d, index_t n)
        : draws(d * n),
          logdens(n),
          stepsize(n),
          energy(n),
          accept(n),
          depth(n),
          nleapfrog(n),
          divergent(n) {}
    qv::NutsOutput out(index_t d, index_t from) {
        qv::NutsOutput o;
        o.draws = draws.data() + d * from;
        o.logdens = logdens.data() + from;
        o.stepsize = stepsize.data() + from;
        o.energy = energy.data() + from;
        o.accept = accept.data() + from;
        o.depth = depth.data() + from;
        o.nleapfrog = nleapfrog.data() + from;
        o.divergent = divergent.data() + from;
        return o;
    }
};

template <class T>
bool same(const std::vector<T> &a, const std::vector<T> &b, index_t n) {
    return n == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n) * sizeof(T)) == 0;
}

bool defined_status(int s) { return s >= qv::kNutsOk && s <= qv::kNutsBadState; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    FuzzTarget target;
    target.d = in.integer(1, 6);
    const index_t d = target.d;
    for (index_t i = 0; i < d; ++i) {
        target.a[i] = in.flag() ? in.value() : in.moderate(0.01, 100.0);
        target.m[i] = in.tame();
    }
    target.c = in.flag() ? in.tame() : 0.0;
    target.bounded = in.flag();
    target.lower = in.tame();

    qv::NutsSettings set;
    set.metric = in.flag() ? qv::NutsMetric::dense : qv::NutsMetric::diag;
    set.warmup = in.integer(-1, 60);
    set.max_depth = in.integer(0, 6);
    set.target_accept = in.flag() ? in.value(0.0, 1.0) : 0.8;
    set.init_stepsize = in.flag() ? in.value(0.0, 4.0) : 1.0;
    set.max_energy_error = in.flag() ? in.value(0.0, 2000.0) : 1000.0;
    set.init_buffer = in.integer(0, 20);
    set.term_buffer = in.integer(0, 20);
    set.base_window = in.integer(0, 20);
    set.adapt_stepsize = in.flag();
    set.adapt_metric = in.flag();
    std::vector<double> x0(d);
    for (index_t i = 0; i < d; ++i) x0[i] = in.tame(-3.0, 3.0);
    const index_t msize = set.metric == qv::NutsMetric::dense ? d * d : d;
    std::vector<double> minv(msize);
    const bool given = in.flag();
    for (index_t e = 0; e < msize; ++e) {
        const bool diagonal = set.metric == qv::NutsMetric::diag || e % d == e / d;
        minv[e] = diagonal ? in.moderate(0.05, 20.0) : in.moderate(-0.02, 0.02);
        if (in.integer(0, 15) == 0) minv[e] = in.value();
    }
    const index_t total = in.integer(0, 40);
    const index_t first = in.integer(0, static_cast<int>(total));
    const unsigned seed1 = in.raw().ConsumeIntegral<std::uint16_t>();

    qv::NutsState state;
    state.iteration = 12345;
    const int init = qv::nuts_init(target, set, x0.data(), given ? minv.data() : nullptr, &state);
    QVF_CHECK(init == qv::kNutsOk || init == qv::kNutsBadSettings || init == qv::kNutsBadStart ||
              init == qv::kNutsBadMetric);
    if (init != qv::kNutsOk) {
        QVF_CHECK(state.iteration == 12345);
    } else {
        const qv::NutsState start = state;
        // One call.
        set_seed(seed1 + 1u, 77u);
        qv::unif_reset();
        Run one(d, total);
        index_t done_one = 0;
        {
            qv::NutsState s = start;
            qv::NutsSampler nuts(target, s);
            QVF_CHECK(nuts.valid());
            one.status = nuts.run(total, one.out(d, 0), &done_one);
        }
        QVF_CHECK(defined_status(one.status));
        QVF_CHECK(done_one == total || one.status != qv::kNutsOk);
        for (index_t t = 0; t < done_one; ++t) {
            QVF_CHECK(one.depth[t] >= 0 && one.depth[t] <= set.max_depth);
            QVF_CHECK(one.nleapfrog[t] >= 0 && one.nleapfrog[t] <= (2 << one.depth[t]) - 1);
            QVF_CHECK(one.divergent[t] == 0 || one.divergent[t] == 1);
            QVF_CHECK(one.accept[t] >= 0.0 && one.accept[t] <= 1.0);
            QVF_CHECK(std::isfinite(one.logdens[t]));
        }
        // Two calls, the state packed and unpacked between them.
        set_seed(seed1 + 1u, 77u);
        qv::unif_reset();
        Run two(d, total);
        index_t done_a = 0, done_b = 0;
        qv::NutsState s = start;
        {
            qv::NutsSampler nuts(target, s);
            two.status = nuts.run(first, two.out(d, 0), &done_a);
        }
        if (two.status == qv::kNutsOk) {
            std::vector<double> packed(qv::NutsState::packed_size(d, set.metric));
            s.pack(packed.data());
            qv::NutsState back;
            QVF_CHECK(back.unpack(packed.data(), static_cast<index_t>(packed.size())) ==
                      qv::kNutsOk);
            std::vector<double> again(packed.size());
            back.pack(again.data());
            QVF_CHECK(same(packed, again, static_cast<index_t>(packed.size())));
            qv::NutsSampler nuts(target, back);
            QVF_CHECK(nuts.valid());
            two.status = nuts.run(total - first, two.out(d, first), &done_b);
        }
        QVF_CHECK(two.status == one.status);
        const index_t n = done_a + done_b;
        QVF_CHECK(n == done_one);
        QVF_CHECK(same(one.draws, two.draws, n * d));
        QVF_CHECK(same(one.logdens, two.logdens, n));
        QVF_CHECK(same(one.stepsize, two.stepsize, n));
        QVF_CHECK(same(one.energy, two.energy, n));
        QVF_CHECK(same(one.accept, two.accept, n));
        QVF_CHECK(same(one.depth, two.depth, n));
        QVF_CHECK(same(one.nleapfrog, two.nleapfrog, n));
        QVF_CHECK(same(one.divergent, two.divergent, n));
    }

    // Fuzzed doubles as a packed state.
    const index_t plen = qv::NutsState::packed_size(d, set.metric);
    std::vector<double> raw(plen);
    if (init == qv::kNutsOk) state.pack(raw.data());
    const int nchange = in.integer(0, 6);
    for (int k = 0; k < nchange; ++k) raw[in.integer(0, static_cast<int>(plen - 1))] = in.value();
    qv::NutsState loaded;
    const int st = loaded.unpack(raw.data(), plen - (in.flag() ? 0 : in.integer(0, 2)));
    QVF_CHECK(st == qv::kNutsOk || st == qv::kNutsBadState);
    if (st == qv::kNutsOk && loaded.settings.max_depth <= 6) {
        FuzzTarget other = target;
        other.d = loaded.dim <= 6 ? loaded.dim : 1;
        qv::NutsSampler nuts(other, loaded);
        if (nuts.valid()) {
            qv::NutsOutput none;
            QVF_CHECK(defined_status(nuts.run(2, none)));
        }
    }
    return 0;
}
