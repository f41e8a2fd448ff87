// Progress report.  (Not yet implemented.)
#include "sampler/progress.h"

namespace qv {
void progress_report(int) {}
void progress_flush() {}
void progress_binary_mode() {}
}  // namespace qv
