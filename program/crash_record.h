// The crash filter's record: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on any thread logs a
// line and writes "ktwsession_<pid>.dmp" in the temporary folder (%temp%): the signal, the faulting address
// (or the process that sent it), the thread's registers, the loaded modules and the faulting thread's stack,
// as text; standard error gets the line after that, without ever waiting on it. The process then ends with
// that signal under the system's own handling and the user's own core-file limit, which is left as it was. A
// second fault, on the same thread inside the handler or on another thread, does not hold that up: the
// process ends with the first fault's signal within a second, with as much of the record as was written by
// then. A fault of the stack walk itself only ends the walk.
#pragma once

#include <string>

// Installs the handler; log_file receives the crash line.
void install_crash_record(const std::string& log_file);

// Where the record goes for this process ("" when the temporary folder cannot be named).
std::string crash_record_path();
