// A private X server for the tests that need a display: Xvfb started on a free display number, DISPLAY set
// for the test program, stopped when the program ends (and killed with it when it is killed). Each test
// program gets its own server, so parallel test programs never share focus, pointer or clipboard. A test that
// needs a server of its own beside that one (to stop it under the program, or to run two displays) starts an
// XvfbProcess.
#pragma once

#include "winapi/testing/layer_access.h"
#include "winapi/testing/peer_programs.h"

#include <string>

#include <sys/types.h>

namespace test_support {

// Starts the server on first use; false when Xvfb cannot be started (xvfb_error() tells why). Call before the
// code under test first opens the display.
bool ensure_xvfb();
// Why the server is not running; empty while it runs.
const std::string& xvfb_error();
// ":N" of the running server, empty before ensure_xvfb succeeded.
const std::string& xvfb_display();

// For a fixture's SetUpTestSuite: starts the server and opens the layer's display on the calling thread
// before anything else asks for it, so that this thread is the layer's GUI thread and the windows the tests
// make are X windows. Nothing when the server cannot be started: the fixture's SetUp then ends each test with
// KTW_REQUIRE_XVFB() or KTW_REQUIRE_LAYER_DISPLAY().
void open_layer_display_first();

// One Xvfb process on a free display number (no TCP listener), stopped by its process id when the object
// goes.
class XvfbProcess {
public:
    XvfbProcess() = default;
    ~XvfbProcess() { stop(); }
    XvfbProcess(const XvfbProcess&) = delete;
    XvfbProcess& operator=(const XvfbProcess&) = delete;

    // Starts the server with screen 0 of the given size ("WIDTHxHEIGHTxDEPTH") and waits up to start_seconds
    // for it to accept connections; false, and stopped, when it did not (error() tells why).
    bool start(const std::string& screen, int start_seconds);
    // Asks the server to end, and ends it when it does not within 5 s. Nothing when it is not running.
    void stop();

    // ":N" while it runs, else empty.
    const std::string& display() const { return display_; }
    // Why the last start failed; empty after one that succeeded.
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace test_support

// Ends the calling test (or its SetUp) without a server: Xvfb not installed (see KTW_REQUIRE_PROGRAM), or a
// failure when it would not start.
#define KTW_REQUIRE_XVFB()                                                      \
    do {                                                                        \
        KTW_REQUIRE_PROGRAM("Xvfb");                                            \
        ASSERT_TRUE(test_support::ensure_xvfb()) << test_support::xvfb_error(); \
    } while (0)

// The same, and also without the layer's display on the calling thread (see open_layer_display_first).
#define KTW_REQUIRE_LAYER_DISPLAY()                            \
    do {                                                       \
        KTW_REQUIRE_XVFB();                                    \
        ASSERT_NE(test_support::layer_x11_display(), nullptr); \
    } while (0)
