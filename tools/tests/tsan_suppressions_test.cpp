// ThreadSanitizer's suppressions (tools/tsan.supp) hide nothing of our own: a suppression matches a report by
// any frame of its stacks, so a pattern for a library call that runs our handlers would hide every misuse of
// our locks inside them. Built and run in the ThreadSanitizer build only.
#include "winapi/testing/sanitizers.h"

#ifdef KTW_UNDER_THREAD_SANITIZER

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "peer_process.h"

namespace {

struct ProbeRun {
    int exit_code = -1;
    std::string error;
};

// The stand-in program (a misuse of our lock in a handler that a stand-in for XPending calls) run with the
// suppressions file.
ProbeRun run_probe(const std::string& suppressions) {
    ProbeRun run;
    char output[] = "/tmp/ktw_tsan_probe_XXXXXX";
    const int out = mkstemp(output);
    if (out < 0) {
        return run;
    }
    peer_process::Options options;
    options.environment.emplace_back("TSAN_OPTIONS", "suppressions=" + suppressions);
    options.output = out;
    options.error = out;
    const pid_t child =
        peer_process::start({std::string(KTW_TEST_BINARY_DIR) + "/lock_misuse_in_a_handler"}, options);
    close(out);
    int status = 0;
    if (child > 0 && peer_process::wait_ended(child, 60000, &status) && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (child > 0) {
        peer_process::stop(child, 0);
    }
    std::ifstream in(output);
    run.error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(output);
    return run;
}

TEST(ThreadSanitizerSuppressions, HideNoMisuseOfOurLocksInAHandlerALibraryCallRuns) {
    const ProbeRun ours = run_probe(std::string(KTW_TEST_SOURCE_DIR) + "/../tsan.supp");
    EXPECT_EQ(66, ours.exit_code) << ours.error;
    EXPECT_NE(std::string::npos, ours.error.find("unlock of an unlocked mutex")) << ours.error;

    // The probe is one such a suppression would hide: a pattern naming the library call hides it.
    char hiding[] = "/tmp/ktw_tsan_supp_XXXXXX";
    const int file = mkstemp(hiding);
    ASSERT_LE(0, file);
    const std::string pattern = "mutex:^XPending$\n";
    ASSERT_EQ(ssize_t(pattern.size()), write(file, pattern.data(), pattern.size()));
    close(file);
    const ProbeRun hidden = run_probe(hiding);
    unlink(hiding);
    EXPECT_EQ(0, hidden.exit_code) << hidden.error;
}

}  // namespace

#endif
