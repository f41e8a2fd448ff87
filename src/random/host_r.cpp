// Host back end: R's own generator and distribution functions.  (Not yet implemented.)
#include "random/host.h"
