// Host back end: Debian's standalone libRmath.  (Not yet implemented.)
#include "random/host.h"
