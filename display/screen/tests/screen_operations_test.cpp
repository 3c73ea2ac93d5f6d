// The session screen's operations: the navigation bar (a stand-in program) started with its block and its
// start notices, restarted when it exits and left alone once the watch is stopped; the dialogs' guards and
// what they tell the bar; and the notices to the parent client (the test parent program).
#include "display/screen/nav_bar.h"
#include "display/screen/red_screen.h"
#include "platform/session_block.h"
#include "display/testing/fake_application.h"
#include "transport/channel/network_stats.h"
#include "winapi/testing/child_program.h"
#include "winapi/testing/layer_access.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"

#include <gtest/gtest.h>

#include "winapi/testing/x11_observer.h"  // after gtest: X11 macros clash with its names

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string BAR_FOLDER = std::string(KTW_TEST_BINARY_DIR) + "/nav_bar_folder";

// The generous deadline covers a bar started again on a loaded machine (see the fixture's ready wait).
constexpr uint32_t kWaitMs = 60000;
using test_support::pump_until;

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// Sets HKLM's navigation-bar folder value: a string, or raw bytes of another type.
void set_bar_path(const std::u16string& folder, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, nav_bar::REGISTRY_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key, nav_bar::REGISTRY_VALUE, 0, type, reinterpret_cast<const BYTE*>(folder.c_str()),
                       DWORD((folder.size() + 1) * sizeof(char16_t))),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// A private X server and a registry for the suite; the stand-in bar inherits them, and the test program's own
// runtime folder (windows, named events). That folder stays the one the program had: its windows listen in
// the folder of the first window the program made, which may be an earlier test's, and a bar told another
// would find none of them.
class ScreenOperations : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first fixture's application asks the layer for the display: the dialogs' windows are
        // then X windows.
        test_support::open_layer_display_first();
        char pattern[] = "/tmp/ktw-screen-ops-XXXXXX";
        if (::mkdtemp(pattern)) {
            folder_ = pattern;
            ::setenv("KTW_REGISTRY_DIR", (folder_ + "/registry").c_str(), 1);
            ::setenv("KTW_NAV_BAR_LOG", (folder_ + "/bar.log").c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        // The tests after the suite in the same process use the program's own registry again.
        ::unsetenv("KTW_REGISTRY_DIR");
        ::unsetenv("KTW_NAV_BAR_LOG");
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
            folder_.clear();
        }
    }
    void SetUp() override {
        ASSERT_FALSE(folder_.empty()) << "no runtime folder under /tmp";
        KTW_REQUIRE_XVFB();
        fs::remove(folder_ + "/bar.log");
        ::unsetenv("KTW_NAV_BAR_MODE");
        std::u16string folder(BAR_FOLDER.begin(), BAR_FOLDER.end());
        set_bar_path(folder);
        nav_bar::forget();
        // The stand-in bar on a loaded machine may take far longer to start than the real bar's 5 s.
        nav_bar::set_ready_wait_ms(30000);
        SessionBlock::clear();
        screen = static_cast<RedScreen*>(app.get_screen(0));
    }
    void TearDown() override {
        if (screen) {
            screen->nav_bar_watch().stop();
            screen->unref();
        }
        // Every bar this test started, by its process id.
        for (const auto& line : lines("start")) {
            ::kill(std::stoi(split(line)[1]), SIGKILL);
        }
        nav_bar::forget();
        nav_bar::set_ready_wait_ms(nav_bar::READY_WAIT_MS);
        SessionBlock::clear();
    }

    // The stand-in bars' lines of one kind.
    std::vector<std::string> lines(const std::string& kind) const {
        std::ifstream in(folder_ + "/bar.log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(kind + " ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The notices the bar received, "code value" each.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& line : lines("notice")) {
            auto words = split(line);
            out.push_back(words[2] + " " + words[3]);
        }
        return out;
    }
    size_t count(const std::vector<std::string>& notices, const std::string& wanted, size_t from = 0) const {
        return size_t(std::count(notices.begin() + std::min(from, notices.size()), notices.end(), wanted));
    }
    std::string hwnd_text() const { return std::to_string(reinterpret_cast<uintptr_t>(screen->window)); }

    static std::string folder_;
    FakeApplication app;
    RedScreen* screen = nullptr;
};

std::string ScreenOperations::folder_;

TEST(NavBarBlock, CarriesMonitorsWindowAndTitleCutTo719Units) {
    std::u16string title(800, u'x');
    title[0] = u'\x4e2d';
    auto block = nav_bar::start_block(2, reinterpret_cast<HWND>(uintptr_t(0x01020304)), title);
    EXPECT_EQ(block.size(), 1448u);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8),
              (std::vector<uint8_t>{2, 0, 0, 0, 4, 3, 2, 1}));
    EXPECT_EQ(block[8], 0x2d);
    EXPECT_EQ(block[9], 0x4e);
    EXPECT_EQ(block[8 + 2 * 718], 'x');
    EXPECT_EQ(block[8 + 2 * 719], 0) << "unit 720 is the terminator";
    EXPECT_EQ(block[8 + 2 * 719 + 1], 0);
}

// The whole exchange: the parent client starts the session, the bar is started with its block and notices,
// the dialogs open and close under their guards, and the parent hears of the wait dialog, the forwarded
// window and the reset.
TEST_F(ScreenOperations, BarAndParentGetTheSessionsNotices) {
    test_support::ChildProgram parent("display_test_parent",
                                      {"--index", "5", "--no-policies", "--until", "reset"});
    std::string line;
    ASSERT_TRUE(parent.read_line(line));
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    ASSERT_TRUE(screen->ParseCommand("3 0 Office"));
    ASSERT_NE(screen->parent_window, nullptr);
    EXPECT_EQ(screen->session_index, 3u);
    ASSERT_TRUE(pump_until(kWaitMs, [] { return SessionBlock::session_index() == 5; }));

    SessionBlock::set_u32(SessionBlock::ANTI_SCREEN_CAPTURE, 1);
    SessionBlock::set_u32(SessionBlock::RESTORE_ALLOWED, 1);
    SessionBlock::set_u32(SessionBlock::RESTORE_MODE, 1);
    EXPECT_NE(screen->StartNavBar(), 0);
    EXPECT_TRUE(screen->nav_bar_watch().running());
    auto blocks = lines("block");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], "block " + split(lines("start")[0])[1] + " 0 1448 " +
                             std::to_string(ApplicationInterface::found_monitor_count) + " " + hwnd_text() +
                             " 15 vadi - [Office]");
    EXPECT_EQ(notices(), (std::vector<std::string>{"5 0", "7 1", "2 0"}));

    HWND session = screen->window;
    // The restart question, asked twice, opens once and tells the bar once.
    size_t mark = notices().size();
    SendMessageW(session, WM_KTW_SHOW_RESTART, 0, 0);
    SendMessageW(session, WM_KTW_SHOW_RESTART, 0, 0);
    EXPECT_NE(screen->restart_dialog(), nullptr);
    EXPECT_EQ(count(notices(), "3 0", mark), 1u);
    // No wait dialog over the question.
    SendMessageW(session, WM_KTW_SHOW_RESTART_WAIT, 0, 0);
    EXPECT_EQ(screen->restart_wait_dialog(), nullptr);
    EXPECT_EQ(count(notices(), "3 0", mark), 1u);
    // Closed without ending the session: the bar gets code 2.
    mark = notices().size();
    SendMessageW(session, WM_KTW_CLOSE_RESTART_DIALOGS, 0, 0);
    EXPECT_EQ(screen->restart_dialog(), nullptr);
    EXPECT_GE(count(notices(), "2 0", mark), 1u);

    // The wait dialog, asked for twice, opens once: one code 3 and one 0x604 to the parent.
    mark = notices().size();
    SendMessageW(session, WM_KTW_SHOW_RESTART_WAIT, 0, 0);
    HWND wait_dialog = screen->restart_wait_dialog();
    ASSERT_NE(wait_dialog, nullptr);
    SendMessageW(session, WM_KTW_SHOW_RESTART_WAIT, 0, 0);
    EXPECT_EQ(screen->restart_wait_dialog(), wait_dialog);
    EXPECT_EQ(count(notices(), "3 0", mark), 1u);
    EXPECT_EQ(screen->get_restart_state(), 1);
    EXPECT_FALSE(screen->no_restart_wait_dialog());
    // Closed with mode 1: the session ends on request.
    SendMessageW(session, WM_KTW_CLOSE_RESTART_DIALOGS, 1, 0);
    EXPECT_EQ(screen->restart_wait_dialog(), nullptr);
    EXPECT_EQ(screen->get_restart_state(), 0);
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->ended_locally != 0; }));
    EXPECT_FALSE(screen->nav_bar_watch().running()) << "the bar must not be restarted while the session ends";

    SendMessageW(session, WM_KTW_FORWARD_TO_PARENT, 0, 0);
    SendMessageW(session, WM_KTW_RESET_SUCCESS, 0, 0);
    std::vector<std::string> said;
    while (parent.read_line(line)) {
        said.push_back(line);
        if (line.rfind("reset", 0) == 0) {
            break;
        }
    }
    EXPECT_EQ(parent.wait_exit(), 0);
    auto times = [&](const std::string& wanted) { return std::count(said.begin(), said.end(), wanted); };
    EXPECT_EQ(times("waiting 3 " + hwnd_text()), 1) << "one 0x604 for two requests";
    EXPECT_EQ(
        times("forward " + std::to_string(reinterpret_cast<uintptr_t>(RedWindow::session_window())) + " 5"),
        1);
    EXPECT_EQ(times("reset 3 " + hwnd_text()), 1);
}

// Whenever the bar ends, the watch starts it again: killed while it is watched, or gone already when the
// watch begins (it ended right after it was started, before the watch's thread could open its process).
TEST_F(ScreenOperations, BarThatExitsIsStartedAgainUntilTheWatchStops) {
    const struct {
        const char* name;
        bool gone_before_the_watch;
    } ways[] = {{"killed while watched", false}, {"gone before the watch began", true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        fs::remove(folder_ + "/bar.log");
        nav_bar::forget();
        DWORD first = DWORD(nav_bar::NO_PROCESS);
        if (way.gone_before_the_watch) {
            ASSERT_EQ(CreateNavBar(screen->window, u"t"), 1);
            first = nav_bar::process_id();
            ::kill(pid_t(first), SIGKILL);
            ASSERT_TRUE(pump_until(kWaitMs, [&] { return ::kill(pid_t(first), 0) != 0; })) << "reaped";
            ASSERT_TRUE(screen->nav_bar_watch().Start(screen->window, u"t"));
        } else {
            ASSERT_NE(screen->StartNavBar(), 0);
            first = nav_bar::process_id();
            ASSERT_NE(nav_bar::window(), nullptr);
            ::kill(pid_t(first), SIGKILL);
        }
        ASSERT_NE(first, DWORD(nav_bar::NO_PROCESS));
        ASSERT_TRUE(pump_until(kWaitMs, [&] {
            DWORD now = nav_bar::process_id();
            return now != first && now != DWORD(nav_bar::NO_PROCESS) && nav_bar::window() != nullptr;
        }));
        DWORD second = nav_bar::process_id();
        // The bar handles the block, and each notice, as it gets to it: the sender's wait may have run out.
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return lines("block").size() >= 2; }));
        auto blocks = lines("block");
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(split(blocks[1])[1], std::to_string(second)) << "the new bar gets its own block";
        size_t mark = notices().size();
        screen->NotifyNavBar(9);
        ASSERT_TRUE(pump_until(kWaitMs, [&] { return lines("notice").size() > mark; }));
        auto notice_lines = lines("notice");
        ASSERT_EQ(notice_lines.size(), mark + 1);
        EXPECT_EQ(notice_lines.back(), "notice " + std::to_string(second) + " 9 0")
            << "notices go to the new bar";

        // Stopped: the watch ends at its next poll and leaves the bar running.
        screen->nav_bar_watch().stop();
        ASSERT_TRUE(pump_until(kWaitMs, [] { return nav_bar::process_id() == DWORD(nav_bar::NO_PROCESS); }));
        EXPECT_EQ(::kill(pid_t(second), 0), 0);
        EXPECT_EQ(lines("start").size(), 2u);
        ::kill(pid_t(second), SIGKILL);
    }
}

TEST_F(ScreenOperations, BarThatIsNeverReadyOrCannotBeFoundIsNotStarted) {
    std::u16string folder(BAR_FOLDER.begin(), BAR_FOLDER.end());
    const struct {
        const char* name;
        std::u16string path;
        DWORD type;
        bool starts;
    } cases[] = {
        {"path of 260 units", std::u16string(260, u'a'), REG_SZ, false},
        {"path not a string", folder, REG_BINARY, false},
        {"no program there", u"/nonexistent", REG_SZ, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_bar_path(c.path, c.type);
        EXPECT_EQ(CreateNavBar(screen->window, u"t"), 0);
        EXPECT_TRUE(lines("start").empty());
    }
    // No registry key at all: an empty registry.
    std::string registry = std::string(::getenv("KTW_REGISTRY_DIR"));
    ::setenv("KTW_REGISTRY_DIR", (folder_ + "/empty-registry").c_str(), 1);
    EXPECT_EQ(CreateNavBar(screen->window, u"t"), 0) << "no registry key";
    ::setenv("KTW_REGISTRY_DIR", registry.c_str(), 1);
    EXPECT_TRUE(lines("start").empty());

    // A bar that never says it is ready is terminated after the wait, the real bar's.
    nav_bar::set_ready_wait_ms(nav_bar::READY_WAIT_MS);
    set_bar_path(folder);
    ::setenv("KTW_NAV_BAR_MODE", "never-ready", 1);
    EXPECT_EQ(screen->StartNavBar(), 0);
    ::unsetenv("KTW_NAV_BAR_MODE");
    EXPECT_FALSE(screen->nav_bar_watch().running());
    auto started = lines("start");
    ASSERT_EQ(started.size(), 1u);
    pid_t pid = std::stoi(split(started[0])[1]);
    EXPECT_TRUE(pump_until(5000, [&] { return ::kill(pid, 0) != 0; })) << "the unready bar must be gone";
    EXPECT_EQ(nav_bar::process_id(), DWORD(nav_bar::NO_PROCESS));
}

}  // namespace

namespace {

std::u16string item_text(HWND dialog, int id) {
    WCHAR text[300] = {};
    GetDlgItemTextW(dialog, id, text, 300);
    return std::u16string(text);
}

// Clicks a control of a dialog (no window manager: the dialog's X window is a child of the root).
bool click_item(test_support::X11Observer& observer, HWND dialog, const std::string& title, int id) {
    Window x_dialog = observer.wait_for_window(title);
    HWND item = GetDlgItem(dialog, id);
    if (!x_dialog || !item) {
        return false;
    }
    RECT r{};
    GetWindowRect(item, &r);
    POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};  // screen coordinates
    ScreenToClient(dialog, &centre);
    observer.click(x_dialog, centre.x, centre.y);
    return true;
}

}  // namespace

TEST(NetworkDialogTexts, DelayElapsedTimeAndUserName) {
    const struct {
        uint32_t delay;
        const char16_t* text;
    } delays[] = {{1500, u"1.500ms"},     {1050, u"1.050ms"}, {2000, u"2ms"},
                  {999999, u"999.999ms"}, {1000000, u">=1s"}, {0, u"0ms"}};
    for (const auto& d : delays) {
        EXPECT_EQ(ShowNetworkDlg::delay_text(d.delay), d.text) << d.delay;
    }
    EXPECT_EQ(ShowNetworkDlg::elapsed_text(3725), u"1:02:05");
    EXPECT_EQ(ShowNetworkDlg::elapsed_text(360000), u"100:00:00");
    const std::string twenty = "abcdefghijklmnopqrst";
    EXPECT_EQ(ShowNetworkDlg::user_text(twenty), twenty);
    EXPECT_EQ(ShowNetworkDlg::user_text(twenty + "u"), twenty + "...");
    // A double-byte character over the 20-byte cut is left out whole.
    const std::string nineteen = twenty.substr(0, 19);
    EXPECT_EQ(ShowNetworkDlg::user_text(nineteen + "\xd6\xd0x"), nineteen + "...");
    EXPECT_EQ(ShowNetworkDlg::user_text(
                  "\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0"),
              "\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0\xd6\xd0...");
}

TEST_F(ScreenOperations, RestartQuestionFromTheParentIsAnsweredByAClickAndTheWaitTimesOut) {
    RestartDlgWait::set_periods(1500, 1500, 500, 100);
    test_support::ChildProgram parent("display_test_parent", {"--index", "5", "--no-policies",
                                                              "--ask-restart", "--until", "restart-timeout"});
    std::string line;
    ASSERT_TRUE(parent.read_line(line));
    ASSERT_TRUE(screen->ParseCommand("3 0 Office"));
    ASSERT_NE(screen->StartNavBar(), 0);
    HWND session = screen->window;

    // The parent's 0x905 opens the question, with the desktop's name; the bar hears code 3.
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->restart_dialog() != nullptr; }));
    HWND question = screen->restart_dialog();
    EXPECT_NE(item_text(question, 1010).find(u"是否重启vadi - [Office]"), std::u16string::npos);
    EXPECT_EQ(count(notices(), "3 0"), 1u);

    // OK, clicked: the session window opens the wait dialog and tells the parent (0x604).
    test_support::X11Observer observer;
    ASSERT_TRUE(click_item(observer, question, "重启vadi", IDOK));
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->restart_wait_dialog() != nullptr; }));
    EXPECT_EQ(screen->restart_dialog(), nullptr);
    HWND wait = screen->restart_wait_dialog();
    EXPECT_EQ(item_text(wait, 1003), u"正在重启请稍候，重启完成后将自动进入桌面系统");
    const UINT close_state = GetMenuState(GetSystemMenu(wait, FALSE), SC_CLOSE, MF_BYCOMMAND);
    EXPECT_TRUE(close_state != UINT(-1) && (close_state & MF_GRAYED))
        << "the wait cannot be closed by the user";
    EXPECT_EQ(count(notices(), "3 0"), 2u);

    // Its time-out: 0x60D to the parent, 0x606 to the session window, which closes the dialogs and tells the
    // bar (code 2).
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->restart_wait_dialog() == nullptr; }));
    EXPECT_EQ(screen->get_restart_state(), 0);
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return count(notices(), "2 0") >= 1; }));
    std::vector<std::string> said;
    while (parent.read_line(line)) {
        said.push_back(line);
        if (line.rfind("restart-timeout", 0) == 0) {
            break;
        }
    }
    EXPECT_EQ(parent.wait_exit(), 0);
    EXPECT_EQ(std::count(said.begin(), said.end(), "waiting 3 " + hwnd_text()), 1);
    EXPECT_EQ(std::count(said.begin(), said.end(), "restart-timeout 5"), 1);

    // Cancel: the dialog goes and the bar hears code 2 from it.
    size_t mark = notices().size();
    SendMessageW(session, WM_KTW_SHOW_RESTART, 0, 0);
    question = screen->restart_dialog();
    ASSERT_NE(question, nullptr);
    ASSERT_TRUE(click_item(observer, question, "重启vadi", IDCANCEL));
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->restart_dialog() == nullptr; }));
    EXPECT_EQ(count(notices(), "2 0", mark), 1u);
    EXPECT_EQ(screen->restart_wait_dialog(), nullptr);
    RestartDlgWait::set_periods(60000, 180000, 30000, 1000);
}

// The debug start command names no desktop: the restart question says "vadi" without empty brackets.
TEST_F(ScreenOperations, RestartQuestionOfAnUnnamedDesktopHasNoEmptyBrackets) {
    ASSERT_TRUE(screen->ParseCommand("debug ip 127.0.0.1 port 5900 vmid 1"));
    SendMessageW(screen->window, WM_KTW_SHOW_RESTART, 0, 0);
    HWND question = screen->restart_dialog();
    ASSERT_NE(question, nullptr);
    const std::u16string text = item_text(question, 1010);
    EXPECT_NE(text.find(u"是否重启vadi"), std::u16string::npos);
    EXPECT_EQ(text.find(u"["), std::u16string::npos) << "brackets around no name";
    SendMessageW(screen->window, WM_KTW_CLOSE_RESTART_DIALOGS, 0, 0);
    EXPECT_EQ(screen->restart_dialog(), nullptr);
}

// The restart command sent (the connection went while the wait dialog was open): the dialog says so and
// counts down, then the session window tells the parent the desktop was reset (0x520, 0x605). A dialog that
// has timed out counts down no more, so it cannot take the news.
TEST_F(ScreenOperations, RestartSentCountsDownToTheResetUnlessTimedOut) {
    RestartDlgWait::set_periods(60000, 180000, 30000, 100);
    test_support::ChildProgram parent("display_test_parent",
                                      {"--index", "5", "--no-policies", "--until", "reset"});
    std::string line;
    ASSERT_TRUE(parent.read_line(line));
    ASSERT_TRUE(screen->ParseCommand("3 0 Office"));
    HWND session = screen->window;
    EXPECT_FALSE(screen->on_restart_sent()) << "no dialog open";

    SendMessageW(session, WM_KTW_SHOW_RESTART_WAIT, 0, 0);
    HWND wait = screen->restart_wait_dialog();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(screen->on_restart_sent());
    EXPECT_EQ(item_text(wait, 1003), u"vadi重启命令发送成功!");
    EXPECT_EQ(item_text(wait, 1002), u"");
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->restart_wait_dialog() == nullptr; }));
    // The countdown's end posted the session window its news before the dialog went: the session tells the
    // parent once it has read it. A wait's turn may end between the two.
    ASSERT_TRUE(pump_until(kWaitMs, [] {
        MSG next;
        return !PeekMessageW(&next, nullptr, 0, 0, PM_NOREMOVE);
    }));
    std::vector<std::string> said;
    while (parent.read_line(line)) {
        said.push_back(line);
        if (line.rfind("reset", 0) == 0) {
            break;
        }
    }
    EXPECT_EQ(parent.wait_exit(), 0);
    EXPECT_EQ(std::count(said.begin(), said.end(), "reset 3 " + hwnd_text()), 1);

    // Timed out first (the restart's result said so): the news finds no countdown.
    SendMessageW(session, WM_KTW_CLOSE_RESTART_DIALOGS, 0, 0);
    SendMessageW(session, WM_KTW_SHOW_RESTART_WAIT, 0, 0);
    ASSERT_NE(screen->restart_wait_dialog(), nullptr);
    screen->ForwardRestartResult(0);
    EXPECT_FALSE(screen->on_restart_sent());
    RestartDlgWait::set_periods(60000, 180000, 30000, 1000);
}

TEST_F(ScreenOperations, NetworkDialogRefreshesItsTextsAndTellsTheBar) {
    ASSERT_NE(screen->StartNavBar(), 0);
    // 19 bytes and a double-byte character over the cut.
    SessionBlock::set_text(SessionBlock::VDI_USER_NAME, SessionBlock::VDI_USER_NAME_ROOM,
                           "abcdefghijklmnopqrs\xd6\xd0xyz");
    {
        NetworkStatsLock lock;
        lock.stats() = NetworkStats{};
        lock.stats().pings_sent = 50;
    }
    SendMessageW(screen->window, WM_KTW_SHOW_NETWORK, 0, 0);
    HWND dialog = screen->network_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item_text(dialog, 1019), u"abcdefghijklmnopqrs...");
    EXPECT_EQ(item_text(dialog, 1018), u">=1s") << "not reachable: the delay is a second";
    EXPECT_EQ(item_text(dialog, 1017), u"已断开");
    EXPECT_EQ(item_text(dialog, 1014), u"0") << "opening resets the counts";
    const std::string opened =
        "network " + split(lines("start")[0])[1] + " " + std::to_string(reinterpret_cast<uintptr_t>(dialog));
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return lines("network").size() == 1; }));
    EXPECT_EQ(lines("network"), std::vector<std::string>{opened});

    {
        NetworkStatsLock lock;
        lock.stats().icmp_state = 1;
        lock.stats().delay_us = 1050;
        lock.stats().pings_sent = 7;
        lock.stats().pongs_received = 6;
        lock.stats().total_pings_sent = 3725;
    }
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return item_text(dialog, 1018) == u"1.050ms"; }));
    EXPECT_EQ(item_text(dialog, 1014), u"7");
    EXPECT_EQ(item_text(dialog, 1015), u"6");
    EXPECT_EQ(item_text(dialog, 1020), u"1:02:05");
    EXPECT_EQ(item_text(dialog, 1017), u"已连接");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 1023)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1024)));

    test_support::X11Observer observer;
    ASSERT_TRUE(click_item(observer, dialog, "网络状态", IDCANCEL));
    ASSERT_TRUE(pump_until(kWaitMs, [&] { return screen->network_dialog() == nullptr; }));
    EXPECT_TRUE(pump_until(kWaitMs, [&] { return lines("network").size() == 3; }));
    EXPECT_EQ(lines("network").back(), "network " + split(lines("start")[0])[1] + " 0");
}
