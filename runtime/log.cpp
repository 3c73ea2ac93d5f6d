/*
 * Writes the program's log lines to an optional file and, for WARN and worse, also to standard
 * error. A per-thread quiet flag lowers INFO and WARN to DEBUG before the shared threshold drops
 * lines. The file pointer is read and replaced only under one lock, so a line never reaches a
 * stream that is being closed.
 */
#include "runtime/log.h"

#include <atomic>
#include <cinttypes>
#include <string>
#include <time.h>

#include "runtime/utils.h"
#include "winapi/windows.h"
#include "runtime/threads.h"

namespace {

const char* const LEVEL_FILE_WORDS[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const char* const LEVEL_STDERR_WORDS[] = {"Debug", "Info", "Warning", "Error", "Fatal error"};
const char* const PROGRAM_TAG = "KTWSession";

// Set before the worker threads start (Application::main), read by every thread.
std::atomic<unsigned> log_threshold{LOG_LEVEL_INFO};

// Guards log_file: a line is never written to a stream that log_close is closing.
// Never destroyed: threads still running at exit may take it.
Mutex& log_file_lock = *new Mutex;
FILE* log_file = nullptr;

thread_local bool thread_quiet = false;

uint64_t process_id() {
    static const uint64_t pid = GetCurrentProcessId();
    return pid;
}

}  // namespace

void write_log(unsigned level, const char* function, unsigned line, const char* format, ...) {
    // This is lowered before the threshold test, so under the default INFO threshold a quiet
    // thread's INFO and WARN lines are dropped, while ERROR and FATAL pass unchanged.
    if (thread_quiet && (level == LOG_LEVEL_INFO || level == LOG_LEVEL_WARN)) {
        level = LOG_LEVEL_DEBUG;
    }
    if (level < log_threshold.load(std::memory_order_relaxed)) {
        return;
    }

    std::string message;
    va_list ap;
    va_start(ap, format);
    format_string_va(message, format, ap);
    va_end(ap);

    // Any level above FATAL is clamped to index 4, so the five-entry word tables are never read
    // past their end. For example, level 9 prints "FATAL".
    unsigned word = level < LOG_LEVEL_FATAL ? level : LOG_LEVEL_FATAL;
    std::string name = qualified_function_name(function);
    {
        Lock guard(log_file_lock);
        if (log_file) {
            uint64_t pid = process_id();
            uint64_t tid = GetCurrentThreadId();
            time_t now = time(nullptr);
            struct tm local;
            // If localtime_r fails, the line starts with the raw seconds since the epoch instead
            // of a date.
            if (localtime_r(&now, &local)) {
                fprintf(log_file,
                        "%d-%02d-%02d %02d:%02d:%02d [%5" PRIu64 ":%5" PRIu64
                        "] [%-5s] [VDI]%s: %s {%s:%u}\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, pid, tid, LEVEL_FILE_WORDS[word], PROGRAM_TAG, message.c_str(),
                        name.c_str(), line);
            } else {
                fprintf(log_file, "%" PRId64 " [%5" PRIu64 ":%5" PRIu64 "] [%-5s] [VDI]%s: %s {%s:%u}\n",
                        static_cast<int64_t>(now), pid, tid, LEVEL_FILE_WORDS[word], PROGRAM_TAG,
                        message.c_str(), name.c_str(), line);
            }
            // Each line is flushed at once, so the file holds every line written so far.
            fflush(log_file);
        }
    }
    if (level >= LOG_LEVEL_WARN) {
        fprintf(stderr, "%s: %s\n", LEVEL_STDERR_WORDS[word], message.c_str());
    }
}

bool log_set_thread_quiet(bool quiet) {
    const bool was = thread_quiet;
    thread_quiet = quiet;
    return was;
}

void log_set_threshold(unsigned level) {
    log_threshold.store(level, std::memory_order_relaxed);
}

void log_set_file(FILE* file) {
    Lock guard(log_file_lock);
    // Passing the current file again keeps it open. A different file closes the old one, and
    // nullptr closes it and forgets it.
    if (log_file && log_file != file) {
        fclose(log_file);
    }
    log_file = file;
}

bool log_file_is_open() {
    Lock guard(log_file_lock);
    return log_file != nullptr;
}

void log_close() {
    log_set_file(nullptr);
}
