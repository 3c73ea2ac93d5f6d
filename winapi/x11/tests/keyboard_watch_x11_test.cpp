// The keyboard watch's entry. This test program takes it as KTWSession does, first in main, so that its
// windows' grabs are watched (window_x11_test.cpp's keyboard that comes back from a thread that does not
// answer): only the exact words the layer starts the watch with make a process the watch, and a program
// that links the layer is itself whatever its environment holds.
#include "x11/keyboard_watch_main.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (KtwKeyboardWatchMain(argc, argv)) {
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    std::string text() const { return std::to_string(fd); }
};

// Words that are not the watch's leave the program to go on (FALSE, nothing touched); the watch's words
// whose session is not this process's parent make a watch that ends at once (TRUE).
TEST(KeyboardWatchEntry, OnlyTheWatchsOwnWordsMakeTheWatch) {
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
    Descriptor socket(ends[0]), other_end(ends[1]);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    Descriptor stream(ends[0]), stream_end(ends[1]);
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    Descriptor pipe_in(ends[0]), pipe_out(ends[1]);
    const std::string parent = std::to_string(getppid());
    const std::string word = "--ktw-keyboard-watch";
    struct Case {
        std::vector<std::string> words;
        bool watch;
    };
    const std::vector<Case> cases = {
        {{"program"}, false},
        {{"ktw-keyboard-watch", word}, false},
        {{"ktw-keyboard-watch", word, socket.text()}, false},
        {{"ktw-keyboard-watch", word, socket.text(), parent, "more"}, false},
        {{"ktw-keyboard-watch", "--keyboard-watch", socket.text(), parent}, false},
        {{"ktw-keyboard-watch", word, "", parent}, false},
        {{"ktw-keyboard-watch", word, socket.text() + "x", parent}, false},
        {{"ktw-keyboard-watch", word, "+" + socket.text(), parent}, false},
        {{"ktw-keyboard-watch", word, " " + socket.text(), parent}, false},
        {{"ktw-keyboard-watch", word, "0", parent}, false},
        {{"ktw-keyboard-watch", word, "99999999999999999999", parent}, false},
        {{"ktw-keyboard-watch", word, socket.text(), "1"}, false},
        {{"ktw-keyboard-watch", word, socket.text(), parent + "0000000000000"}, false},
        {{"ktw-keyboard-watch", word, pipe_out.text(), parent}, false},
        {{"ktw-keyboard-watch", word, stream.text(), parent}, false},
        {{"ktw-keyboard-watch", word, "1000000", parent}, false},
        {{"ktw-keyboard-watch", word, socket.text(), std::to_string(getpid())}, true},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        std::vector<std::string> words = c.words;
        for (std::string& w : words) {
            argv.push_back(&w[0]);
        }
        argv.push_back(nullptr);
        std::string shown;
        for (const std::string& w : c.words) {
            shown += "'" + w + "' ";
        }
        EXPECT_EQ(c.watch ? TRUE : FALSE, KtwKeyboardWatchMain(int(c.words.size()), argv.data())) << shown;
    }
    EXPECT_NE(-1, fcntl(socket.fd, F_GETFD)) << "the socket was closed";
}

// The program's output and exit status, run with the given words and environment variables added; the exit
// status is -1 when it did not end within 20 s (then it is killed).
int run_self(const std::vector<std::string>& words, const std::vector<std::string>& variables,
             std::string* output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<std::string> environment_text = variables;
    for (char** entry = environ; *entry; ++entry) {
        environment_text.push_back(*entry);
    }
    std::vector<char*> environment;
    for (std::string& entry : environment_text) {
        environment.push_back(&entry[0]);
    }
    environment.push_back(nullptr);
    std::vector<std::string> argument_text = words;
    argument_text.insert(argument_text.begin(), "/proc/self/exe");
    std::vector<char*> arguments;
    for (std::string& word : argument_text) {
        arguments.push_back(&word[0]);
    }
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd ready{out[0], POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, int(left)) <= 0) {
            break;
        }
        const ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        output->append(buffer, size_t(got));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that links the layer, started with KTW_KEYBOARD_WATCH in its environment (a descriptor's number
// or any text), runs as itself: no variable of the environment makes a process the watch.
TEST(KeyboardWatchEntry, AProgramWithTheWatchsFormerVariableRunsAsItself) {
    for (const char* value : {"0", "3", "text"}) {
        SCOPED_TRACE(value);
        std::string output;
        EXPECT_EQ(0, run_self({"--gtest_list_tests", "--gtest_filter=KeyboardWatchEntry.*"},
                              {std::string("KTW_KEYBOARD_WATCH=") + value}, &output));
        EXPECT_NE(std::string::npos, output.find("OnlyTheWatchsOwnWordsMakeTheWatch")) << output;
    }
}

}  // namespace
