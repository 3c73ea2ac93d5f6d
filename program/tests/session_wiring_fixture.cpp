#include "session_wiring_fixture.h"

namespace session_wiring {

void SessionWiringTest::SetUp() {
    KTW_REQUIRE_XVFB();
    home = fs::temp_directory_path() / ("ktw_wiring_" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    fs::create_directories(home / "tmp");
    fs::permissions(home / "run", fs::perms::owner_all);
    // The program's windows and named objects are found under the same runtime folder; the temporary
    // folder receives the network state file.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    display = XOpenDisplay(test_support::xvfb_display().c_str());
    ASSERT_NE(nullptr, display);
}

void SessionWiringTest::TearDown() {
    session.reset();
    parent.reset();
    if (display) {
        XCloseDisplay(display);
    }
    unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

void SessionWiringTest::start_with_parent_at(int port, const std::string& policy,
                                             const Session::Options& options,
                                             std::vector<std::string> parent_words) {
    if (policy.empty()) {
        parent_words.push_back("--no-policies");
    } else {
        parent_words.push_back("--policy");
        parent_words.push_back(policy);
    }
    parent.reset(new Parent(port, parent_words));
    ASSERT_EQ(0u, parent->line().rfind("ready ", 0));
    session.reset(new Session(home.string(), std::vector<std::string>{"4", "1"}, options));
}

void SessionWiringTest::link_main_with_agent(uint32_t agent_capabilities) {
    ASSERT_TRUE(server.accept_main());
    server.send_init(init_options);
    ASSERT_TRUE(server.wait_agent_message(6));
    server.send_agent_message(6, words({0, agent_capabilities}));
    ASSERT_TRUE(server.wait_agent_message(2));
}

void SessionWiringTest::accept_display(const std::vector<uint32_t>& common,
                                       const std::vector<uint32_t>& channel) {
    std::vector<uint8_t> list = words({1});
    list.push_back(2);
    list.push_back(0);
    server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    display_channel = server.accept_channel();
    ASSERT_TRUE(display_channel);
    ASSERT_TRUE(display_channel->accept_link(nullptr, common, channel));
}

void SessionWiringTest::link_display_and_inputs() {
    std::vector<uint8_t> list = words({2});
    for (uint8_t type : {2, 3}) {
        list.push_back(type);
        list.push_back(0);
    }
    server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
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
    ASSERT_TRUE(display_channel->read_message_of_type(kDisplayInit, &init));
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
    if (!XGetClassHint(display, window, &hint)) {
        return "";
    }
    std::string name = hint.res_class ? hint.res_class : "";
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
    for (KeySym symbol : chord) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), True, CurrentTime);
    }
    for (auto symbol = std::rbegin(chord); symbol != std::rend(chord); ++symbol) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *symbol), False, CurrentTime);
    }
    XSync(display, False);
}

std::vector<std::string> SessionWiringTest::keys_until(
    const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> seen;
    while (!done(seen)) {
        fake_spice::Message message;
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
        snprintf(text, sizeof(text), "%c%x", message.type == kKeyDown ? '+' : '-',
                 get32(message.body.data()));
        seen.push_back(text);
    }
    return seen;
}

void SessionWiringTest::store_windowed_state() {
    HKEY key = nullptr;
    std::string path = Application::window_state_key(0, "vdiuser", 4);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    const std::pair<const char*, DWORD> values[] = {{"bFullScreen", 0}, {"SizeX", 320}, {"SizeY", 200}};
    for (const auto& value : values) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, value.first, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value.second), sizeof(DWORD)));
    }
    RegCloseKey(key);
}

std::vector<uint8_t> SessionWiringTest::fill(int32_t left, int32_t top, int32_t right, int32_t bottom,
                                             uint32_t color) {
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
    display_channel->send_message(315, words({0}));
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    // A corner drawn on the new surface tells that the window shows it.
    display_channel->send_message(302, fill(300, 180, 320, 200, kBlue));
    if (!shows(310, 190, kBlue)) {
        ADD_FAILURE() << "the new surface never showed";
        return {};
    }
    return pixels;
}

int64_t SessionWiringTest::pixel(Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return -1;
    }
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
            count += counted(XGetPixel(image, x, y));
        }
    }
    if (image) {
        XDestroyImage(image);
    }
    return count;
}

void SessionWiringTest::send_batches_answering_pings(const std::vector<uint8_t>& batch, uint32_t batches) {
    const size_t pongs = server.count_messages(3);
    for (uint32_t messages = 1; messages <= batches; messages++) {
        server.send_agent_data(batch);
        server.send(fake_agent::MSG_PING, words({messages, 0, 0}));
        session_process::wait_until(kWaitMs, [&] { return server.count_messages(3) >= pongs + messages; });
        ASSERT_EQ(server.count_messages(3), pongs + messages) << "ping " << messages << " unanswered";
    }
}

size_t SessionWiringTest::count_in_log(const std::string& text) {
    size_t count = 0;
    const std::string log = session->log();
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
    return matches == 1 ? found : 0;
}

void SessionWiringTest::click_at(int x, int y, unsigned button) {
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
}

void SessionWiringTest::click_middle_of(Window window, unsigned button) {
    Window child;
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    click_at(x, y, button);
}

void SessionUnderWindowManager::SetUp() {
    SessionWiringTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(test_support::DesktopPeer::WINDOW_MANAGER));
    wm.reset(new test_support::DesktopPeer(test_support::DesktopPeer::WINDOW_MANAGER));
    ASSERT_TRUE(wm->wait_ready()) << test_support::DesktopPeer::program(
                                         test_support::DesktopPeer::WINDOW_MANAGER)
                                  << " did not come up";
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between queries
}

Window SessionUnderWindowManager::client_titled(const std::string& title) {
    for (Window window : root_windows("_NET_CLIENT_LIST")) {
        XWindowAttributes attributes;
        if (session_process::window_title(display, window) == title &&
            XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            return window;
        }
    }
    return 0;
}

Window SessionUnderWindowManager::transient_of(Window owner) {
    for (Window window : root_windows("_NET_CLIENT_LIST")) {
        Window for_window = 0;
        XWindowAttributes attributes;
        if (XGetTransientForHint(display, window, &for_window) && for_window == owner &&
            XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            return window;
        }
    }
    return 0;
}

std::vector<Window> SessionUnderWindowManager::root_windows(const char* property) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0,
                           1024, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        data) {
        const Window* windows = reinterpret_cast<const Window*>(data);
        out.assign(windows, windows + items);
    }
    if (data) {
        XFree(data);
    }
    return out;
}

bool SessionUnderWindowManager::stacked_above(Window upper, Window lower) {
    std::vector<Window> order = root_windows("_NET_CLIENT_LIST_STACKING");
    auto up = std::find(order.begin(), order.end(), upper);
    auto low = std::find(order.begin(), order.end(), lower);
    return up != order.end() && low != order.end() && up > low;
}

RECT SessionUnderWindowManager::client_on_screen(Window window) {
    Window child;
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return RECT{x, y, x + attributes.width, y + attributes.height};
}

bool SessionUnderWindowManager::move_frame_to(Window window, int x, int y, RECT* client,
                                              const std::function<bool(const RECT&)>& also) {
    if (!session_process::wait_until(kWaitMs, [&] { return observer().frame_extents(window).size() == 4; })) {
        return false;
    }
    observer().move_frame(window, x, y);
    return session_process::wait_until(kWaitMs, [&] {
        *client = client_on_screen(window);
        std::vector<long> frame = observer().frame_extents(window);
        return frame.size() == 4 && client->left - frame[0] == x && client->top - frame[2] == y &&
               (!also || also(*client));
    });
}

void SessionUnderWindowManager::root_message(Window window, const char* type, long l0, long l1) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
}

Window SessionUnderWindowManager::start_shown_session(bool with_inputs,
                                                      const std::vector<std::string>& parent_words,
                                                      const std::vector<uint32_t>& display_common) {
    store_windowed_state();
    start_with_parent("{}", {}, parent_words);
    link_main_with_agent();
    if (with_inputs) {
        link_display_and_inputs();
    } else {
        link_display(display_common);
    }
    if (!display_channel) {
        return 0;
    }
    display_channel->send_message(314, words({0, 320, 200, 32, 1}));
    display_channel->send_message(102);
    display_channel->send_message(302, red_fill());
    return wait_client("KTWSession:0");
}

bool SessionUnderWindowManager::covers_the_screen(Window window, RECT* now) {
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    *now = client_on_screen(window);
    return has_state(window, "_NET_WM_STATE_FULLSCREEN") && now->left == 0 && now->top == 0 &&
           now->right == root.width && now->bottom == root.height;
}

bool SessionUnderWindowManager::picture_centred(Window window) {
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    const int left = (root.width - 320) / 2;
    const int top = (root.height - 200) / 2;
    return pixel(window, left + 5, top + 5) == kRed && pixel(window, 5, 5) == 0;
}

std::vector<uint8_t> SessionUnderWindowManager::red_fill() {
    // Base: surface 0, the box (top, left, bottom, right), no clip; a solid red brush; put; no mask.
    std::vector<uint8_t> body = words({0, 0, 0, 200, 320});
    body.push_back(0);
    body.push_back(1);
    put32(body, 0xFF0000);
    put16(body, 8);
    body.push_back(0);
    std::vector<uint8_t> mask = words({0, 0, 0});
    body.insert(body.end(), mask.begin(), mask.end());
    return body;
}

test_support::X11Observer& SessionUnderWindowManager::observer() {
    if (!observer_) {
        observer_.reset(new test_support::X11Observer);
    }
    return *observer_;
}

Window SessionUnderWindowManager::frame_of(Window window) {
    for (int depth = 0; window && depth < 32; ++depth) {
        Window root, parent_window = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent_window, &children, &count)) {
            return 0;
        }
        if (children) {
            XFree(children);
        }
        if (parent_window == root) {
            return window;
        }
        window = parent_window;
    }
    return 0;
}

bool SessionUnderWindowManager::root_child_above(Window upper, Window lower) {
    std::vector<Window> order = root_children();
    auto up = std::find(order.begin(), order.end(), upper);
    auto low = std::find(order.begin(), order.end(), lower);
    return up != order.end() && low != order.end() && up > low;
}

Window SessionUnderWindowManager::pin_window() {
    for (Window window : root_children()) {
        if (session_process::window_title(display, window) == "ktw caption pin") {
            return window;
        }
    }
    return 0;
}

bool SessionUnderWindowManager::pin_drawn(Window pin) {
    RECT r = client_on_screen(pin);
    if (r.right <= r.left || r.bottom <= r.top) {
        return false;
    }
    int light = 0;
    const int dark = count_pixels(DefaultRootWindow(display), r, [&](unsigned long p) {
        const unsigned long lowest = std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
        const unsigned long highest = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
        light += lowest > 0xC0;
        return highest < 0x50;
    });
    return dark > 5 && light > dark;
}

bool SessionUnderWindowManager::keyboard_held_by_session() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_keyboard_look_) {
        std::this_thread::sleep_for(next_keyboard_look_ - now);
    }
    const int result =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
    }
    XSync(display, False);
    next_keyboard_look_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    return result == AlreadyGrabbed;
}

Window SessionUnderWindowManager::focused() {
    Window focus = 0;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

void SessionUnderWindowManager::move_pointer_into(Window window) {
    RECT area = client_on_screen(window);
    XTestFakeMotionEvent(display, DefaultScreen(display), (area.left + area.right) / 2,
                         (area.top + area.bottom) / 2, CurrentTime);
    XSync(display, False);
}

bool SessionUnderWindowManager::session_intercepts(Window session_x) {
    root_message(session_x, "_NET_ACTIVE_WINDOW", 2);
    if (!observer().wait_for_focus(session_x)) {
        return false;
    }
    move_pointer_into(session_x);
    return session_process::wait_until(kWaitMs, [&] { return keyboard_held_by_session(); });
}

std::unique_ptr<SessionUnderWindowManager::OtherClient> SessionUnderWindowManager::open_other_client(
    Window session_x, bool over_the_session) {
    auto other = std::make_unique<OtherClient>();
    other->display = XOpenDisplay(test_support::xvfb_display().c_str());
    if (!other->display) {
        ADD_FAILURE() << "no second connection";
        return nullptr;
    }
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    RECT session_area = client_on_screen(session_x);
    const int x = over_the_session ? (session_area.left + session_area.right) / 2 : root.width - 260;
    const int y = over_the_session ? (session_area.top + session_area.bottom) / 2 : root.height - 160;
    other->window = XCreateSimpleWindow(other->display, DefaultRootWindow(other->display), x, y, 200, 100, 0,
                                        0, 0xFFFFFF);
    if (over_the_session) {
        XSizeHints place{};
        place.flags = USPosition | USSize;  // not where the window manager would place it
        XSetWMNormalHints(other->display, other->window, &place);
    }
    XStoreName(other->display, other->window, "other client");
    XSelectInput(other->display, other->window, KeyPressMask | ButtonPressMask);
    XMapWindow(other->display, other->window);
    XSync(other->display, False);
    if (wait_client("other client") != other->window) {
        ADD_FAILURE() << "the other client is not shown";
        return nullptr;
    }
    RECT other_area = client_on_screen(other->window);
    const bool apart = other_area.left >= session_area.right || other_area.top >= session_area.bottom;
    if (apart == over_the_session) {
        ADD_FAILURE() << (apart ? "the other window is not over the session"
                                : "the other window lies on the session");
        return nullptr;
    }
    return other;
}

}  // namespace session_wiring
