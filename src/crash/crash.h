// The crash handler: on a fault, an abort or an interrupt, a report with the
// stack trace goes to dump/core-<executable>-<YYYYmmdd_HHMMSS_mmm> beside the
// executable and the process exits with status 1.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <cstddef>
#include <map>

// The handled signals, by number: SIGINT, SIGILL, SIGABRT, SIGBUS, SIGFPE,
// SIGSEGV, SIGSYS. Never destroyed, like everything a signal may still reach.
extern const std::map<int, const char*>& gsc_mp4Signals;

// Installs the handler for every signal of the table, in ascending order.
void install_crash_handler();

// The handler itself. Returns without a file when the dump directory cannot
// be made or the stack cannot be symbolised; the signal then has its default
// action. Otherwise it ends the process with exit(1).
void pfnExceptionHandler_linux(int sig, siginfo_t* info, void* context);

// The report's pieces, written into caller buffers with no allocation of
// their own (beyond the demangler). Each returns the length written; text
// that does not fit is cut, and out stays NUL-terminated.

// One stack frame line, "[Bt<i>] status(<s>), ..." with its "\n".
std::size_t crash_format_frame(int index, const char* symbol, char* out, std::size_t cap);

// The whole report: usage notes, "Signal (<n>), <description>", one line per
// frame, an empty line.
std::size_t crash_format_report(int sig, const char* description, char* const* symbols, int count, char* out,
                                std::size_t cap);

// The time stamp of a dump file name in local time: YYYYmmdd_HHMMSS_mmm.
std::size_t crash_format_stamp(const timeval& now, char* out, std::size_t cap);
