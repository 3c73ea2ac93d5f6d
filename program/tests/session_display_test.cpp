// What the running program shows: the guest's resolution following the window, surfaces made again, the
// host-rendered session with and without the video plug-in, draws that wait for an image, and the plug-in's
// picture through the window's states under a window manager.
#include "session_under_window_manager.h"

namespace {

using namespace session_wiring;
namespace fs = std::filesystem;
using fake_spice::get32;
using fake_spice::put16;
using fake_spice::put32;

// A window resized by the user (here through the X server) asks the guest for that size: the agent gets a
// display configuration of the new even size.
TEST_F(SessionWiringTest, GuestResolutionFollowsTheWindow) {
    start_with_parent("{}");
    link_main_with_agent();
    size_t configs = server.count_agent_messages(2);
    ASSERT_NE(nullptr, session_window());
    Window window = session_x_window();
    ASSERT_NE(0u, window);
    XResizeWindow(display, window, 1025, 769);
    XSync(display, False);
    fake_agent::AgentMessage config;
    ASSERT_TRUE(server.wait_agent_message(2, &config, configs + 1));
    ASSERT_GE(config.body.size(), 28u);
    EXPECT_EQ(1u, get32(&config.body[0]));
    EXPECT_EQ(768u, get32(&config.body[8])) << "height";
    EXPECT_EQ(1024u, get32(&config.body[12])) << "width";
}

// A primary surface the maker's server destroys and makes again starts with the picture the window showed,
// not black until the server repaints.
TEST_F(SessionWiringTest, RecreatedSurfaceKeepsThePictureForTheMakersServer) {
    std::vector<uint32_t> pixels = recreate_primary_over_a_picture(kMakersCommonWords);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(kRed, pixels[10 * 320 + 10]) << "the new surface started black";

    // A larger surface: the picture where the window had one, black beyond it (not whatever the memory held).
    Window window = session_x_window(320, 200);
    ASSERT_NE(0u, window);
    display_channel->send_message(315, words({0}));
    display_channel->send_message(314, surface(0, 400, 300));
    display_channel->send_message(102);
    display_channel->send_message(302, fill(380, 280, 400, 300, kBlue));
    auto pixel = [&](int x, int y) -> int64_t {
        pixels = session_process::window_pixels(display, window, 400, 300);
        return pixels.empty() ? -1 : int64_t(pixels[size_t(y) * 400 + size_t(x)]);
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(390, 290) == kBlue; }))
        << pixel(390, 290);
    EXPECT_EQ(int64_t(kRed), pixel(10, 10));
    EXPECT_EQ(int64_t(kBlue), pixel(310, 190));
    EXPECT_EQ(0, pixel(350, 250)) << "below and right of the old picture";
    EXPECT_EQ(0, pixel(350, 10)) << "right of the old picture";
}

// A standard server starts every new surface black and draws only what the guest draws: the window equals
// that surface, black but for the corner, with nothing of the old picture left.
TEST_F(SessionWiringTest, RecreatedSurfaceStartsBlackForAStandardServer) {
    std::vector<uint32_t> pixels = recreate_primary_over_a_picture({fake_spice::kCommonCapMiniHeader});
    ASSERT_FALSE(pixels.empty());
    size_t differing = 0;
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++) {
            uint32_t expected = x >= 300 && y >= 180 ? kBlue : 0;
            differing += pixels[size_t(y) * 320 + x] != expected;
        }
    }
    EXPECT_EQ(0u, differing) << "pixels differing from the server's surface";
}

// A 3D graphic type whose plug-in is not there: the session runs without it and shows the remote display
// itself (the window is left to the plug-in, and blacked out, only while the plug-in runs).
TEST_F(SessionWiringTest, HostRenderedSessionWithoutThePlugInShowsTheDisplay) {
    store_windowed_state();
    start_with_parent("", {}, {"--u32", "940=2"});  // the session block's graphic type: 2
    link_main_with_agent();
    link_display();
    ASSERT_NE(nullptr, session_window());
    Window window = session_x_window();
    ASSERT_NE(0u, window);
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    display_channel->send_message(302, fill(0, 0, 320, 200, kRed));
    auto pixel = [&](int x, int y) -> int64_t {
        std::vector<uint32_t> pixels = session_process::window_pixels(display, window, 320, 200);
        return pixels.empty() ? -1 : int64_t(pixels[size_t(y) * 320 + x]);
    };
    auto wait_pixel = [&](int x, int y, uint32_t color) {
        return session_process::wait_until(kWaitMs, [&] { return pixel(x, y) == color; });
    };
    ASSERT_TRUE(wait_pixel(10, 10, 0xFF0000)) << pixel(10, 10);
    EXPECT_TRUE(session->wait_log("get tip info fail.", kWaitMs)) << "the plug-in's start was tried";

    EXPECT_TRUE(session->running());
}

// The video plug-in's device-context call-back gives the watermark's memory device context while the
// watermark is on (the parent's watermark block turns it on): the plug-in (the stand-in, found along the
// system's library path) reports what its call-back gave when the display channel starts it.
TEST_F(SessionWiringTest, VideoPlugInReceivesTheWatermarksDeviceContext) {
    const fs::path report = home / "mix_report.txt";
    Session::Options options;
    options.environment = {{"LD_LIBRARY_PATH", MIX_STAND_IN_DIR}, {"KTW_MIX_REPORT", report.string()}};
    start_with_parent("{}", options, {"--u32", "960=1"});  // the session block asks for the video plug-in
    ASSERT_TRUE(session->wait_log("water mark start success.", kWaitMs)) << session->log();
    link_main_with_agent();
    // The server takes the plug-in: display channel capability 40.
    ASSERT_NO_FATAL_FAILURE(accept_display({fake_spice::kCommonCapMiniHeader}, {0, 1u << 8}));
    std::string reported;
    EXPECT_TRUE(session_process::wait_until(kWaitMs, [&] {
        std::ifstream in(report);
        std::getline(in, reported);
        return !reported.empty();
    })) << session->log();
    EXPECT_EQ("init dc=1", reported) << "the call-back gave no device context";
}

// A display channel waiting for an image that never comes (a copy from a pixmap cache entry no channel
// stores; the cache gives up only after a minute) does not hold up the end of the session: once the main
// channel is lost, the session ends its channels and exits well within that minute.
TEST_F(SessionWiringTest, SessionEndsWhileADrawWaitsForAMissingImage) {
    store_windowed_state();
    Session::Options options;
    options.environment = {{"KTWSESSION_LOG_LEVEL", "0"}};
    options.capture_stderr = true;
    start_with_parent("", options);
    link_main_with_agent();
    link_display();
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);

    // A copy (304) to surface 0 whose source is image 77 "from cache" (103), never stored.
    std::vector<uint8_t> copy = words({0, 0, 0, 16, 16});  // surface 0, the box (top, left, bottom, right)
    copy.push_back(0);                                     // no clip
    put32(copy, 57);                                       // the source image's offset
    std::vector<uint8_t> rest = words({0, 0, 16, 16});     // the source area
    copy.insert(copy.end(), rest.begin(), rest.end());
    put16(copy, 8);     // rop: put
    copy.push_back(0);  // scale mode
    copy.push_back(0);  // mask: flags, position, no bitmap
    rest = words({0, 0, 0});
    copy.insert(copy.end(), rest.begin(), rest.end());
    ASSERT_EQ(57u, copy.size());
    rest = words({77, 0});  // the image: id 77, from cache, 16 x 16
    copy.insert(copy.end(), rest.begin(), rest.end());
    copy.push_back(103);
    copy.push_back(0);
    rest = words({16, 16});
    copy.insert(copy.end(), rest.begin(), rest.end());
    display_channel->send_message(304, copy);
    ASSERT_TRUE(session->wait_log("handle message type 304", kWaitMs)) << session->log();

    server.close();
    // Well within the cache's minute, with room for a loaded machine.
    int code = session->wait_exit(30000);
    EXPECT_NE(-1, code) << "the session did not end while the draw waited";
    EXPECT_LT(code, 128) << "the program died of a signal";
    // The wait ended because the session aborted it.
    EXPECT_NE(std::string::npos, session->stderr_text().find("aborting")) << session->stderr_text();
}

// A session whose desktop the host renders (graphic type 2; the window's part needs no plug-in): the end of
// each sizing asks the guest once for the window's size rounded to fours, as the 3D plug-in takes sizes (not
// also for the even size a client-drawn session asks), and the guest's largest display, once its agent told
// it, bounds the window beyond the monitors (1280 x 1024 here), the frame's share added.
TEST_F(SessionUnderWindowManager, HostRenderedWindowFollowsTheGuestsLargestDisplay) {
    Window window = start_shown_session(false, {"--u32", "940=2"});
    ASSERT_NE(0u, window);
    server.send_agent_message(40, words({2000, 1500}));
    ASSERT_TRUE(session->wait_log("recv max resolution message, w=2000, h=1500", kWaitMs)) << session->log();
    size_t configs = server.count_agent_messages(2);
    auto next_config = [&](uint32_t* width, uint32_t* height) {
        fake_agent::AgentMessage config;
        if (!server.wait_agent_message(2, &config, ++configs) || config.body.size() < 28) {
            return false;
        }
        *width = get32(&config.body[12]);
        *height = get32(&config.body[8]);
        return true;
    };
    // The window manager's placing of the shown window may still end as a sizing of its own, whose request
    // reads the size the guest is asked for only when it is sent: it asks for the shown size, or for the size
    // of the sizing that follows. A first sizing settles that: after its request (and perhaps a second one
    // like it) every request belongs to the steps.
    XResizeWindow(display, window, 1000, 700);
    XSync(display, False);
    uint32_t width = 0, height = 0;
    while (!(width == 1000 && height == 700)) {
        ASSERT_TRUE(next_config(&width, &height)) << session->log();
    }
    struct Step {
        int width, height;                // asked of the window manager
        int window_width, window_height;  // what the window becomes
        uint32_t guest_width, guest_height;
    };
    const Step steps[] = {
        {1283, 722, 1283, 722, 1284, 720},     // fours: a remainder of 3 rounds up, 2 down
        {4000, 3000, 2016, 1540, 2016, 1540},  // the guest's largest display and the frame's share
    };
    bool settled = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + " x " + std::to_string(step.height));
        XResizeWindow(display, window, unsigned(step.width), unsigned(step.height));
        XSync(display, False);
        do {
            ASSERT_TRUE(next_config(&width, &height)) << session->log();
        } while (!settled && width == 1000 && height == 700);
        settled = true;
        // The next request after the previous sizing's is this one's: one request for each end of sizing.
        EXPECT_EQ(step.guest_width, width) << session->log();
        EXPECT_EQ(step.guest_height, height);
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
        EXPECT_EQ(step.window_width, attributes.width);
        EXPECT_EQ(step.window_height, attributes.height);
    }
}

// Sessions whose display channel took the video plug-in: the stand-in, found along the library path, which
// reports its start ("init dc=...") and every restore of its picture ("restore") in a file.
class VideoPlugInUnderWindowManager : public SessionUnderWindowManager {
protected:
    // A windowed session of 320 x 200 with a red picture and the plug-in running, shown under the window
    // manager; 0 when it is not.
    Window start_video_session(std::vector<std::string> parent_words = {}) {
        store_windowed_state();
        Session::Options options;
        options.environment = {{"LD_LIBRARY_PATH", MIX_STAND_IN_DIR}, {"KTW_MIX_REPORT", report().string()}};
        parent_words.push_back("--u32");
        parent_words.push_back("960=1");  // the session block asks for the plug-in
        start_with_parent("{}", options, parent_words);
        if (HasFatalFailure()) {
            return 0;
        }
        link_main_with_agent();
        if (HasFatalFailure()) {
            return 0;
        }
        // The server takes the plug-in: display channel capability 40.
        accept_display({fake_spice::kCommonCapMiniHeader}, {0, 1u << 8});
        if (HasFatalFailure() ||
            !session_process::wait_until(kWaitMs, [&] { return report_lines("init") == 1; })) {
            ADD_FAILURE() << "the plug-in did not start";
            return 0;
        }
        display_channel->send_message(314, surface(0, 320, 200));
        display_channel->send_message(102);
        display_channel->send_message(302, red_fill());
        Window window = wait_client("KTWSession:0");
        if (!window || !session_process::wait_until(kWaitMs, [&] { return pixel(window, 5, 5) == kRed; })) {
            ADD_FAILURE() << "the picture never showed";
            return 0;
        }
        return window;
    }
    fs::path report() const { return home / "mix_report.txt"; }
    // The report's lines that begin with the word.
    size_t report_lines(const std::string& word) const {
        std::ifstream in(report());
        size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line.rfind(word, 0) == 0;
        }
        return count;
    }
};

// The video plug-in presents into the whole window from its corner: full screen leaves the picture there,
// not centred as the session's own picture is.
TEST_F(VideoPlugInUnderWindowManager, FullScreenKeepsThePictureInTheCorner) {
    Window session_x = start_video_session();
    ASSERT_NE(0u, session_x);
    ASSERT_TRUE(PostMessageW(session_window(), 0x907, 0, 0));
    RECT now{};
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return covers_the_screen(session_x, &now); }))
        << "at " << now.left << "," << now.top;
    // A draw of the guest in full screen shows where the picture now lies: at the corner, or (which would be
    // wrong) in the middle.
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    const int centred_left = (root.width - 320) / 2, centred_top = (root.height - 200) / 2;
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        return pixel(session_x, 310, 190) == kBlue ||
               pixel(session_x, centred_left + 310, centred_top + 190) == kBlue;
    }));
    EXPECT_EQ(kBlue, pixel(session_x, 310, 190)) << "the picture was centred";
    EXPECT_EQ(kRed, pixel(session_x, 5, 5));
    EXPECT_NE(kRed, pixel(session_x, centred_left + 5, centred_top + 5));
}

// With the video plug-in running, a paint notice has the plug-in paint its picture again and the session
// repaints nothing of its own there. Seen in anti-capture mode, where the session blacks the window out
// when it loses the focus: with the focus back and the whole window exposed, the plug-in restores its
// picture (the stand-in reports it), and the window stays black where the session would have repainted
// its own picture, while a draw of the guest still shows where it lands.
TEST_F(VideoPlugInUnderWindowManager, PaintNoticeRestoresThePlugInsPictureAndRepaintsNothing) {
    Window session_x = start_video_session({"--u32", "840=1"});  // anti-capture mode
    ASSERT_NE(0u, session_x);
    // Another client's small window in the screen's bottom-right corner, away from the picture, given the
    // focus.
    OtherClient other;
    other.display = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, other.display);
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    other.window = XCreateSimpleWindow(other.display, DefaultRootWindow(other.display), root.width - 120,
                                       root.height - 80, 100, 60, 0, 0, 0xFFFFFF);
    XStoreName(other.display, other.window, "other client");
    XMapWindow(other.display, other.window);
    XSync(other.display, False);
    ASSERT_EQ(other.window, wait_client("other client"));
    XSetInputFocus(other.display, other.window, RevertToParent, CurrentTime);
    XSync(other.display, False);
    // Where the focus is when a wait fails: the other client's window, or the session's again.
    auto focus_text = [&] {
        const Window focus = focused();
        return focus == other.window ? "the other client" : focus == session_x ? "the session" : "elsewhere";
    };
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_x, 5, 5) == 0; }))
        << "blacked out when the focus went; the focus is on " << focus_text();

    size_t restores = report_lines("restore");
    root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
    ASSERT_TRUE(observer().wait_for_focus(session_x));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return report_lines("restore") > restores; }))
        << "the focus back restores the plug-in's picture";

    restores = report_lines("restore");
    XClearArea(display, session_x, 0, 0, 0, 0, True);  // the whole window exposed
    XSync(display, False);
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return report_lines("restore") > restores; }))
        << "the paint notice restores the plug-in's picture";
    // A draw of the guest after the exposure: once it shows, any repaint the exposure asked for has been
    // done too.
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return pixel(session_x, 310, 190) == kBlue; }));
    EXPECT_EQ(0, pixel(session_x, 5, 5)) << "the session repainted its own picture over the plug-in's";
}

}  // namespace
