// The network probe driven tick by tick from the test: when the ICMP echo runs, what quality the navigation
// bar is told, and the timers' call-backs against the probe's life time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/network_probe.h"
#include "platform/session_block.h"
#include "runtime/log.h"
#include "transport/channel/network_stats.h"
#include "winapi/testing/wait.h"
#include "winapi/windows.h"

namespace {

// Passes every message to the default procedure; the quality notices are never dispatched here,
// since drain() takes them off the queue with PeekMessageW.
LRESULT CALLBACK plain_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// One quality notice as it was posted: wParam carries the quality (0 to 5 in these cases) and
// lParam the delay in microseconds.
struct Notice {
    WPARAM quality;
    LPARAM delay_us;
};

class NetworkProbeTest : public testing::Test {
protected:
    // Session block and shared stats are cleared so that each test starts with zero counters. The
    // navigation bar is a message-only window (HWND_MESSAGE parent) and is handed to the probe as
    // its target. drain() then throws away any notice still queued from an earlier test.
    void SetUp() override {
        SessionBlock::clear();
        reset_stats();
        WNDCLASSW window_class = {};
        window_class.lpfnWndProc = plain_window_proc;
        window_class.lpszClassName = u"ProbeTestNavBar";
        RegisterClassW(&window_class);
        nav_bar = CreateWindowExW(0, u"ProbeTestNavBar", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                  nullptr);
        ASSERT_NE(nav_bar, nullptr);
        NetworkProbe::set_nav_bar_window(nav_bar);
        drain();
    }
    // The probe forgets the window before the window is destroyed, so no tick can post to a handle
    // that is gone.
    void TearDown() override {
        NetworkProbe::set_nav_bar_window(nullptr);
        DestroyWindow(nav_bar);
        SessionBlock::clear();
    }

    // Under NetworkStatsLock, the shared stats are replaced by a default-constructed NetworkStats.
    static void reset_stats() {
        NetworkStatsLock lock;
        lock.stats() = NetworkStats();
    }
    // Stands in for a pong: it writes the id the probe compares its ping ids against when it
    // decides whether to echo.
    static void set_last_answered(uint32_t id) {
        NetworkStatsLock lock;
        lock.stats().last_pong_id = id;
    }

    // Every 0x909 queued on the test thread (the window's and any thread message).
    std::vector<Notice> drain() {
        // The filter's lowest and highest message are both WM_NETWORK_QUALITY, and the handle is
        // null, so both window and thread messages match. PM_REMOVE means a second call returns
        // only notices posted since the first.
        std::vector<Notice> notices;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, NetworkProbe::WM_NETWORK_QUALITY, NetworkProbe::WM_NETWORK_QUALITY,
                            PM_REMOVE)) {
            notices.push_back(Notice{msg.wParam, msg.lParam});
        }
        return notices;
    }

    HWND nav_bar = nullptr;
    std::vector<uint32_t> posted;
    // icmp_calls counts the echo hook's calls; icmp_answers and icmp_ms are what the next echo
    // reports.
    int icmp_calls = 0;
    bool icmp_answers = true;
    double icmp_ms = 5;
    bool pc_in_one = false;
    // Three callbacks in the order of Hooks' members: the first records each posted ping id, the
    // second stands in for the ICMP echo, and the third reports PC-in-one mode. Tests copy this
    // set and replace single members.
    NetworkProbe::Hooks hooks{[this](uint32_t id, uint64_t) { posted.push_back(id); },
                              [this](double* ms) {
                                  icmp_calls++;
                                  *ms = icmp_ms;
                                  return icmp_answers;
                              },
                              [this] { return pc_in_one; }};
};

// Traced: ids 0 to 3 are each answered right after they are sent, so ping 4 goes out with the last
// answer at 3 and no echo. Ping 5 finds ping 4 unanswered and echoes once. After id 5 is answered,
// ping 6 goes out without an echo, giving 7 pings in all.
TEST_F(NetworkProbeTest, IcmpRunsOnlyOnceAPingBeforeTheLastIsUnanswered) {
    NetworkProbe probe(hooks);
    // Pongs answer pings 0 to 3; ping 4 stays unanswered.
    for (uint32_t id = 0; id < 5; id++) {
        probe.send_ping();
        if (id <= 3) {
            set_last_answered(id);
        }
    }
    EXPECT_EQ(icmp_calls, 0) << "with last answered 3 ping 4 goes out without an echo";
    probe.send_ping();  // ping 5 with ping 4 outstanding
    EXPECT_EQ(icmp_calls, 1);
    EXPECT_EQ(posted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // The counter is the next id to use: 6 once ids 0 to 5 are out.
    EXPECT_EQ(probe.ping_counter(), 6u);

    set_last_answered(5);
    probe.send_ping();
    EXPECT_EQ(icmp_calls, 1) << "answered again: no echo";

    NetworkStatsLock lock;
    EXPECT_EQ(lock.stats().pings_sent, 7u);
    EXPECT_EQ(lock.stats().total_pings_sent, 7u);
}

// A server that takes no ping: every tick is an echo, counted as a packet sent and, answered, as one
// received; no ping is posted. Once the server takes pings the ticks ping again, from id 0.
TEST_F(NetworkProbeTest, ServerWithoutPingsIsMeasuredByAnEchoAtEveryTick) {
    // Captured by reference, so setting it at the end switches the same probe back to pinging.
    bool takes_ping = false;
    NetworkProbe::Hooks echo_only = hooks;
    echo_only.server_takes_ping = [&takes_ping] { return takes_ping; };
    NetworkProbe probe(echo_only);
    // With icmp_ms at 5, the three ticks give quality 5, then 0, then 5; two answers make
    // pongs_received 2, and the last one leaves a delay of 5000 µs.
    const bool answers[] = {true, false, true};
    for (bool answered : answers) {
        icmp_answers = answered;
        probe.send_ping();
    }
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(icmp_calls, 3);
    std::vector<Notice> notices = drain();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].quality, 5u);
    EXPECT_EQ(notices[1].quality, 0u);
    EXPECT_EQ(notices[2].quality, 5u);
    {
        NetworkStatsLock lock;
        EXPECT_EQ(lock.stats().pings_sent, 3u);
        EXPECT_EQ(lock.stats().total_pings_sent, 3u);
        EXPECT_EQ(lock.stats().pongs_received, 2u);
        EXPECT_EQ(lock.stats().icmp_state, 1u);
        EXPECT_EQ(lock.stats().delay_us, 5000u);
    }

    takes_ping = true;
    probe.send_ping();
    // Id 0 shows that the echo-only ticks used up no ping ids.
    EXPECT_EQ(posted, (std::vector<uint32_t>{0}));
    EXPECT_EQ(icmp_calls, 3);
}

TEST_F(NetworkProbeTest, RoundTripGivesQualityDelayAndState) {
    struct Case {
        bool answered;
        double round_trip_ms;
        WPARAM quality;
        LPARAM delay_us;
        uint32_t icmp_state;
    } cases[] = {
        {true, 0.0, 5, 0, 1},        {true, 0.4, 5, 400, 1},      {true, 9, 5, 9000, 1},
        {true, 19, 4, 19000, 1},     {true, 49, 3, 49000, 1},     {true, 99, 2, 99000, 1},
        {true, 149, 1, 149000, 1},   {true, 150, 0, 150000, 1},   {true, 999.5, 0, 999500, 1},
        {true, 1000, 0, 1000000, 0}, {true, 4000, 0, 1000000, 0}, {false, 0, 0, 1000000, 0},
    };
    NetworkProbe probe(hooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answered " << c.answered << " round trip " << c.round_trip_ms);
        icmp_answers = c.answered;
        icmp_ms = c.round_trip_ms;
        // Each direct echo posts exactly one notice.
        probe.request_icmp_ping();
        std::vector<Notice> notices = drain();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].quality, c.quality);
        EXPECT_EQ(notices[0].delay_us, c.delay_us);
        NetworkStatsLock lock;
        EXPECT_EQ(lock.stats().icmp_state, c.icmp_state);
        // The stored quality and delay are checked only while icmp_state is 1.
        if (c.icmp_state) {
            EXPECT_EQ(lock.stats().quality, uint32_t(c.quality));
            EXPECT_EQ(lock.stats().delay_us, uint32_t(c.delay_us));
        }
    }
}

// The log at its default level gets a change of the link's state, at most once in the period; every echo is
// a DEBUG line. The clock is the test's: each echo is a tick a second after the last.
TEST_F(NetworkProbeTest, LinkStateChangesAreLoggedAtAPaceEchoesOnlyAtDebug) {
    // getpid keeps concurrent runs on separate files. Restore's destructor resets the threshold,
    // closes the log and deletes the file, even when an ASSERT leaves the test early.
    const std::string path = testing::TempDir() + "network_probe_log_" + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    log_set_file(file);
    struct Restore {
        std::string path;
        ~Restore() {
            log_set_threshold(LOG_LEVEL_INFO);
            log_close();
            std::remove(path.c_str());
        }
    } restore{path};
    uint64_t now = 1000000;
    NetworkProbe::Hooks clocked = hooks;
    clocked.now_ms = [&now] { return now; };
    NetworkProbe probe(clocked);
    // The probe's lines at INFO, from the mark on.
    size_t mark = 0;
    // Rereads the whole file and keeps probe lines whose line index is at least mark, then
    // advances mark by the number returned.
    auto lines = [&] {
        std::ifstream in(path);
        std::vector<std::string> found;
        std::string line;
        for (size_t n = 0; std::getline(in, line); n++) {
            if (n >= mark && line.find("{NetworkProbe::") != std::string::npos) {
                found.push_back(line);
            }
        }
        mark += found.size();
        return found;
    };
    // One echo per second with the round trip given (a negative one: unanswered).
    auto echoes = [&](const std::vector<double>& round_trips) {
        for (double ms : round_trips) {
            icmp_answers = ms >= 0;
            icmp_ms = ms;
            probe.request_icmp_ping();
            now += 1000;
        }
    };

    // Four echoes in the same state give one INFO line: the first one sets the state.
    echoes({5, 5, 5, 5});
    std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("icmp 5000.000000: link quality 5"), std::string::npos) << logged[0];
    // A change within the period waits; a change back before it ends is never logged.
    echoes({15, 15, 5, -1, -1});
    EXPECT_TRUE(lines().empty());
    now += NetworkProbe::LINK_LOG_PERIOD_MS;
    // The period has passed, so the unanswered state is logged once. The 1500 ms echo keeps
    // quality 0 and adds nothing.
    echoes({-1, -1, 1500});
    logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("icmp: no answer, link quality 0"), std::string::npos) << logged[0];

    // At DEBUG every echo's round trip is there (the link's state stays: no INFO line).
    log_set_threshold(LOG_LEVEL_DEBUG);
    // The round trip is printed in microseconds with six decimals: 1500 ms appears as
    // 1500000.000000.
    echoes({1500, 1500, 1500});
    logged = lines();
    log_set_threshold(LOG_LEVEL_INFO);
    ASSERT_EQ(logged.size(), 3u);
    for (const std::string& line : logged) {
        EXPECT_NE(line.find("icmp 1500000.000000 {"), std::string::npos) << line;
    }

    // A minute of a link that flaps between two qualities at every echo: three lines at most.
    now += NetworkProbe::LINK_LOG_PERIOD_MS;
    // Sixty one-second echoes alternating between 5 ms and 15 ms. Changes are logged at most once
    // per period, which is what the upper bound checks.
    for (int second = 0; second < 60; second++) {
        echoes({second % 2 ? 15.0 : 5.0});
    }
    logged = lines();
    EXPECT_GE(logged.size(), 2u);
    EXPECT_LE(logged.size(), 60000u / NetworkProbe::LINK_LOG_PERIOD_MS);
}

// The cases show that a missing window blocks every notice. NO_PROBE_NOTICES together with
// PC-in-one mode blocks only unanswered echoes. Either condition alone lets the notice through.
TEST_F(NetworkProbeTest, NoticesGoNowhereWithoutANavigationBarOrWhenForbidden) {
    NetworkProbe probe(hooks);
    struct Case {
        const char* name;
        bool nav_bar;
        uint32_t word_880;
        bool pc_in_one;
        bool answered;
        size_t notices;
    } cases[] = {
        {"answered, no window", false, 0, false, true, 0},
        {"unanswered, no window", false, 0, false, false, 0},
        {"unanswered, word 880 in PC-in-one mode", true, 1, true, false, 0},
        {"unanswered, word 880 alone", true, 1, false, false, 1},
        {"unanswered, PC-in-one mode alone", true, 0, true, false, 1},
        {"answered, word 880 in PC-in-one mode", true, 1, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Window, session word and mode are all set on every pass, so no case inherits the
        // previous one's settings.
        NetworkProbe::set_nav_bar_window(c.nav_bar ? nav_bar : nullptr);
        SessionBlock::set_u32(SessionBlock::NO_PROBE_NOTICES, c.word_880);
        pc_in_one = c.pc_in_one;
        icmp_answers = c.answered;
        probe.request_icmp_ping();
        // A null handle must not turn into a thread message on the caller's queue either.
        EXPECT_EQ(drain().size(), c.notices);
    }
}

// Four threads tick at once. The slow post_ping counts how many are inside it, so a peak of 1
// shows the ticks ran one after another. The ids are sorted because the thread order varies.
TEST_F(NetworkProbeTest, OverlappingTicksRunOneAfterTheOther) {
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::mutex ids_lock;
    std::vector<uint32_t> ids;
    NetworkProbe::Hooks slow = hooks;
    slow.post_ping = [&](uint32_t id, uint64_t) {
        int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            std::lock_guard<std::mutex> lock(ids_lock);
            ids.push_back(id);
        }
        inside--;
    };
    NetworkProbe probe(slow);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&probe] { probe.send_ping(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(most_inside.load(), 1);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3}));
}

// The callback sleeps 300 ms. reset() destroys the probe while the callback is still inside, so
// finished being true shows the destructor waited for it.
TEST_F(NetworkProbeTest, DestructionWaitsForARunningTick) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    NetworkProbe::Hooks slow = hooks;
    slow.post_ping = [&](uint32_t, uint64_t) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    };
    std::unique_ptr<NetworkProbe> probe(new NetworkProbe(slow));
    probe->start_ping_timer();
    ASSERT_TRUE(probe->ping_timer_running());
    // Waits up to 10000 ms for the timer's first tick to enter post_ping.
    ASSERT_TRUE(test_support::wait_until(10000, [&] { return entered.load(); }))
        << "the ping timer is due at once";
    probe.reset();
    EXPECT_TRUE(finished) << "the probe went while its call-back still ran";
}

TEST_F(NetworkProbeTest, GuestAddressTimerCallsItsRequestOnce) {
    std::atomic<int> calls{0};
    NetworkProbe probe(hooks);
    probe.start_guest_address_timer([&calls] { calls++; });
    // Had this second request taken over, calls would show 100 added.
    probe.start_guest_address_timer([&calls] { calls += 100; });  // already running: ignored
    test_support::wait_until(10000, [&] { return calls != 0; });
    // stop() ends the timer before its next firing, so the count stays at one.
    probe.stop();
    EXPECT_EQ(calls.load(), 1) << "due at once, then only after five seconds";
}

}  // namespace
