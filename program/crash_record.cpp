#include "program/crash_record.h"

#include "winapi/windows.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
// there (open, read, write, close, getpid, backtrace once loaded) may run, and memory is read only where the
// mappings the record lists say it can be.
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

// Writes the whole text, or as much as the descriptor takes until a write fails.
void write_all(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
}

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
        write_all(fd, text, length);
        length = 0;
    }
};

void write_text(int fd, const char* text) {
    Line line;
    line.add(text);
    line.write_to(fd);
}

void write_log_file(const char* text, size_t length) {
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, text, length);
        close(fd);
    }
}

// Standard error, never waited on: a pipe or terminal that nobody reads takes what fits and the rest is
// dropped, so that it cannot hold up the end.
void write_stderr(const char* text, size_t length) {
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) {
        return;
    }
    if (S_ISREG(status.st_mode)) {
        write_all(STDERR_FILENO, text, length);
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = send(STDERR_FILENO, text + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += size_t(n);
        }
        return;
    }
    // A pipe, FIFO or terminal: through an open file description of its own that does not block (the flag set
    // on standard error, or on a copy of it, would be every holder's).
    int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        write_all(fd, text, length);
        close(fd);
    }
}

// The log file, then standard error.
void append_log(const char* text, size_t length) {
    write_log_file(text, length);
    write_stderr(text, length);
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

// ---- The mappings of the process, as /proc/self/maps gives them when the record is written ----
//
// They are what the stack section goes by: it names the module and offset of a code address, reads the
// stack only inside the mapping the stack pointer lies in, and takes for a return address only a value that
// points into a module's code.

struct Mapping {
    uintptr_t start;
    uintptr_t end;
    uint32_t name;  // in names: the file's path, or "[stack]" and the like (0: none)
    bool readable;
    bool writable;
    bool executable;
};

const size_t MAX_MAPPINGS = 8192;
Mapping mappings[MAX_MAPPINGS];
size_t mapping_count = 0;
char names[512 * 1024];
size_t names_used = 1;  // names[0] is the empty name

bool parse_hex(const char*& p, const char* end, uintptr_t* value) {
    uintptr_t number = 0;
    const char* first = p;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            break;
        }
        number = number * 16 + uintptr_t(digit);
    }
    *value = number;
    return p > first;
}

// "start-end perms offset dev inode name", in address order; false when the line is not one.
bool add_mapping(const char* line, size_t length) {
    const char* p = line;
    const char* end = line + length;
    Mapping mapping{};
    if (mapping_count == MAX_MAPPINGS || !parse_hex(p, end, &mapping.start) || p == end || *p++ != '-' ||
        !parse_hex(p, end, &mapping.end) || end - p < 5 || *p++ != ' ') {
        return false;
    }
    mapping.readable = p[0] == 'r';
    mapping.writable = p[1] == 'w';
    mapping.executable = p[2] == 'x';
    p += 4;
    for (int field = 0; field < 4; ++field) {  // the permissions' end, the offset, the device, the inode
        while (p < end && *p != ' ') {
            ++p;
        }
        while (p < end && *p == ' ') {
            ++p;
        }
    }
    const size_t name_length = size_t(end - p);
    if (name_length > 0) {
        const Mapping* previous = mapping_count ? &mappings[mapping_count - 1] : nullptr;
        if (previous && previous->name && strlen(names + previous->name) == name_length &&
            memcmp(names + previous->name, p, name_length) == 0) {
            mapping.name = previous->name;  // the same module's next part
        } else if (names_used + name_length + 1 <= sizeof(names)) {
            mapping.name = uint32_t(names_used);
            memcpy(names + names_used, p, name_length);
            names[names_used + name_length] = '\0';
            names_used += name_length + 1;
        }
    }
    mappings[mapping_count++] = mapping;
    return true;
}

bool is_module(const Mapping& mapping) {
    return mapping.name && names[mapping.name] == '/';
}

const Mapping* mapping_of(uintptr_t address) {
    size_t low = 0;
    size_t high = mapping_count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (address < mappings[middle].start) {
            high = middle;
        } else if (address >= mappings[middle].end) {
            low = middle + 1;
        } else {
            return &mappings[middle];
        }
    }
    return nullptr;
}

// The module's code holds the address.
const Mapping* code_of(uintptr_t address) {
    const Mapping* mapping = mapping_of(address);
    return mapping && mapping->executable && is_module(*mapping) ? mapping : nullptr;
}

// Where the module was loaded: the start of its first mapping (its offsets are the ones its file uses).
uintptr_t module_base(const Mapping* mapping) {
    while (mapping > mappings && (mapping - 1)->name == mapping->name &&
           (mapping - 1)->end <= mapping->start) {
        --mapping;
    }
    return mapping->start;
}

// Reads the mappings, and writes the executable ones of files: the loaded modules with their addresses.
void read_mappings(int fd) {
    mapping_count = 0;
    names_used = 1;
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
            if (!overlong && add_mapping(line, used)) {
                const Mapping& mapping = mappings[mapping_count - 1];
                if (mapping.executable && is_module(mapping) && used < sizeof(line)) {
                    line[used] = '\n';
                    write_all(fd, line, used + 1);
                }
            }
            used = 0;
            overlong = false;
        }
    }
    close(maps);
}

// A frame as the stack section gives it: "MODULE(+0xOFFSET) [0xADDRESS]", or "[0xADDRESS]" outside every
// module's code.
void write_frame(int fd, uintptr_t address) {
    Line line;
    if (const Mapping* code = code_of(address)) {
        line.add(names + code->name);
        line.add("(+");
        line.add_unsigned(address - module_base(code), 16);
        line.add(") ");
    }
    line.add("[");
    line.add_unsigned(address, 16);
    line.add("]\n");
    line.write_to(fd);
}

// Whether the instruction right before a code address is a call, as it is before a return address. Only
// bytes of the module's own mapping are read; where they cannot be, it may be.
bool follows_a_call(const Mapping& code, uintptr_t address) {
    if (!code.readable) {
        return true;
    }
#if defined(__x86_64__)
    auto byte = [&](uintptr_t back) {
        return back <= address - code.start ? int(*reinterpret_cast<const uint8_t*>(address - back)) : -1;
    };
    if (byte(5) == 0xe8) {
        return true;  // call rel32
    }
    // call r/m64 (FF /2): its ModRM byte, and a SIB byte and a displacement of 1 or 4 bytes after it.
    for (uintptr_t length : {2, 3, 4, 6, 7}) {
        const int modrm = byte(length - 1);
        if (byte(length) == 0xff && modrm >= 0 && ((modrm >> 3) & 7) == 2) {
            return true;
        }
    }
    return false;
#elif defined(__aarch64__)
    if (address % 4 != 0 || address - code.start < 4) {
        return false;
    }
    const uint32_t instruction = *reinterpret_cast<const uint32_t*>(address - 4);
    return (instruction & 0xfc000000) == 0x94000000 || (instruction & 0xfffffc1f) == 0xd63f0000;  // bl, blr
#else
    (void)address;
    return true;
#endif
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

// The faulting thread's registers where the signal came: its instruction, stack and frame pointers.
struct Registers {
    uintptr_t instruction = 0;
    uintptr_t stack = 0;
    uintptr_t frame = 0;
};

bool registers_of(const void* context, Registers* registers) {
    if (!context) {
        return false;
    }
    const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers->instruction = uintptr_t(m.gregs[REG_RIP]);
    registers->stack = uintptr_t(m.gregs[REG_RSP]);
    registers->frame = uintptr_t(m.gregs[REG_RBP]);
    return true;
#elif defined(__aarch64__)
    registers->instruction = uintptr_t(m.pc);
    registers->stack = uintptr_t(m.sp);
    registers->frame = uintptr_t(m.regs[29]);
    return true;
#else
    (void)m;
    return false;
#endif
}

// The unwinder's walk may still fault (on a stack pointer or a return address that leads nowhere): such a
// fault, on this thread while it walks, comes back here instead of ending the process.
sigjmp_buf walk_fault;
volatile sig_atomic_t walking = 0;
void* unwound[64];

// The unwinder's frames from here on up, through the signal's frame (0 when the walk faulted).
__attribute__((noinline)) int unwind() {
    volatile int count = 0;
    if (sigsetjmp(walk_fault, 1) == 0) {
        walking = 1;
        count = backtrace(unwound, 64);
    }
    walking = 0;
    return count;
}

// A word of the stack, whatever the frame it lies in holds (the address sanitizer's guard zones too).
__attribute__((no_sanitize("address"))) uintptr_t stack_word(uintptr_t at) {
    return *reinterpret_cast<const uintptr_t*>(at);
}

// Candidates for return addresses found on the stack above the stack pointer (stale ones among them), read
// only inside the stack's own mapping.
void scan_stack(int fd, uintptr_t stack_pointer) {
    const size_t MOST_BYTES = 256 * 1024;
    const int MOST_FRAMES = 48;
    Line line;
    const Mapping* stack = mapping_of(stack_pointer);
    const char* name = stack ? names + stack->name : "";
    if (!stack || !stack->readable || !stack->writable || (name[0] && strcmp(name, "[stack]") != 0)) {
        line.add("(the stack pointer lies in no stack: nothing to scan)\n");
        line.write_to(fd);
        return;
    }
    line.add("stack scan from ");
    line.add_unsigned(stack_pointer, 16);
    line.add(", return addresses found on the stack (stale ones among them):\n");
    line.write_to(fd);
    uintptr_t at = (stack_pointer + sizeof(uintptr_t) - 1) & ~uintptr_t(sizeof(uintptr_t) - 1);
    const uintptr_t end = stack->end - at > MOST_BYTES ? at + MOST_BYTES : stack->end;
    int found = 0;
    for (; at + sizeof(uintptr_t) <= end && found < MOST_FRAMES; at += sizeof(uintptr_t)) {
        const uintptr_t value = stack_word(at);
        const Mapping* code = code_of(value);
        if (code && follows_a_call(*code, value)) {
            write_frame(fd, value);
            ++found;
        }
    }
}

// Where the thread was, first from the signal's own context (its instruction, which the walk may not be able
// to leave), then its callers: the unwinder's walk where it gets past that instruction, else a scan of the
// stack.
void write_stack(int fd, const void* context) {
    write_text(fd, "stack:\n");
    Registers registers;
    if (!registers_of(context, &registers)) {
        const int count = unwind();
        for (int i = 0; i < count; ++i) {
            write_frame(fd, uintptr_t(unwound[i]));
        }
        return;
    }
    write_frame(fd, registers.instruction);
    // For an instruction it has no tables for, the unwinder reads the code there (is it a signal
    // trampoline?): one outside every module's code is left to the scan.
    if (code_of(registers.instruction)) {
        const int count = unwind();
        int at = 0;
        while (at < count && uintptr_t(unwound[at]) != registers.instruction) {
            ++at;  // the handler's own frames
        }
        if (at + 1 < count) {
            for (++at; at < count; ++at) {
                write_frame(fd, uintptr_t(unwound[at]));
            }
            return;
        }
    }
    scan_stack(fd, registers.stack);
}

// How the signal came: a fault at an address, or sent by a process (kill, raise, abort; this one or
// another), whose id and user the record gives instead.
void add_origin(Line& line, const siginfo_t* info) {
    if (!info) {
        return;
    }
    if (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL) {
        line.add("sender: process ");
        line.add_unsigned(uint64_t(info->si_pid), 10);
        if (info->si_pid == getpid()) {
            line.add(" (this process)");
        }
        line.add(", user ");
        line.add_unsigned(uint64_t(info->si_uid), 10);
        line.add("\n");
    } else if (info->si_code > 0) {
        line.add("address: ");
        line.add_unsigned(uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)), 16);
        line.add("\n");
    }
}

// The stack comes last: it is the one part that reads memory the fault may have broken.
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
    line.add("\n");
    add_origin(line, info);
    Registers registers;
    if (registers_of(context, &registers)) {
        line.add("instruction: ");
        line.add_unsigned(registers.instruction, 16);
        line.add("\nstack pointer: ");
        line.add_unsigned(registers.stack, 16);
        line.add("\nframe pointer: ");
        line.add_unsigned(registers.frame, 16);
        line.add("\n");
    }
    line.add("modules:\n");
    line.write_to(fd);
    read_mappings(fd);
    write_stack(fd, context);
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
        if (walking) {
            walking = 0;
            siglongjmp(walk_fault, 1);  // the walk ends; the record goes on
        }
        // A fault inside the handler itself: the record stays as far as it got.
        end_with_first_signal(sig);
    }
    first_signal = sig;
    // Faults inside the handler come back to it, and the watchdog's alarm can reach this thread.
    unblock({SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT});
    arm_watchdog();
    // The files first; standard error, which may be a pipe that nobody reads, only after them.
    write_log_file(CRASH_LINE, sizeof(CRASH_LINE) - 1);
    Line problem;
    if (!have_record_path) {
        problem.add(NO_TEMP_LINE);
    } else {
        int fd = open(record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            problem.add("my_exception_filter: Create ");
            problem.add(record_path);
            problem.add(" failed, err ");
            problem.add_signed(errno);
            problem.add("\n");
        } else {
            write_record(fd, sig, info, context);
            close(fd);
        }
    }
    if (problem.length) {
        write_log_file(problem.text, problem.length);
    }
    write_stderr(CRASH_LINE, sizeof(CRASH_LINE) - 1);
    write_stderr(problem.text, problem.length);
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
