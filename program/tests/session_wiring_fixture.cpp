/*
 * Gives each test a private home under the temporary folder, with its own environment variables
 * and an X connection to the test display; TearDown undoes this, stopping the session before the
 * parent, closing the display, handing back the environment and removing the folder. The start and
 * link helpers run in order: the parent first, then the main channel with its agent, then the
 * display (and inputs) channels from a channel list sent on the main channel. The X helpers read
 * the window tree, attributes and properties through the one display connection. The inputs
 * helpers turn key messages into "+code" and "-code" strings.
 */
#include "session_wiring_fixture.h"

namespace session_wiring {

namespace fs = std::filesystem;
using fake_spice::get32;
using fake_spice::put16;
using fake_spice::put32;

void SessionWiringTest::SetUp() {
    KTW_REQUIRE_XVFB();
    // The process id in the name keeps concurrent test processes apart; tests in one process reuse
    // the folder, which TearDown removes each time.
    home = fs::temp_directory_path() / ("ktw_wiring_" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    fs::create_directories(home / "tmp");
    // Owner-only permissions on the runtime folder, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(home / "run", fs::perms::owner_all);
    // The program's windows and named objects are found under the same runtime folder; the temporary
    // folder receives the network state file.
    const std::pair<const char*, fs::path> folders[] = {{"HOME", home},
                                                        {"XDG_CONFIG_HOME", home / "config"},
                                                        {"XDG_DATA_HOME", home / "data"},
                                                        {"XDG_RUNTIME_DIR", home / "run"},
                                                        {"TMPDIR", home / "tmp"}};
    for (const auto& folder : folders) {
        // Each ScopedEnv holds one variable for the test; clearing home_environment in TearDown
        // hands them all back.
        home_environment.emplace_back(new test_support::ScopedEnv(folder.first, folder.second.string()));
    }
    // DISPLAY is set with setenv, not a ScopedEnv, so it stays set after the test; the program and
    // its peers run on the same private X server the fixture connects to.
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    display = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, display);
}

void SessionWiringTest::TearDown() {
    // The session is stopped before the parent that started it, and both before the X connection
    // is closed.
    session.reset();
    parent.reset();
    if (display) {
        XCloseDisplay(display);
    }
    home_environment.clear();
    std::error_code ignored;
    // Errors are ignored, so a folder that is already gone does not fail the teardown.
    fs::remove_all(home, ignored);
}

void SessionWiringTest::start_with_parent_at(int port, const std::string& policy,
                                             const Session::Options& options,
                                             std::vector<std::string> parent_words) {
    // An empty policy becomes "--no-policies", otherwise the policy text follows "--policy" as one
    // word; either way these come after the caller's words.
    if (policy.empty()) {
        parent_words.push_back("--no-policies");
    } else {
        parent_words.push_back("--policy");
        parent_words.push_back(policy);
    }
    parent.reset(new Parent(port, parent_words));
    // rfind at position 0 checks only that the parent's first line begins with "ready "; a failure
    // here returns before the session starts, leaving session empty.
    ASSERT_EQ(0u, parent->line().rfind("ready ", 0));
    // The session is started with "4" and "1"; the 4 is the session number that
    // store_windowed_state also passes to window_state_key.
    session.reset(new Session(home.string(), std::vector<std::string>{"4", "1"}, options));
}

void SessionWiringTest::link_main_with_agent(uint32_t agent_capabilities) {
    ASSERT_TRUE(server.accept_main());
    server.send_init(init_options);
    // The session speaks first with agent message 6, its capabilities; ours go back with the given
    // mask, and the session then answers with message 2, its display configuration.
    ASSERT_TRUE(server.wait_agent_message(6));
    server.send_agent_message(6, words({0, agent_capabilities}));
    ASSERT_TRUE(server.wait_agent_message(2));
}

bool SessionWiringTest::accept_until(fake_spice::Server& server, uint32_t timeout_ms, const Take& take) {
    // One deadline serves the whole loop, so each accept and each take gets only what is left of
    // timeout_ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped at zero, so that past the deadline left_ms gives 0 and not a wrapped, very large
        // unsigned value.
        return uint32_t(std::max<int64_t>(left.count(), 0));
    };
    bool taken = false;
    // Each look waits for the next connection itself: the wait takes no turn of its own.
    session_process::wait_until(
        timeout_ms,
        [&] {
            std::unique_ptr<fake_spice::Connection> connection = server.accept(left_ms());
            if (!connection) {
                return true;  // none came in time
            }
            taken = take(std::move(connection), left_ms());
            return taken;
        },
        [] {});
    // False both when no connection came in time and when every connection taken was refused
    // before the time ran out.
    return taken;
}

void SessionWiringTest::accept_display(const std::vector<uint32_t>& common,
                                       const std::vector<uint32_t>& channel) {
    // A channel list of one entry: the count as a 32-bit word, then the display channel's type
    // byte 2 and its id byte 0.
    std::vector<uint8_t> list = words({1});
    list.push_back(2);
    list.push_back(0);
    server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    // The channel connects on the server's own port; accept_link answers its link request with the
    // given capability words.
    display_channel = server.accept_channel();
    ASSERT_TRUE(display_channel);
    ASSERT_TRUE(display_channel->accept_link(nullptr, common, channel));
}

void SessionWiringTest::link_display_and_inputs() {
    std::vector<uint8_t> list = words({2});
    // Two entries, display (2) and inputs (3), each with id 0.
    for (uint8_t type : {2, 3}) {
        list.push_back(type);
        list.push_back(0);
    }
    server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    // The session may connect the two in either order, so each connection is placed by the channel
    // type in its link request.
    for (int i = 0; i < 2; i++) {
        std::unique_ptr<fake_spice::Connection> channel = server.accept_channel();
        ASSERT_TRUE(channel);
        fake_spice::LinkRequest link;
        ASSERT_TRUE(channel->accept_link(&link));
        ASSERT_TRUE(link.channel_type == 2 || link.channel_type == 3);
        (link.channel_type == 2 ? display_channel : inputs_channel) = std::move(channel);
    }
    ASSERT_TRUE(display_channel && inputs_channel);
    fake_spice::Message init;
    // The display channel's first client message is awaited before the inputs channel gets its
    // first server message.
    ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
    // A zero modifier word, so the session answers with the four key-ups checked below, in that
    // fixed order.
    inputs_channel->send_message(kInputsInit, words({0}));
    for (uint32_t code : {0xAAu, 0xB6u, 0x9Du, 0x9DE0u}) {
        fake_spice::Message up;
        ASSERT_TRUE(inputs_channel->read_message_of_type(kKeyUp, &up));
        ASSERT_EQ(4u, up.body.size());
        EXPECT_EQ(code, get32(up.body.data()));
    }
}

std::vector<Window> SessionWiringTest::root_children() {
    std::vector<Window> out;
    Window root, parent_window;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the children bottom to top; when it fails, the result is empty.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
        out.assign(children, children + count);
    }
    if (children) {
        XFree(children);
    }
    return out;
}

std::set<Window> SessionWiringTest::shown_top_levels(
    const std::function<bool(Window, const XWindowAttributes&)>& keep) {
    std::set<Window> shown;
    for (Window window : root_children()) {
        XWindowAttributes attributes;
        // Only mapped, viewable windows are offered to keep.
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
            keep(window, attributes)) {
            shown.insert(window);
        }
    }
    return shown;
}

std::set<Window> SessionWiringTest::shown_popups(const std::string& title) {
    return shown_top_levels([&](Window window, const XWindowAttributes& attributes) {
        return attributes.override_redirect &&
               (title.empty() || session_process::window_title(display, window) == title);
    });
}

std::string SessionWiringTest::window_class(Window window) {
    XClassHint hint{};
    // On failure nothing was allocated, so there is nothing to free.
    if (!XGetClassHint(display, window, &hint)) {
        return "";
    }
    std::string name = hint.res_class ? hint.res_class : "";
    // Both strings are freed, though only the class is returned.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

bool SessionWiringTest::typed(Window window, const char* type) {
    const Atom wanted = XInternAtom(display, type, False);
    Atom actual;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    bool found = false;
    // Reads at most 16 atoms of the type list (offset 0, length 16 longs).
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False,
                           XA_ATOM, &actual, &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const Atom* types = reinterpret_cast<const Atom*>(data);
        found = std::find(types, types + items, wanted) != types + items;
    }
    if (data) {
        XFree(data);
    }
    return found;
}

void SessionWiringTest::press(std::initializer_list<KeySym> chord) {
    // Every press goes out before any release, and the releases run in reverse: {Control, Alt,
    // Delete} is released Delete, Alt, Control.
    for (KeySym symbol : chord) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), True, CurrentTime);
    }
    for (auto symbol = std::rbegin(chord); symbol != std::rend(chord); ++symbol) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *symbol), False, CurrentTime);
    }
    // XSync flushes the fake events and waits until the server has processed them.
    XSync(display, False);
}

std::vector<std::string> SessionWiringTest::keys_until(
    const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> seen;
    while (!done(seen)) {
        fake_spice::Message message;
        // Each read waits up to kWaitMs; other message types are skipped and do not end the wait.
        if (!inputs_channel->read_message(&message, kWaitMs)) {
            ADD_FAILURE() << "no more keys after " << testing::PrintToString(seen);
            break;
        }
        if (message.type != kKeyDown && message.type != kKeyUp) {
            continue;
        }
        if (message.body.size() != 4) {
            ADD_FAILURE() << "a key message of " << message.body.size() << " bytes";
            break;
        }
        char text[16];
        // A down of 0x1e becomes "+1e"; the hex is lowercase and has no leading zeros, so 0x53e0
        // reads "+53e0".
        snprintf(text, sizeof(text), "%c%x", message.type == kKeyDown ? '+' : '-',
                 get32(message.body.data()));
        seen.push_back(text);
    }
    return seen;
}

void SessionWiringTest::store_windowed_state() {
    HKEY key = nullptr;
    // The key for user vdiuser and session 4, the same number the session is started with.
    std::string path = Application::window_state_key(0, "vdiuser", 4);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    // DWORD values: not full screen, 320 by 200, matching the surfaces the tests create.
    const std::pair<const char*, DWORD> values[] = {{"bFullScreen", 0}, {"SizeX", 320}, {"SizeY", 200}};
    for (const auto& value : values) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, value.first, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value.second), sizeof(DWORD)));
    }
    RegCloseKey(key);
}

std::vector<uint8_t> SessionWiringTest::fill(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                             uint32_t color) {
    // After surface id 0 the box goes out as top, left, bottom, right, so fill(300, 180, 320, 200,
    // c) sends 0, 180, 300, 200, 320.
    std::vector<uint8_t> body = words({0, uint32_t(top), uint32_t(left), uint32_t(bottom), uint32_t(right)});
    body.push_back(0);
    body.push_back(1);
    put32(body, color);
    put16(body, 8);
    body.push_back(0);
    std::vector<uint8_t> mask = words({0, 0, 0});
    body.insert(body.end(), mask.begin(), mask.end());
    return body;
}

std::vector<uint32_t> SessionWiringTest::recreate_primary_over_a_picture(
    const std::vector<uint32_t>& common) {
    store_windowed_state();
    start_with_parent("");
    link_main_with_agent();
    link_display(common);
    if (!session_window()) {
        return {};
    }
    Window window = session_x_window();
    if (!window) {
        return {};
    }
    std::vector<uint32_t> pixels;
    // shows keeps refreshing pixels, so after it returns true they hold the frame that matched;
    // the index is row-major, and (310, 190) reads pixels[190 * 320 + 310].
    auto shows = [&](int x, int y, uint32_t color) {
        return session_process::wait_until(kWaitMs, [&] {
            pixels = session_process::window_pixels(display, window, 320, 200);
            return !pixels.empty() && pixels[size_t(y) * 320 + x] == color;
        });
    };
    // A surface, its mark (the display is ready to show), a picture.
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    display_channel->send_message(302, fill(0, 0, 320, 200, kRed));
    if (!shows(10, 10, kRed)) {
        ADD_FAILURE() << "the first picture never showed";
        return {};
    }
    // The second surface is made only once the first picture has shown, so what the new surface
    // starts with can be compared with that picture.
    display_channel->send_message(315, words({0}));
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    // A corner drawn on the new surface tells that the window shows it.
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    if (!shows(310, 190, kBlue)) {
        ADD_FAILURE() << "the new surface never showed";
        return {};
    }
    // The pixels of the last poll, the one in which the blue corner showed.
    return pixels;
}

int64_t SessionWiringTest::pixel(Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return -1;
    }
    // Masked to 24 bits, so an alpha or padding byte from the server does not break comparisons
    // with 0xRRGGBB values.
    int64_t value = int64_t(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return value;
}

int SessionWiringTest::count_pixels(Drawable drawable, RECT area,
                                    const std::function<bool(unsigned long)>& counted) {
    XImage* image = XGetImage(display, drawable, area.left, area.top, unsigned(area.right - area.left),
                              unsigned(area.bottom - area.top), AllPlanes, ZPixmap);
    int count = 0;
    for (int y = 0; image && y < image->height; y++) {
        for (int x = 0; x < image->width; x++) {
            // counted is called once for each pixel, row by row, and each true adds one.
            count += counted(XGetPixel(image, x, y));
        }
    }
    if (image) {
        XDestroyImage(image);
    }
    return count;
}

void SessionWiringTest::send_batches_answering_pings(const std::vector<uint8_t>& batch, uint32_t batches) {
    // The pongs already received are the base, so the checks count only answers to this call's
    // pings.
    const size_t pongs = server.count_messages(3);
    for (uint32_t messages = 1; messages <= batches; messages++) {
        server.send_agent_data(batch);
        server.send(fake_agent::MSG_PING, words({messages, 0, 0}));
        // Ping n of this call is answered once the count reaches base plus n; the assert that
        // follows fails on a missing pong and on an extra one.
        session_process::wait_until(kWaitMs, [&] { return server.count_messages(3) >= pongs + messages; });
        ASSERT_EQ(server.count_messages(3), pongs + messages) << "ping " << messages << " unanswered";
    }
}

size_t SessionWiringTest::count_in_log(const std::string& text) {
    size_t count = 0;
    const std::string log = session->log();
    // Searching again from one past each hit also counts overlapping matches: "aa" is found twice
    // in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        count++;
    }
    return count;
}

bool SessionWiringTest::paste_clipboard(int seconds, std::string* pasted) {
    const std::string command =
        "timeout " + std::to_string(seconds) + " xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null";
    FILE* xclip = popen(command.c_str(), "r");
    if (!xclip) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    size_t n;
    // Reads to end of file; an xclip that timed out or failed still returns true, with whatever
    // came.
    while ((n = fread(buffer.data(), 1, buffer.size(), xclip)) > 0) {
        pasted->append(buffer.data(), n);
    }
    pclose(xclip);
    return true;
}

HWND SessionWiringTest::session_window() {
    HWND window = nullptr;
    session_process::wait_until(kWaitMs,
                                [&] { return (window = FindWindowW(u"redc_wclass", nullptr)) != nullptr; });
    return window;
}

Window SessionWiringTest::session_x_window(int width, int height) {
    Window root, parent_window;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    int matches = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent_window, &children, &count)) {
        return 0;
    }
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes attributes;
        // The watermark's window has the same size: the session window is the one titled "KTWSession:0".
        char* name = nullptr;
        // XFetchName can succeed without a name, hence the null check before the compare.
        bool titled = XFetchName(display, children[i], &name) && name && std::string(name) == "KTWSession:0";
        if (name) {
            XFree(name);
        }
        if (titled && XGetWindowAttributes(display, children[i], &attributes) && attributes.width == width &&
            attributes.height == height) {
            found = children[i];
            matches++;
        }
    }
    if (children) {
        XFree(children);
    }
    // Zero also when two windows match, so a test never picks one of them by chance.
    return matches == 1 ? found : 0;
}

void SessionWiringTest::click_at(int x, int y, unsigned button) {
    // The motion comes first, so the press and release land at (x, y).
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
}

void SessionWiringTest::click_middle_of(Window window, unsigned button) {
    Window child;
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    // If XGetWindowAttributes fails, the zeroed attributes remain and the click goes to the
    // window's origin.
    XGetWindowAttributes(display, window, &attributes);
    // The centre in the window's own coordinates is turned into root coordinates, which the XTest
    // motion in click_at uses.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    click_at(x, y, button);
}

}  // namespace session_wiring
