// The replacement deletes of this test binary (see tests/support/free_watch.h).
#define MORVAT_FREE_WATCH_DEFINE
#include "tests/support/free_watch.h"
