// The crash filter's record: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) logs a line and writes
// "ktwsession_<pid>.dmp" in the temporary folder (%temp%): the signal, the faulting address, the faulting
// thread's stack and the loaded modules, as text. The system's own handling follows, under the user's own
// core-file limit, which is left as it was.
#pragma once

#include <string>

// Installs the handler; log_file receives the crash line.
void install_crash_record(const std::string& log_file);

// Where the record goes for this process ("" when the temporary folder cannot be named).
std::string crash_record_path();
