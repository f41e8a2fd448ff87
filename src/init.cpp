// The export table of the shared library and its load-time set-up.
//
// Every exported routine is registered as a .C() entry with its argument
// count.  Dynamic symbol lookup is switched off, so only these routines are
// reachable from R; they stay reachable by their plain names
// (.C("fptrc_", ...)), and the shared object keeps them visible for dlsym().
#include <R_ext/Rdynload.h>

#include "quorvane.h"

#include "random/uniform.h"
#include "sampler/progress.h"

#define QV_CDEF(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n, nullptr}
// The argument count of a table: one for each entry.
#define QV_COUNT_ARG(type, name, kind) +1
#define QV_NARGS(table) (0 table(QV_COUNT_ARG, QV_NOTHING))

static_assert(QV_NARGS(QV_FPTRC_ARGS) == 57, "fptrc_ takes 57 arguments");
static_assert(QV_NARGS(QV_LOGPOST_ARGS) == 31, "logpost_ takes 31 arguments");
static_assert(QV_NARGS(QV_FPTRCSEG_ARGS) <= 65, ".C() passes at most 65 arguments");
static_assert(QV_NARGS(QV_NUTSRUN_ARGS) <= 65, ".C() passes at most 65 arguments");
static_assert(QV_NARGS(QV_LAPLACECOND_ARGS) <= 65, ".C() passes at most 65 arguments");
static_assert(QV_NARGS(QV_LOOMODEL_ARGS) <= 65, ".C() passes at most 65 arguments");
static_assert(QV_NARGS(QV_PREDICTDRAWS_ARGS) <= 65, ".C() passes at most 65 arguments");

static const R_CMethodDef kCMethods[] = {
    QV_CDEF(fptrc_, QV_NARGS(QV_FPTRC_ARGS)),
    QV_CDEF(fptrcplain_, QV_NARGS(QV_FPTRC_ARGS)),
    QV_CDEF(fptrcseg_, QV_NARGS(QV_FPTRCSEG_ARGS)),
    QV_CDEF(nutsrun_, QV_NARGS(QV_NUTSRUN_ARGS)),
    QV_CDEF(nutsstate_, 5),
    QV_CDEF(samplerargs_, 3),
    QV_CDEF(samplerstate_, 8),
    QV_CDEF(mhstep_, 11),
    QV_CDEF(logpost_, QV_NARGS(QV_LOGPOST_ARGS)),
    QV_CDEF(logpostout_, QV_NARGS(QV_LOGPOST_ARGS) + 1),
    QV_CDEF(logpostfloor_, QV_NARGS(QV_LOGPOST_ARGS) + 2),
    QV_CDEF(logpostgrad_, QV_NARGS(QV_LOGPOSTGRAD_ARGS)),
    QV_CDEF(laplacecond_, QV_NARGS(QV_LAPLACECOND_ARGS)),
    QV_CDEF(laplacedraws_, 8),
    QV_CDEF(pointwise_, QV_NARGS(QV_POINTWISE_ARGS)),
    QV_CDEF(predictdraws_, QV_NARGS(QV_PREDICTDRAWS_ARGS)),
    QV_CDEF(modelconst_, 3),
    QV_CDEF(tauprior_, 8),
    QV_CDEF(psisloo_, 10),
    QV_CDEF(loosummary_, 6),
    QV_CDEF(loomodel_, QV_NARGS(QV_LOOMODEL_ARGS)),
    QV_CDEF(cubicbsplines_, 6),
    QV_CDEF(penmat_, 4),
    QV_CDEF(coefbin_, 2),
    QV_CDEF(cholesky_, 3),
    QV_CDEF(inverse_, 4),
    QV_CDEF(rndstart_, 0),
    QV_CDEF(rndend_, 0),
    QV_CDEF(normrnd_, 0),
    QV_CDEF(poisrnd_, 2),
    QV_CDEF(betarnd_, 3),
    QV_CDEF(gammarnd_, 3),
    QV_CDEF(normcdf_, 4),
    QV_CDEF(gammadens_, 5),
    QV_CDEF(gammacdf_, 6),
    QV_CDEF(gammaquant_, 6),
    QV_CDEF(rnorm_, 2),
    QV_CDEF(rgamma_, 4),
    QV_CDEF(unifseed_, 2),
    QV_CDEF(unifstate_, 1),
    {nullptr, nullptr, 0, nullptr}};

extern "C" {

QV_EXPORT void R_init_Quorvane(DllInfo *dll) {
    R_registerRoutines(dll, kCMethods, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    qv::unif_reset();
    qv::progress_binary_mode();
}

QV_EXPORT void R_unload_Quorvane(DllInfo *) { qv::progress_flush(); }

}  // extern "C"
