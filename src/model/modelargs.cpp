// samplerargs_: the names of the entries of every argument table and pack of
// quorvane.h, from which the R side builds its calls and packs by name.
#include <cstring>

#include "model/modelargs.h"
#include "quorvane.h"

namespace {

#define QV_ARG_STRING(type, name, kind) #name,
#define QV_PACK_STRING(name) #name,

// Writes the count names (each, with its terminator, within 16 bytes) when
// they all fit.
void write_names(const char *const *names, int n, int *count, char **out) {
    const int room = *count;
    *count = n;
    if (room < n || out == nullptr) return;
    for (int i = 0; i < n; ++i) std::strcpy(out[i], names[i]);
}

// A table's names with a terminating null (so that an empty pack is an array
// too) and their count.
#define QV_TABLE_NAMES(table) {table(QV_ARG_STRING, QV_NOTHING) nullptr}
#define QV_PACK_NAMES(table) {table(QV_PACK_STRING) nullptr}

const char *const kFptrc[] = QV_TABLE_NAMES(QV_FPTRC_ARGS);
const char *const kFptrcseg[] = QV_TABLE_NAMES(QV_FPTRCSEG_ARGS);
const char *const kNutsrun[] = QV_TABLE_NAMES(QV_NUTSRUN_ARGS);
const char *const kLogpostgrad[] = QV_TABLE_NAMES(QV_LOGPOSTGRAD_ARGS);
const char *const kLaplacecond[] = QV_TABLE_NAMES(QV_LAPLACECOND_ARGS);
const char *const kPointwise[] = QV_TABLE_NAMES(QV_POINTWISE_ARGS);
const char *const kLoomodel[] = QV_TABLE_NAMES(QV_LOOMODEL_ARGS);
const char *const kPredictdraws[] = QV_TABLE_NAMES(QV_PREDICTDRAWS_ARGS);
const char *const kSizes[] = QV_PACK_NAMES(QV_MODEL_SIZES);
const char *const kReals[] = QV_PACK_NAMES(QV_MODEL_REALS);
const char *const kObsint[] = QV_PACK_NAMES(QV_MODEL_OBSINT);
const char *const kObsreal[] = QV_PACK_NAMES(QV_MODEL_OBSREAL);
const char *const kSegopts[] = QV_PACK_NAMES(QV_FPTRCSEG_OPTS);
const char *const kNutsopts[] = QV_PACK_NAMES(QV_NUTSRUN_OPTS);
const char *const kNutsset[] = QV_PACK_NAMES(QV_NUTSRUN_SET);

struct Table {
    const char *name;
    const char *const *names;
    int count;
};
#define QV_TABLE(name, names) {name, names, static_cast<int>(sizeof names / sizeof names[0]) - 1}
const Table kTables[] = {
    QV_TABLE("fptrc_", kFptrc),
    QV_TABLE("fptrcseg_", kFptrcseg),
    QV_TABLE("nutsrun_", kNutsrun),
    QV_TABLE("logpostgrad_", kLogpostgrad),
    QV_TABLE("laplacecond_", kLaplacecond),
    QV_TABLE("pointwise_", kPointwise),
    QV_TABLE("loomodel_", kLoomodel),
    QV_TABLE("predictdraws_", kPredictdraws),
    QV_TABLE("msizes", kSizes),
    QV_TABLE("mreals", kReals),
    QV_TABLE("obsint", kObsint),
    QV_TABLE("obsreal", kObsreal),
    QV_TABLE("fptrcseg_opts", kSegopts),
    QV_TABLE("nutsrun_opts", kNutsopts),
    QV_TABLE("nutsrun_nutsset", kNutsset)};

}  // namespace

extern "C" {

void samplerargs_(const char **table, int *count, char **names) {
    for (const Table &t : kTables)
        if (std::strcmp(t.name, *table) == 0) {
            write_names(t.names, t.count, count, names);
            return;
        }
    *count = 0;
}

}  // extern "C"
