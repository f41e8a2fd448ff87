// The one unpacker of the model's arguments (QV_MODEL_ARGS of quorvane.h):
// every routine of the library's own that takes the model fills its
// ModelData here.  The positions of the packs' entries follow from the pack
// tables, each entry filling the ModelData field of its name, so a new entry
// is one line of its table and its field.
#ifndef QUORVANE_MODEL_MODELARGS_H
#define QUORVANE_MODEL_MODELARGS_H

#include "model/logpost.h"
#include "model/pointwise.h"
#include "quorvane.h"

// An entry's name, to pass a routine's arguments on by its table.
#define QV_ARG_NAME(type, name, kind) name
// Inside a routine declared by `table`: var, a struct of its arguments as
// members named as they are.
#define QV_ARGS_OF(var, table)                         \
    const struct {                                     \
        table(QV_DECLARE_ARG, QV_SEMICOLON);           \
    } var {                                            \
        table(QV_ARG_NAME, QV_COMMA)                   \
    }

namespace qv {

// The positions of a pack's entries: space::name, and space::count entries.
#define QV_PACK_POSITION(name) name,
#define QV_PACK_POSITIONS(space, table) \
    namespace space {                   \
    enum { table(QV_PACK_POSITION) count }; \
    }
QV_PACK_POSITIONS(sizepos, QV_MODEL_SIZES)
QV_PACK_POSITIONS(realpos, QV_MODEL_REALS)
QV_PACK_POSITIONS(obsintpos, QV_MODEL_OBSINT)
QV_PACK_POSITIONS(obsrealpos, QV_MODEL_OBSREAL)
QV_PACK_POSITIONS(segopt, QV_FPTRCSEG_OPTS)
QV_PACK_POSITIONS(nutsopt, QV_NUTSRUN_OPTS)
QV_PACK_POSITIONS(nutsset, QV_NUTSRUN_SET)

// The model of any struct whose members are named as the entries of
// QV_MODEL_ARGS.  Sizes are not checked here (model_valid() and the
// routines' own checks do that); a negative nobs gives no columns.
template <class A>
ModelData model_data(const A &a) {
    ModelData d;
#define QV_TAKE_SIZE(name) d.name = a.msizes[sizepos::name];
#define QV_TAKE_REAL(name) d.name = a.mreals[realpos::name];
    QV_MODEL_SIZES(QV_TAKE_SIZE)
    QV_MODEL_REALS(QV_TAKE_REAL)
#undef QV_TAKE_SIZE
#undef QV_TAKE_REAL
    const index_t n = d.nobs > 0 ? d.nobs : 0;
#define QV_TAKE_OBSINT(name) d.name = a.obsint + obsintpos::name * n;
#define QV_TAKE_OBSREAL(name) d.name = a.obsreal + obsrealpos::name * n;
    QV_MODEL_OBSINT(QV_TAKE_OBSINT)
    QV_MODEL_OBSREAL(QV_TAKE_OBSREAL)
#undef QV_TAKE_OBSINT
#undef QV_TAKE_OBSREAL
    if (d.hasoffcure == 0) d.offcure = nullptr;
    if (d.hasofflat == 0) d.offlat = nullptr;
    if (d.hasentry == 0) d.entrybin = nullptr;
    if (d.hasbhaz == 0) d.bhaz = nullptr;
    if (d.hasweight == 0) d.weight = nullptr;
#define QV_TAKE_DESIGN(type, name, kind) d.name = a.name;
    QV_MODEL_DESIGNS(QV_TAKE_DESIGN, QV_NOTHING)
#undef QV_TAKE_DESIGN
    (void)n;
    return d;
}

// The likelihood alone of a model: its penalties dropped (nphipen, kadd,
// jcure and jlat 0), as the routines on a fit's draws read it.
inline ModelData likelihood_only(ModelData d) {
    d.nphipen = 0;
    d.kadd = 0;
    d.jcure = 0;
    d.jlat = 0;
    d.penphi = nullptr;
    d.penadd = nullptr;
    return d;
}

// Coefficient draws from any struct whose members are named as the entries
// of QV_DRAWS_ARGS.
template <class A>
CoefDraws coef_draws(const A &a) {
    CoefDraws dr;
    dr.ndraws = *a.ndraws;
    dr.phi = a.phi; dr.beta = a.beta; dr.gamma = a.gamma; dr.acure = a.acure; dr.alat = a.alat;
    return dr;
}

}  // namespace qv

#endif
