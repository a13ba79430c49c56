// The crash handler: a dump file beside the executable on a fatal signal or an interrupt.
#pragma once

// Installs the handler for every signal of the table, in ascending order.
void install_crash_handler();
