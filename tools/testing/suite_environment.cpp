// Linked into every test program: before anything of the program runs, the test process gets folders of its
// own and none of the program's variables from whoever started it. A registry folder, a log level, an X
// display or a plug-in folder set where the suite runs (a person's session, a script that runs the program
// and then the tests) would otherwise reach every test, in process and in every program a test starts:
// sessions would share one registry and write into the caller's, and a test would meet settings it never
// made.
//
// The folder is "ktw-XXXXXX" in the caller's temporary folder (in /tmp when that is not a folder this process
// can write); TMPDIR, HOME and the XDG folders point below it. A test that needs one of the program's
// variables sets it itself, for its session (the fixtures' options) or for its own process.
//
// The folder goes when the test program ends, however it ends. A normal end removes it at once. A program
// ended by a signal runs nothing more: ctest's time-out kills it, and every process below it, with SIGKILL.
// So a process of its own, outside the test program's tree, makes the folder and removes it once the
// program, and the processes it forked without running another program, are gone.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace suite_environment {

namespace {

// The folder made for this process, and the process that made it: a child the tests fork that ends through
// exit() must not remove its parent's folder. Plain data: set before the program's own objects are made.
char made_folder[PATH_MAX];
pid_t maker = 0;

// The process id of the test program that made its folders, for the programs it starts.
const char* const kStartedBy = "KTW_SUITE_PROCESS";

bool writable_folder(const char* path) {
    struct stat st;
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           access(path, W_OK | X_OK) == 0;
}

// Whether the variable is one of the program's own (README's Environment table, the tests' hooks and the
// stand-ins' reports): none of them comes from the caller.
bool programs_variable(const std::string& name) {
    static const char* const names[] = {
        "SPICE_DEBUG_LEVEL", "SPICE_ABORT_LEVEL", "CHECKDIFF", "DIFFBP",
        "ProgramFiles",      "SystemDrive",       "DISPLAY",   "VORANTH_USB_DEBUG"};
    for (const char* known : names) {
        if (name == known) {
            return true;
        }
    }
    // KTWSESSION_LOG_LEVEL, KTW_REGISTRY_DIR, KTW_TEST_*, KTW_WAVE_*_DEVICE and the others; the parser tests'
    // seed folder is the caller's to give.
    return (name.rfind("KTW_", 0) == 0 || name.rfind("KTWSESSION_", 0) == 0) && name != "KTW_PARSER_SEED_DIR";
}

void remove_folder() {
    if (made_folder[0] && getpid() == maker) {
        std::error_code ignored;
        std::filesystem::remove_all(made_folder, ignored);
    }
}

// The watcher: in a session of its own, holding nothing of the test program's but the reading end of the
// hold pipe, it makes the folder, tells its name, and removes it once nobody holds the pipe's writing end.
[[noreturn]] void watch(std::string pattern, int hold, int answer) {
    setsid();
    prctl(PR_SET_NAME, "ktw-folder-watch");
    (void)!chdir("/");  // holds up no folder it was started in
    const bool made = mkdtemp(&pattern[0]) != nullptr;
    const std::string told = made ? pattern : std::string();
    ssize_t written = 0;
    while (written < ssize_t(told.size())) {
        const ssize_t now = write(answer, told.data() + written, told.size() - size_t(written));
        if (now < 0 && errno != EINTR) {
            break;
        }
        written += now > 0 ? now : 0;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int stream = 0; stream < 3; ++stream) {
        dup2(null, stream);
    }
    // The other descriptors, among them the answer's end, which ends the program's read.
    if (hold > 3) {
        close_range(3, unsigned(hold - 1), 0);
    }
    close_range(unsigned(hold + 1), ~0u, 0);
    char byte;
    for (;;) {
        const ssize_t got = read(hold, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    if (made) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
    }
    _exit(0);
}

// Starts the watcher, which makes the folder from the pattern; the folder's name, or an empty one when no
// watcher could be started or it could not make the folder. The program holds the writing end of the hold
// pipe for as long as it lives (closed as it starts another program: the programs the tests start do not
// hold the folder up).
std::string watched_folder(const std::string& pattern) {
    int hold[2];
    int answer[2];
    if (pipe2(hold, O_CLOEXEC) != 0) {
        return std::string();
    }
    if (pipe2(answer, O_CLOEXEC) != 0) {
        close(hold[0]);
        close(hold[1]);
        return std::string();
    }
    const pid_t middle = fork();
    if (middle == 0) {
        // The middle process ends at once: the watcher is nobody's child in the program's tree.
        close(hold[1]);
        close(answer[0]);
        if (fork() == 0) {
            watch(pattern, hold[0], answer[1]);
        }
        _exit(0);
    }
    close(hold[0]);
    close(answer[1]);
    std::string folder;
    if (middle > 0) {
        char buffer[PATH_MAX];
        for (;;) {
            const ssize_t got = read(answer[0], buffer, sizeof(buffer));
            if (got > 0) {
                folder.append(buffer, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(answer[0]);
    if (folder.empty()) {
        close(hold[1]);
    }
    return folder;
}

// Before the program's own initialisation: nothing it runs reads the caller's values.
__attribute__((constructor(101))) void isolate() {
    // A test program a test started again (the window layer's keyboard watch, a test of a second process)
    // runs with what that test gave it.
    const char* started_by = getenv(kStartedBy);
    if (started_by && *started_by && std::to_string(getppid()) == started_by) {
        return;
    }
    std::vector<std::string> cleared;
    for (char** variable = environ; variable && *variable; ++variable) {
        const char* equals = std::strchr(*variable, '=');
        std::string name =
            equals ? std::string(*variable, size_t(equals - *variable)) : std::string(*variable);
        if (programs_variable(name)) {
            cleared.push_back(name);
        }
    }
    for (const std::string& name : cleared) {
        unsetenv(name.c_str());
    }

    const char* caller_temp = getenv("TMPDIR");
    std::string pattern = std::string(writable_folder(caller_temp) ? caller_temp : "/tmp") + "/ktw-XXXXXX";
    if (pattern.size() >= sizeof(made_folder)) {
        return;  // the tests that need a folder fail on their own, with the reason
    }
    // Without a watcher the folder is made here, and goes only at a normal end.
    std::string folder = watched_folder(pattern);
    if (folder.size() != pattern.size()) {
        if (!mkdtemp(&pattern[0])) {
            return;
        }
        folder = pattern;
    }
    pattern = folder;
    std::memcpy(made_folder, pattern.c_str(), pattern.size() + 1);
    maker = getpid();
    std::atexit(remove_folder);
    const std::pair<const char*, const char*> folders[] = {
        {"TMPDIR", "tmp"},
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "run"},
    };
    for (const auto& entry : folders) {
        const std::string path = pattern + "/" + entry.second;
        mkdir(path.c_str(), 0700);
        setenv(entry.first, path.c_str(), 1);
    }
    setenv(kStartedBy, std::to_string(getpid()).c_str(), 1);
}

}  // namespace

}  // namespace suite_environment
