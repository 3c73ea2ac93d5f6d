#include "program/crash_record.h"

#include "winapi/windows.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// Everything the handler needs is prepared at install time: inside a fatal signal only calls that are safe
// there (open, read, write, close, getpid, backtrace once loaded) may run.
char log_path[4096];
char record_path[4096];
bool have_record_path = false;
const char CRASH_LINE[] = "my_exception_filter: ktwsession crash, so make dump file...\n";
const char NO_TEMP_LINE[] = "my_exception_filter: Get string temp failed\n";
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The stack each thread's handler runs on, so that a stack overflow still writes its record.
const ULONG CRASH_STACK = 64 * 1024;
// However the record goes, the process ends this long after the first fault.
const unsigned DEADLINE_SECONDS = 1;

// The first fault: the thread writing its record (kernel id, 0 before any), its signal, and the monotonic
// time by which the process ends (nanoseconds, 0 until the writer has set it).
std::atomic<pid_t> writer{0};
std::atomic<int> first_signal{0};
std::atomic<int64_t> deadline{0};

// A bounded line under construction, filled without allocating.
struct Line {
    char text[512];
    size_t length = 0;

    void add(const char* s) {
        while (*s && length < sizeof(text)) {
            text[length++] = *s++;
        }
    }
    void add_unsigned(uint64_t value, unsigned base) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && n < sizeof(digits));
        if (base == 16) {
            add("0x");
        }
        while (n && length < sizeof(text)) {
            text[length++] = digits[--n];
        }
    }
    void add_signed(int64_t value) {
        if (value < 0) {
            add("-");
            add_unsigned(uint64_t(-(value + 1)) + 1, 10);
        } else {
            add_unsigned(uint64_t(value), 10);
        }
    }
    void write_to(int fd) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = write(fd, text + done, length - done);
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        length = 0;
    }
};

void write_text(int fd, const char* text) {
    Line line;
    line.add(text);
    line.write_to(fd);
}

void append_log(const char* text, size_t length) {
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, length);
        (void)ignored;
        close(fd);
    }
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "?";
}

// The executable mappings of /proc/self/maps: the loaded modules with their addresses.
void write_modules(int fd) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        write_text(fd, "(the module list cannot be read)\n");
        return;
    }
    char buffer[4096];
    char line[1024];
    size_t used = 0;
    bool overlong = false;
    for (;;) {
        ssize_t n = read(maps, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c != '\n') {
                if (used < sizeof(line)) {
                    line[used++] = c;
                } else {
                    overlong = true;
                }
                continue;
            }
            // "start-end perms offset dev inode path": executable mappings of a file.
            const char* space = static_cast<const char*>(memchr(line, ' ', used));
            bool executable = space && size_t(space - line) + 4 < used && space[3] == 'x';
            bool named = memchr(line, '/', used) != nullptr;
            if (executable && named && !overlong) {
                line[used < sizeof(line) ? used : sizeof(line) - 1] = '\n';
                ssize_t ignored = write(fd, line, used < sizeof(line) ? used + 1 : used);
                (void)ignored;
            }
            used = 0;
            overlong = false;
        }
    }
    close(maps);
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void unblock(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) {
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the process with the first fault's signal (fallback: the signal at hand), under the system's own
// handling of it and the user's core-file limit.
[[noreturn]] void end_with_first_signal(int fallback) {
    int sig = first_signal.load();
    if (sig == 0) {
        sig = fallback;
    }
    signal(sig, SIG_DFL);
    unblock({sig});
    raise(sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the process
}

// The watchdog: whatever keeps the record from ending (a write that blocks, a handler that hangs), the
// alarm ends the process, on whichever thread takes it.
void watchdog(int sig) {
    end_with_first_signal(sig);
}

void arm_watchdog() {
    deadline = monotonic_ns() + int64_t(DEADLINE_SECONDS) * 1000000000;
    struct sigaction action {};
    action.sa_handler = watchdog;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(DEADLINE_SECONDS);
}

// Another thread faulted while the record is being written: the writer ends the process, or the watchdog
// does; and should neither reach this thread, it ends the process itself at the deadline.
[[noreturn]] void wait_for_the_end(int sig) {
    unblock({SIGALRM});
    const int64_t own_limit = monotonic_ns() + int64_t(DEADLINE_SECONDS) * 1000000000;
    for (;;) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        const int64_t limit = deadline.load();
        if (monotonic_ns() >= (limit ? limit : own_limit)) {
            end_with_first_signal(sig);
        }
    }
}

// A signal another process sent (kill), as opposed to a fault or this process's own raise or abort.
bool sent_from_outside(const siginfo_t* info) {
    return info && info->si_code <= 0 && info->si_pid != getpid();
}

// The stack walk comes last: reading a broken stack is the one step that may fault again, and the process
// then ends with what was written before it.
void write_record(int fd, int sig, const siginfo_t* info, const void* context) {
    Line line;
    line.add("KTWSession crash record\nprocess: ");
    line.add_unsigned(uint64_t(getpid()), 10);
    line.add("\nthread: ");
    line.add_unsigned(uint64_t(syscall(SYS_gettid)), 10);
    line.add("\nsignal: ");
    line.add_unsigned(uint64_t(sig), 10);
    line.add(" (");
    line.add(signal_name(sig));
    line.add(")\ncode: ");
    line.add_signed(info ? info->si_code : 0);
    line.add("\naddress: ");
    line.add_unsigned(uint64_t(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr)), 16);
    line.add("\n");
#if defined(__x86_64__)
    if (context) {
        const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
        line.add("instruction: ");
        line.add_unsigned(uint64_t(m.gregs[REG_RIP]), 16);
        line.add("\nstack pointer: ");
        line.add_unsigned(uint64_t(m.gregs[REG_RSP]), 16);
        line.add("\n");
    }
#elif defined(__aarch64__)
    if (context) {
        const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
        line.add("instruction: ");
        line.add_unsigned(uint64_t(m.pc), 16);
        line.add("\nstack pointer: ");
        line.add_unsigned(uint64_t(m.sp), 16);
        line.add("\n");
    }
#else
    (void)context;
#endif
    line.add("modules:\n");
    line.write_to(fd);
    write_modules(fd);
    write_text(fd, "stack:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
}

void crash_handler(int sig, siginfo_t* info, void* context) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    pid_t earlier = 0;
    if (!writer.compare_exchange_strong(earlier, self)) {
        if (earlier != self) {
            Line line;
            line.add("my_exception_filter: signal ");
            line.add_unsigned(uint64_t(sig), 10);
            line.add(" on thread ");
            line.add_unsigned(uint64_t(self), 10);
            line.add(" while the record is written\n");
            append_log(line.text, line.length);
            wait_for_the_end(sig);
        }
        if (sent_from_outside(info)) {
            return;  // the record goes on
        }
        // A fault inside the handler itself: the record stays as far as it got.
        end_with_first_signal(sig);
    }
    first_signal = sig;
    // Faults inside the handler come back to it, and the watchdog's alarm can reach this thread.
    unblock({SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT});
    arm_watchdog();
    append_log(CRASH_LINE, sizeof(CRASH_LINE) - 1);
    if (!have_record_path) {
        append_log(NO_TEMP_LINE, sizeof(NO_TEMP_LINE) - 1);
    } else {
        int fd = open(record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            Line line;
            line.add("my_exception_filter: Create ");
            line.add(record_path);
            line.add(" failed, err ");
            line.add_signed(errno);
            line.add("\n");
            append_log(line.text, line.length);
        } else {
            write_record(fd, sig, info, context);
            close(fd);
        }
    }
    end_with_first_signal(sig);
}

}  // namespace

std::string crash_record_path() {
    char folder[260] = {};
    DWORD length = ExpandEnvironmentStringsA("%temp%", folder, sizeof(folder));
    if (length == 0 || length > sizeof(folder) || folder[0] == '\0' || std::string(folder) == "%temp%") {
        return "";
    }
    std::string path = std::string(folder) + "/ktwsession_" + std::to_string(getpid()) + ".dmp";
    return path.size() < sizeof(record_path) ? path : "";
}

void install_crash_record(const std::string& log_file) {
    strncpy(log_path, log_file.c_str(), sizeof(log_path) - 1);
    std::string path = crash_record_path();
    have_record_path = !path.empty();
    strncpy(record_path, path.c_str(), sizeof(record_path) - 1);
    // The unwinder is loaded now: its first use may allocate, which a signal handler must not.
    void* frames[2];
    backtrace(frames, 2);

    ULONG guarantee = CRASH_STACK;
    SetThreadStackGuarantee(&guarantee);
    struct sigaction action {};
    action.sa_sigaction = crash_handler;
    // A fault inside the handler enters it again (no signal deferred), and nothing but a fault or the
    // watchdog interrupts the record: a closed standard error's SIGPIPE, say, must not end the process
    // with a signal other than the fault's.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigfillset(&action.sa_mask);
    sigdelset(&action.sa_mask, SIGALRM);
    for (int sig : FATAL_SIGNALS) {
        sigdelset(&action.sa_mask, sig);
    }
    for (int sig : FATAL_SIGNALS) {
        sigaction(sig, &action, nullptr);
    }
}
