#include "common/run_state.h"

/* Zero-initialised, so that the 1 KB table costs nothing in the stub's
 * file; the entry routine marks the archive handle as not open before
 * anything can look at it. */
RunState run_state;
