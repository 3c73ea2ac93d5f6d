#include "winapi/windows.h"

#include "winapi/testing/test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(DebugOutput, GoesToStandardErrorOnlyWhenAskedFor) {
    {
        test_support::ScopedEnv off("KTW_DEBUG_OUTPUT", std::nullopt);
        testing::internal::CaptureStderr();
        OutputDebugStringA("[GDICANVAS][draw][12]hidden\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    test_support::ScopedEnv on("KTW_DEBUG_OUTPUT", std::string("1"));
    testing::internal::CaptureStderr();
    OutputDebugStringA("[GDICANVAS][draw][12]shown\n");
    OutputDebugStringA("\xD6\xD0\n");  // ANSI text arrives as UTF-8
    OutputDebugStringW(u"wide 中\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("");
    // Each output is a line of its own, as a debugger shows it, also when it carries no line end.
    OutputDebugStringA("[GDICANVAS][handle_message][165]handlemessage type 102");
    OutputDebugStringW(u"[GDICANVAS][draw][12]next");
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[GDICANVAS][draw][12]shown\n中\nwide 中\n[GDICANVAS][handle_message][165]handlemessage type 102\n"
        "[GDICANVAS][draw][12]next\n");
}

// Under no tracer: no debugger, and a break asked for does not end the process. Under a tracer (a child
// traced by its parent): a debugger, and the break stops the child with SIGTRAP for the tracer.
TEST(DebugOutput, DebuggerPresentOnlyUnderATracer) {
    EXPECT_FALSE(IsDebuggerPresent());
    DebugBreak();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        raise(SIGSTOP);
        if (!IsDebuggerPresent()) {
            _exit(1);
        }
        DebugBreak();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(SIGSTOP, WSTOPSIG(status));
    ASSERT_EQ(0, ptrace(PTRACE_CONT, child, nullptr, nullptr));
    ASSERT_EQ(child, waitpid(child, &status, 0));
    bool trapped = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
    if (WIFSTOPPED(status)) {
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(trapped) << "the break did not stop the traced child";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
