#include "crash/crash.h"

// Filled in with the dump writer; until then the signals keep their default action.
void install_crash_handler() {}
