// Fuzz target: the model's quantities at every draw (predictdraws_).
//
// The bytes choose the quantity (codes outside 1..7 included), the mode (a
// unit's average or its rows as a covariate path, with the pieces' bins),
// a time survived (its bin, or none), the draws
// (runs of equal draws now and then, which the routine computes once), the
// covariate rows and their units, the baseline grid, the times' bins (time
// 0, inside the grid, after its end; out of range now and then), the
// hazard's scale, the width, the level and whether the draws are
// summarised.  Values are moderate, or (wild) awkward anywhere.  The rows
// are the observations of the model's table, whose entries that the
// predictions do not read (obsint, obsreal, bobs, the penalties) are blocks
// of no element.  Checks,
// besides the absence of any sanitizer report:
//  - inconsistent sizes, bins, units, a level outside (0, 1), a width or a
//    hazard scale that is not positive and finite give status 1 with nothing
//    written;
//  - otherwise status 0, and with moderate values every cell of every draw
//    agrees with a plain evaluation written here from the definition (the
//    unit's average over its rows, or its path; divided by the unit's
//    survival at the time survived) to 1e-12 relative;
//  - the summary of a cell is its draws' mean, median and interval: with
//    moderate values (and a finite range) the lower end <= the median <=
//    the upper end and the mean within the draws' range;
//  - no input array is changed.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "model/modelargs.h"
#include "quorvane.h"

namespace {

using qvfuzz::Buffer;
using qvfuzz::extent;

struct Case {
    int what, ndraws, nrows, nunits, nphi, nbeta, ngamma, nacure, nalat, nbins, ntimes;
    int summarise;
    int mode = 0, givenbin = 0;
    Buffer<int> startbin, stopbin;  // the path's pieces
    double width, hscale, level;
    Buffer<int> unit, timebin;
    Buffer<double> phi, beta, gamma, acure, alat, xcure, zlat, bcure, blat, bbin, btime;
};

bool valid(const Case &c) {
    if (c.mode != 0 && c.mode != 1) return false;
    if (c.givenbin < 0 || c.givenbin > c.nbins + 1) return false;
    if (c.mode == 1) {
        if (c.what != 2 && c.what != 7) return false;
        for (int i = 0; i < c.nrows; ++i)
            if (c.stopbin[i] < 1 || c.stopbin[i] > c.nbins + 1 || c.startbin[i] < 0 ||
                c.startbin[i] > c.stopbin[i])
                return false;
    }
    if (c.givenbin > 0 && !(c.what == 2 || (c.mode == 0 && (c.what == 1 || c.what == 3))))
        return false;
    if (c.what < 1 || c.what > 7 || c.ndraws < 1 || c.nrows < 0 || c.nphi < 0 || c.nbeta < 0 ||
        c.ngamma < 0 || c.nacure < 0 || c.nalat < 0 || c.nbins < 1 || c.ntimes < 0 ||
        c.nunits < 0)
        return false;
    for (int t = 0; t < c.ntimes; ++t)
        if (c.timebin[t] < 0 || c.timebin[t] > c.nbins + 1) return false;
    for (int i = 0; i < c.nrows; ++i)
        if (c.unit[i] < 1 || c.unit[i] > c.nunits) return false;
    return c.level > 0.0 && c.level < 1.0 && c.width > 0.0 && std::isfinite(c.width) &&
           c.hscale > 0.0 && std::isfinite(c.hscale);
}

int cells(const Case &c) { return c.what == 1 ? 1 : c.what == 6 ? 2 : c.ntimes; }

// Row r of the column-major matrix A (rows x k) times draw d of X (nd x k).
double dot(const Buffer<double> &A, int rows, int r, const Buffer<double> &X, int nd, int d,
           int k) {
    double s = +0.0;
    for (int j = 0; j < k; ++j)
        s = s + A[static_cast<std::size_t>(r) + static_cast<std::size_t>(j) * rows] *
                    X[static_cast<std::size_t>(d) + static_cast<std::size_t>(j) * nd];
    return s;
}

// Cell cl of row r at draw d, from the definition, of quantity w (what when
// 0) at bin b (the cell's time bin when b < 0).
double plain(const Case &c, int r, int d, int cl, int bin = -1, int w = 0) {
    const int what = w != 0 ? w : c.what;
    const int nd = c.ndraws;
    const double etacure = dot(c.xcure, c.nrows, r, c.beta, nd, d, c.nbeta) +
                           dot(c.bcure, c.nrows, r, c.acure, nd, d, c.nacure);
    const double etalat = dot(c.zlat, c.nrows, r, c.gamma, nd, d, c.ngamma) +
                          dot(c.blat, c.nrows, r, c.alat, nd, d, c.nalat);
    if (what == 6) return cl == 0 ? etacure : etalat;
    const double theta = std::exp(etacure);
    if (what == 1) return std::exp(-theta);
    const int b = bin >= 0 ? bin : c.timebin[cl];
    if (what == 4) {
        if (b > c.nbins) return 0.0;
        return std::exp(etalat) *
               (std::exp(dot(c.btime, c.ntimes, cl, c.phi, nd, d, c.nphi)) * c.hscale);
    }
    double C = 0.0;
    for (int k = 0; k < std::min(b, c.nbins); ++k)
        C = C + std::exp(dot(c.bbin, c.nbins, k, c.phi, nd, d, c.nphi)) * c.width;
    const double H = std::exp(etalat) * C;
    if (what == 7) {
        if (b > c.nbins) return 0.0;
        return theta * std::exp(etalat) *
               (std::exp(dot(c.btime, c.ntimes, cl, c.phi, nd, d, c.nphi)) * c.hscale) *
               std::exp(-H);
    }
    if (what == 5) return H;
    if (what == 3) return std::exp(-H);
    return std::exp(-(theta * (1.0 - std::exp(-H))));
}

// The unit's quantity at draw d, cell cl: the average over its rows (the
// survival, for what 1 given a time survived, in the denominator), or its
// path; divided by its survival at the time survived.
double unit_value(const Case &c, int u, int d, int cl) {
    const auto avg = [&](int bin) {
        double s = 0.0;
        int nr = 0;
        for (int r = 0; r < c.nrows; ++r)
            if (c.unit[r] == u + 1) {
                s += plain(c, r, d, cl, bin);
                ++nr;
            }
        return s / nr;  // a unit without rows: NaN
    };
    // the path's population survival at bin b (Lambda of the pieces)
    const auto path = [&](int b) {
        double lam = 0.0;
        for (int r = 0; r < c.nrows; ++r) {
            if (c.unit[r] != u + 1) continue;
            const int a = c.startbin[r], m = std::min(b, c.stopbin[r]);
            if (m <= a) continue;
            const double theta = std::exp(dot(c.xcure, c.nrows, r, c.beta, c.ndraws, d, c.nbeta) +
                                          dot(c.bcure, c.nrows, r, c.acure, c.ndraws, d, c.nacure));
            lam += theta * ((a > 0 ? plain(c, r, d, cl, a, 3) : 1.0) - plain(c, r, d, cl, m, 3));
        }
        return std::exp(-lam);
    };
    const int g = c.givenbin;
    if (c.mode == 1 && c.what == 7) {
        int on = -1, at = -1;
        const int b = c.timebin[cl];
        for (int r = 0; r < c.nrows; ++r) {
            if (c.unit[r] != u + 1 || b > c.stopbin[r]) continue;
            if (c.startbin[r] < b) on = r;
            if (c.startbin[r] == b) at = r;
        }
        const int r = on >= 0 ? on : at;
        return r >= 0 ? plain(c, r, d, cl) : 0.0;
    }
    if (c.mode == 1) {
        const double v = path(c.timebin[cl]);
        return g == 0 ? v : c.timebin[cl] <= g ? 1.0 : v / path(g);
    }
    const double v = avg(-1);
    if (g == 0) return v;
    if (c.what != 1 && c.timebin[cl] <= g) return 1.0;
    const int w0 = c.what == 1 ? 2 : c.what;
    double s0 = 0.0;
    int nr = 0;
    for (int r = 0; r < c.nrows; ++r)
        if (c.unit[r] == u + 1) {
            s0 += plain(c, r, d, cl, g, w0);
            ++nr;
        }
    return v / (s0 / nr);
}

bool close(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b)) + 1e-300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    qvfuzz::Input in(data, size);
    const bool wild = in.integer(0, 3) == 3;
    Case c;
    c.what = in.integer(0, 15) == 15 ? in.size(-1, 8) : in.integer(1, 7);
    c.ndraws = in.size(-1, 12);
    c.nrows = in.size(-1, 6);
    c.nunits = in.size(-1, 3);
    c.nphi = in.size(-1, 5);
    c.nbeta = in.size(-1, 3);
    c.ngamma = in.size(-1, 3);
    c.nacure = in.size(-1, 3);
    c.nalat = in.size(-1, 3);
    c.nbins = in.size(-1, 6);
    c.ntimes = in.size(-1, 5);
    c.summarise = in.flag() ? 1 : 0;
    c.width = in.integer(0, 15) == 15 ? in.value() : in.moderate(0.05, 1.0);
    c.hscale = in.integer(0, 15) == 15 ? in.value() : in.moderate(0.1, 3.0);
    c.level = in.integer(0, 15) == 15 ? in.value() : in.moderate(0.05, 0.99);
    c.unit = Buffer<int>(extent(c.nrows));
    for (std::size_t i = 0; i < c.unit.size(); ++i)
        c.unit[i] = in.integer(0, 31) == 31 ? in.integer(-1, std::max(c.nunits, 0) + 1)
                                            : (c.nunits >= 1 ? in.integer(1, c.nunits) : 1);
    c.mode = in.integer(0, 31) == 31 ? in.integer(-1, 2) : in.integer(0, 3) == 3 ? 1 : 0;
    c.givenbin = in.integer(0, 3) == 3 ? in.integer(-1, std::max(c.nbins, 0) + 2) : 0;
    c.startbin = Buffer<int>(extent(c.nrows));
    c.stopbin = Buffer<int>(extent(c.nrows));
    for (std::size_t i = 0; i < c.stopbin.size(); ++i) {
        const int top = std::max(c.nbins, 0) + 1;
        c.stopbin[i] = in.integer(0, 31) == 31 ? in.integer(-1, top + 1) : in.integer(1, std::max(top, 1));
        c.startbin[i] = in.integer(0, 31) == 31 ? in.integer(-1, top + 1)
                                                : in.integer(0, std::max(c.stopbin[i], 0));
    }
    c.timebin = Buffer<int>(extent(c.ntimes));
    for (std::size_t t = 0; t < c.timebin.size(); ++t)
        c.timebin[t] = in.integer(0, 31) == 31 ? in.integer(-2, std::max(c.nbins, 0) + 3)
                                               : in.integer(0, std::max(c.nbins, 0) + 1);
    const long long nd = c.ndraws;
    // the draws: a run of equal draws now and then
    const bool runs = in.flag();
    const auto draws = [&](int k) {
        Buffer<double> b(extent(nd, k));
        for (long long j = 0; j < k; ++j)
            for (long long d = 0; d < nd; ++d)
                b[d + j * nd] = runs && d > 0 && (d % 3) != 0 ? b[d - 1 + j * nd]
                                : wild ? in.value() : in.moderate(-1.0, 1.0);
        return b;
    };
    c.phi = draws(c.nphi);
    c.beta = draws(c.nbeta);
    c.gamma = draws(c.ngamma);
    c.acure = draws(c.nacure);
    c.alat = draws(c.nalat);
    const auto design = [&](long long r, int k) {
        Buffer<double> b(extent(r, k));
        for (std::size_t j = 0; j < b.size(); ++j) b[j] = wild ? in.value() : in.moderate(-1.0, 1.0);
        return b;
    };
    c.xcure = design(c.nrows, c.nbeta);
    c.zlat = design(c.nrows, c.ngamma);
    c.bcure = design(c.nrows, c.nacure);
    c.blat = design(c.nrows, c.nalat);
    c.bbin = design(c.nbins, c.nphi);
    c.btime = design(c.ntimes, c.nphi);
    const auto beta0 = qvfuzz::copy_of(c.beta), xcure0 = qvfuzz::copy_of(c.xcure),
               bbin0 = qvfuzz::copy_of(c.bbin);
    const auto unit0 = qvfuzz::copy_of(c.unit), timebin0 = qvfuzz::copy_of(c.timebin);

    const bool ok = valid(c);
    const long long ncell = ok ? static_cast<long long>(c.nunits) * cells(c) : 0;
    // the model's table: the covariate rows as its observations; the packs
    // and designs that the predictions do not read are empty blocks
    Buffer<int> msizes(qv::sizepos::count), obsint(c.mode == 1 ? extent(c.nrows, QV_MODEL_NOBSINT) : 0);
    Buffer<double> mreals(qv::realpos::count), obsreal, bobs, penphi, penadd;
    for (std::size_t k = 0; k < msizes.size(); ++k) msizes[k] = 0;
    for (std::size_t k = 0; k < mreals.size(); ++k) mreals[k] = 0.0;
    msizes[qv::sizepos::nobs] = c.nrows;
    msizes[qv::sizepos::nphi] = c.nphi;
    msizes[qv::sizepos::nbins] = c.nbins;
    msizes[qv::sizepos::nbeta] = c.nbeta;
    msizes[qv::sizepos::ngamma] = c.ngamma;
    msizes[qv::sizepos::nacure] = c.nacure;
    msizes[qv::sizepos::nalat] = c.nalat;
    mreals[qv::realpos::width] = c.width;
    // the path's pieces: the rows' entry and exit bins
    if (c.mode == 1) {
        const std::size_t n = extent(c.nrows);
        msizes[qv::sizepos::hasentry] = 1;
        for (std::size_t i = 0; i < n; ++i) {
            obsint[i + qv::obsintpos::event * n] = 0;
            obsint[i + qv::obsintpos::binidx * n] = c.stopbin[i];
            obsint[i + qv::obsintpos::entrybin * n] = c.startbin[i];
        }
    }
    const auto msizes0 = qvfuzz::copy_of(msizes);
    const auto mreals0 = qvfuzz::copy_of(mreals);
    const auto call = [&](int summarise, Buffer<double> &out) {
        int info = qvfuzz::kIntSentinel;
        predictdraws_(&c.what, msizes.data(), mreals.data(), obsint.data(), obsreal.data(),
                      bobs.data(), c.bbin.data(), c.xcure.data(), c.zlat.data(), c.bcure.data(),
                      c.blat.data(), penphi.data(), penadd.data(), &c.ndraws, c.phi.data(),
                      c.beta.data(), c.gamma.data(), c.acure.data(), c.alat.data(), &c.nunits,
                      c.unit.data(), &c.ntimes, c.timebin.data(), c.btime.data(), &c.hscale,
                      &c.mode, &c.givenbin, &summarise, &c.level, out.data(), &info);
        return info;
    };
    Buffer<double> out(ok ? extent(ncell, c.summarise ? 4 : nd) : 0);
    qvfuzz::fill_sentinel(out);
    const int info = call(c.summarise, out);
    QVF_CHECK(qvfuzz::same_block(c.beta, beta0) && qvfuzz::same_block(c.xcure, xcure0));
    QVF_CHECK(qvfuzz::same_block(c.bbin, bbin0) && qvfuzz::same_block(c.unit, unit0));
    QVF_CHECK(qvfuzz::same_block(c.timebin, timebin0));
    QVF_CHECK(qvfuzz::same_block(msizes, msizes0) && qvfuzz::same_block(mreals, mreals0));
    if (!ok) {
        QVF_CHECK(info == 1);
        return 0;
    }
    QVF_CHECK(info == 0);
    for (std::size_t j = 0; j < out.size(); ++j)
        QVF_CHECK(!qvfuzz::same_bits(out[j], qvfuzz::sentinel()));
    if (wild) return 0;
    const int nc = cells(c);
    Buffer<double> dr(extent(ncell, nd));
    if (c.summarise) {
        QVF_CHECK(call(0, dr) == 0);
    } else {
        dr = qvfuzz::copy_of(out);
    }
    for (int u = 0; u < c.nunits; ++u)
        for (int cl = 0; cl < nc; ++cl) {
            const long long col = static_cast<long long>(u) * nc + cl;
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            bool nan = false;
            for (long long d = 0; d < nd; ++d) {
                const double ref = unit_value(c, u, static_cast<int>(d), cl);
                const double got = dr[d + col * nd];
                QVF_CHECK(close(got, ref));
                nan = nan || std::isnan(got);
                lo = std::min(lo, got);
                hi = std::max(hi, got);
            }
            if (c.summarise && !nan && std::isfinite(lo) && std::isfinite(hi)) {
                const double mean = out[col], med = out[col + ncell], l = out[col + 2 * ncell],
                             h = out[col + 3 * ncell];
                // (R's interpolation (1 - h) x_j + h x_j+1 rounds each product:
                // among subnormals that is a unit of the smallest one either way)
                const double tol = 1e-12 * std::max(std::fabs(lo), std::fabs(hi)) + 4 * DBL_TRUE_MIN;
                QVF_CHECK(l <= med + tol && med <= h + tol);
                QVF_CHECK(mean >= lo - tol && mean <= hi + tol);
            }
        }
    return 0;
}
