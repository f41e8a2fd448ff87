// A fuzzed model for the targets of the library's own model routines
// (pointwise_, loomodel_, laplacecond_): sizes, data, designs, penalties and
// the density floor, drawn from the bytes as fuzz_common.h describes, and
// packed into the model's table (QV_MODEL_ARGS: msizes, mreals, obsint,
// obsreal, the designs), each array a heap block of exactly its documented
// extent.  The sizes are small
// (at most 12 observations, 6 baseline coefficients, 6 bins) so that one
// case runs in well under a millisecond; the data are sometimes outside the
// model's domain (an event code other than 0/1, a bin index outside 1..nbins,
// a width or floor that is not positive and finite, negative counts, an
// entry bin outside 0..binidx, a background hazard that is negative or not
// finite, a weight that is not positive and finite), which the routines
// must refuse.  The rows' extensions (late entry, a background hazard,
// weights) are drawn where the target asks for them (model()'s rows).
#ifndef QUORVANE_FUZZ_MODEL_H
#define QUORVANE_FUZZ_MODEL_H

#include "fuzz_common.h"
#include "model/logpost.h"
#include "model/modelargs.h"
#include "quorvane.h"

namespace qvfuzz {

struct Model {
    int nobs, nphi, nphipen, nbins, nbeta, ngamma, nacure, nalat, kadd, jcure, jlat;
    double width, sdprior, densfloor;
    // not read by the routines fuzzed here: every baseline coefficient free,
    // the penalty parameters' prior 0
    int nphifree = 0;
    double nu = 0.0, adelta = 0.0, bdelta = 0.0;
    // no offsets: the targets compare with logpostfloor_, which has none (the
    // offsets' columns of obsreal are left at 0 and not read)
    int hasoffcure = 0, hasofflat = 0;
    // the rows' extensions: each column read where its flag is 1
    int hasentry = 0, hasbhaz = 0, hasweight = 0;
    Buffer<int> entrybin;
    Buffer<double> bhaz, weight;
    Buffer<int> event, binidx;
    Buffer<double> bobs, bbin, penphi, xcure, zlat, bcure, blat, penadd;
    // the packs of the table, from the fields above (pack())
    Buffer<int> msizes, obsint;
    Buffer<double> mreals, obsreal;

    // The checks the routines make: sizes and bins inside every array, event
    // codes 0/1, width and floor positive and finite.
    bool valid() const {
        if (nobs < 0 || nphi < 0 || nphipen < 0 || nbins < 1 || nbeta < 0 || ngamma < 0 ||
            nacure < 0 || nalat < 0 || kadd < 0 || jcure < 0 || jlat < 0 || nphipen > nphi)
            return false;
        if (static_cast<long long>(jcure) * kadd > nacure ||
            static_cast<long long>(jlat) * kadd > nalat)
            return false;
        if (!(width > 0.0 && std::isfinite(width)) || !(densfloor > 0.0 && std::isfinite(densfloor)))
            return false;
        for (int i = 0; i < nobs; ++i)
            if (binidx[i] < 1 || binidx[i] > nbins || (event[i] != 0 && event[i] != 1))
                return false;
        for (int i = 0; hasentry && i < nobs; ++i)
            if (entrybin[i] < 0 || entrybin[i] > binidx[i]) return false;
        for (int i = 0; hasbhaz && i < nobs; ++i)
            if (!(bhaz[i] >= 0.0 && std::isfinite(bhaz[i]))) return false;
        for (int i = 0; hasweight && i < nobs; ++i)
            if (!(weight[i] > 0.0 && std::isfinite(weight[i]))) return false;
        return true;
    }
    // Whether the model has any of the rows' extensions.
    bool extended() const { return hasentry || hasbhaz || hasweight; }
    // The number of coefficients phi | beta | gamma | acure | alat.
    long long npar() const {
        return static_cast<long long>(nphi) + nbeta + ngamma + nacure + nalat;
    }
};

// The packs of m's table from its fields, each entry from the field of its
// name, and the observations' event codes and bins as the columns of obsint.
inline void pack(Model &m) {
    m.msizes = Buffer<int>(qv::sizepos::count);
    m.mreals = Buffer<double>(qv::realpos::count);
#define QVF_TAKE_SIZE(name) m.msizes[qv::sizepos::name] = m.name;
#define QVF_TAKE_REAL(name) m.mreals[qv::realpos::name] = m.name;
    QV_MODEL_SIZES(QVF_TAKE_SIZE)
    QV_MODEL_REALS(QVF_TAKE_REAL)
#undef QVF_TAKE_SIZE
#undef QVF_TAKE_REAL
    const std::size_t n = extent(m.nobs);
    m.obsint = Buffer<int>(extent(m.nobs, QV_MODEL_NOBSINT));
    for (std::size_t i = 0; i < n; ++i) {
        m.obsint[i + qv::obsintpos::event * n] = m.event[i];
        m.obsint[i + qv::obsintpos::binidx * n] = m.binidx[i];
        if (m.hasentry) m.obsint[i + qv::obsintpos::entrybin * n] = m.entrybin[i];
    }
    m.obsreal = Buffer<double>(extent(m.nobs, QV_MODEL_NOBSREAL));
    for (std::size_t i = 0; i < n; ++i) {
        if (m.hasbhaz) m.obsreal[i + qv::obsrealpos::bhaz * n] = m.bhaz[i];
        if (m.hasweight) m.obsreal[i + qv::obsrealpos::weight * n] = m.weight[i];
    }
}

// The rows' extensions of m, each column drawn or absent: entry bins (0 or
// within 1..binidx, now and then outside), background hazards (0, moderate,
// now and then any double) and weights (1, integers, fractions, now and
// then any double).
inline void draw_rows(Input &in, Model &m) {
    const std::size_t n = extent(m.nobs);
    m.hasentry = in.flag();
    m.hasbhaz = in.flag();
    m.hasweight = in.flag();
    m.entrybin = Buffer<int>(m.hasentry ? n : 0);
    for (std::size_t i = 0; i < m.entrybin.size(); ++i) {
        const int c = in.integer(0, 31), b = m.binidx[i];
        const int inside = c >= 12 && c < 30 && b >= 1 ? in.integer(1, b) : 0;
        m.entrybin[i] = c < 12 ? 0 : c < 30 ? inside : c == 30 ? -1 : b + 1;
    }
    m.bhaz = Buffer<double>(m.hasbhaz ? n : 0);
    for (std::size_t i = 0; i < m.bhaz.size(); ++i) {
        const int c = in.integer(0, 15);
        m.bhaz[i] = c < 4 ? 0.0 : c < 15 ? in.moderate(0.0, 3.0) : in.value();
    }
    m.weight = Buffer<double>(m.hasweight ? n : 0);
    for (std::size_t i = 0; i < m.weight.size(); ++i) {
        const int c = in.integer(0, 15);
        m.weight[i] = c < 5 ? 1.0 : c < 10 ? static_cast<double>(in.integer(1, 5))
                                  : c < 15 ? in.moderate(0.05, 4.0) : in.value();
    }
}

// wild: awkward values in the designs as well; penalties: the penalty part
// (nphipen, kadd, jcure, jlat, penphi, penadd, sdprior) is drawn, else it is
// empty (the likelihood alone); rows: the rows' extensions are drawn
// (draw_rows()), else the model has none.
inline Model model(Input &in, bool wild, bool penalties, bool rows = false) {
    Model m;
    m.nobs = in.size(-1, 12);
    m.nphi = in.size(-1, 6);
    m.nphifree = m.nphi;
    m.nbins = in.size(-1, 6);
    m.nbeta = in.size(-1, 3);
    m.ngamma = in.size(-1, 3);
    m.nphipen = m.kadd = m.jcure = m.jlat = 0;
    if (penalties) {
        m.nphipen = in.flag() ? m.nphi : in.size(-1, 7);
        m.kadd = in.size(-1, 4);
        m.jcure = in.size(-1, 2);
        m.jlat = in.size(-1, 2);
    }
    const auto terms = [&](int j) {
        const long long need = static_cast<long long>(j > 0 ? j : 0) * (m.kadd > 0 ? m.kadd : 0);
        return in.flag() ? static_cast<int>(need) : in.size(-1, 6);
    };
    m.nacure = terms(m.jcure);
    m.nalat = terms(m.jlat);
    m.event = Buffer<int>(extent(m.nobs));
    for (std::size_t i = 0; i < m.event.size(); ++i) {
        const int c = in.integer(0, 63);
        m.event[i] = c < 31 ? 0 : c < 62 ? 1 : c == 62 ? 2 : -1;
    }
    m.binidx = Buffer<int>(extent(m.nobs));
    for (std::size_t i = 0; i < m.binidx.size(); ++i) {
        const int c = in.integer(0, 63);
        m.binidx[i] = c < 62 ? (m.nbins >= 1 ? in.integer(1, m.nbins) : 1) : c == 62 ? 0 : m.nbins + 1;
    }
    m.width = in.integer(0, 15) == 15 ? in.value() : in.moderate(0.05, 1.0);
    m.densfloor = in.integer(0, 15) == 15 ? in.value() : in.flag() ? 1.0000000116860974e-07
                                                                    : 2.2250738585072014e-308;
    m.sdprior = in.flag() ? in.moderate(0.5, 10.0) : in.value();
    const long long n = m.nobs;
    m.bobs = in.doubles(extent(n, m.nphi), wild);
    m.bbin = in.doubles(extent(m.nbins, m.nphi), wild);
    m.xcure = in.doubles(extent(n, m.nbeta), wild);
    m.zlat = in.doubles(extent(n, m.ngamma), wild);
    m.bcure = in.doubles(extent(n, m.nacure), wild);
    m.blat = in.doubles(extent(n, m.nalat), wild);
    m.penphi = in.doubles(extent(m.nphipen, m.nphipen), false);
    m.penadd = in.doubles(extent(m.kadd, m.kadd), false);
    if (rows) draw_rows(in, m);
    pack(m);
    return m;
}

// The model data of m's table as the library's routines unpack it (the
// plain log posterior's, for the targets' references of the extended
// model); the caller has checked m.valid().
#define QVF_MODEL_ENTRY(type, name, kind) m.name.data()
inline qv::ModelData model_data(const Model &m) {
    const struct {
        QV_MODEL_ARGS(QV_DECLARE_ARG, QV_SEMICOLON);
    } table{QV_MODEL_ARGS(QVF_MODEL_ENTRY, QV_COMMA)};
    return qv::model_data(table);
}
#undef QVF_MODEL_ENTRY

// routine(the table of m, rest...): one of the library's own model routines
// called on m, the table's entries in the order of QV_MODEL_ARGS.
#define QVF_MODEL_ENTRY(type, name, kind) m.name.data()
template <class Routine, class... Rest>
void call_model(Routine routine, const Model &m, Rest... rest) {
    routine(QV_MODEL_ARGS(QVF_MODEL_ENTRY, QV_COMMA), rest...);
}
#undef QVF_MODEL_ENTRY

}  // namespace qvfuzz

#endif
