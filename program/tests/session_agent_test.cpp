// The running program's guest agent and link: storms of clipboard and address changes cost only their last
// change, pastes end or go through without extra copies, and the link is measured by ICMP echoes.
#include "session_wiring_fixture.h"
#include "winapi/testing/sanitizers.h"

namespace {

using namespace session_wiring;
namespace fs = std::filesystem;
using fake_spice::put32;

// A guest that grabs and releases its clipboard without end (100,000 pairs, 2,000 agent messages in each
// server message): the main channel answers a ping after every server message, and the program applies at
// most the last change of what it read at once (the owner changes it logs stay within two per server
// message, not one per grab and per release). The last grab holds: a paste asks the guest for its text and
// gets the guest's answer.
TEST_F(SessionWiringTest, GuestClipboardStormCostsOnlyItsLastChange) {
    KTW_REQUIRE_PROGRAM("xclip");
    start_with_parent("{\"clipboard\":1}");
    link_main_with_agent();
    const uint32_t kGrab = 7, kRequest = 8, kRelease = 9, kData = 4, kText = 1;
    const uint32_t pairs = 100000, per_message = 1000;
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < per_message; i++) {
        for (const std::vector<uint8_t>& m :
             {fake_agent::agent_message(kGrab, words({kText})), fake_agent::agent_message(kRelease, {})}) {
            batch.insert(batch.end(), m.begin(), m.end());
        }
    }
    const uint32_t messages = pairs / per_message;
    ASSERT_NO_FATAL_FAILURE(send_batches_answering_pings(batch, messages));
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));
    EXPECT_LE(count_in_log("new clipboard owner"), 2u * messages + 1);

    std::string pasted;
    std::thread paste([&] { paste_clipboard(30, &pasted); });
    fake_agent::AgentMessage request;
    EXPECT_TRUE(server.wait_agent_message(kRequest, &request, 1, kWaitMs));
    EXPECT_EQ(words({kText}), request.body);
    std::vector<uint8_t> answer = words({kText});
    const std::string text = "the storm is over";
    answer.insert(answer.end(), text.begin(), text.end());
    server.send_agent_message(kData, answer);
    paste.join();
    EXPECT_EQ(text, pasted);
}

// A guest whose agent never announced clipboard by demand still grabs its clipboard: a local paste cannot be
// asked of it, so it ends at once without data (and the guest is asked nothing), where it held the session's
// main thread until the render timed out. The window's side decides that alone, also while the main channel's
// thread is busy (here waiting, until the session ends, for a display channel that never comes), where it
// waited for that thread to take the request.
TEST_F(SessionWiringTest, PasteThatCannotBeAskedOfTheGuestEndsAtOnce) {
    KTW_REQUIRE_PROGRAM("xclip");
    start_with_parent("{\"clipboard\":1}");
    const uint32_t kGrab = 7, kRequest = 8, kText = 1, kClipboardByDemand = 1u << 5;
    ASSERT_NO_FATAL_FAILURE(link_main_with_agent(0xFFFFFFFF & ~kClipboardByDemand));
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));

    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "main channel busy" : "main channel idle");
        if (busy) {
            const uint16_t kWaitForChannels = 5;
            std::vector<uint8_t> wait = {1, 2, 0};  // the display channel, id 0, at its first message
            put32(wait, 1);
            put32(wait, 0);
            server.send(kWaitForChannels, wait);
        }
        std::string pasted;
        ASSERT_TRUE(paste_clipboard(60, &pasted));
        EXPECT_EQ("", pasted);
        const std::string log = session->log();
        EXPECT_NE(std::string::npos, log.find("the agent takes no clipboard request")) << log;
        EXPECT_EQ(std::string::npos, log.find("timed out"))
            << "the paste waited for an answer never asked for";
    }
    EXPECT_EQ(0u, server.count_agent_messages(kRequest));
}

// A guest that sends its address without end, each message another than the last (50,000 in 1,000-message
// server messages), to a session whose watermark shows the guest's IP and MAC: the main channel answers a
// ping after every server message, and the application is told at most one change per server message (each
// one a redraw of the watermark), not one per message. The last address holds.
TEST_F(SessionWiringTest, GuestAddressStormCostsOnlyItsLastChange) {
    start_with_parent("{}", {}, {"--watermark", "0x1D"});
    link_main_with_agent();
    // The window shown, with its watermark.
    link_display();
    display_channel->send_message(314, surface(0, 320, 200));
    display_channel->send_message(102);
    ASSERT_TRUE(session->wait_log("water mark start success", kWaitMs)) << session->log();
    const uint32_t kAddress = 36, per_message = 1000, total = 50000;
    auto address = [](const std::string& ip, const std::string& mac) {
        std::vector<uint8_t> body = {uint8_t(ip.size()), uint8_t(mac.size())};
        body.insert(body.end(), ip.begin(), ip.end());
        body.insert(body.end(), mac.begin(), mac.end());
        return fake_agent::agent_message(kAddress, body);
    };
    std::vector<uint8_t> batch;
    for (uint32_t i = 0; i < per_message; i++) {
        std::vector<uint8_t> m =
            i % 2 ? address("10.0.0.1", "00:11:22:33:44:01") : address("10.0.0.2", "00:11:22:33:44:02");
        batch.insert(batch.end(), m.begin(), m.end());
    }
    uint32_t messages = total / per_message;
    ASSERT_NO_FATAL_FAILURE(send_batches_answering_pings(batch, messages));
    server.send_agent_data(address("10.9.8.7", "00:11:22:33:44:99"));
    messages++;
    ASSERT_TRUE(session->wait_log("guest address now ip 10.9.8.7 mac 00:11:22:33:44:99", kWaitMs));
    EXPECT_LE(count_in_log("guest address now"), size_t(messages));
}

// The memory the session holds at its peak (VmHWM) or now (VmRSS), in bytes.
uint64_t session_memory(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoull(line.substr(strlen(field) + 1)) * 1024;
        }
    }
    return 0;
}

// A large text from the guest on its way to a local paste: the agent message being reassembled and the
// clipboard's own UTF-16 block are each held once, the conversions going piece by piece (copies made while
// a result grew, of the whole block on its way out and by each conversion took the peak past seven times
// the text), and the paste gets the guest's text whole.
TEST_F(SessionWiringTest, GuestsLargeTextIsPastedWithoutExtraCopies) {
    KTW_REQUIRE_PROGRAM("xclip");
#ifdef KTW_UNDER_ADDRESS_SANITIZER
    // AddressSanitizer keeps freed blocks in a quarantine that the session's resident size would count.
    const char* options = getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
#endif
    start_with_parent("{\"clipboard\":1}");
#ifdef KTW_UNDER_ADDRESS_SANITIZER
    if (options) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
#endif
    link_main_with_agent();
    const uint32_t kGrab = 7, kRequest = 8, kData = 4, kText = 1;
    // Blocks this large are mapped on their own by the allocator: what the session frees leaves it.
    const size_t size = 32u << 20;
    server.send_agent_message(kGrab, words({kText}));
    ASSERT_TRUE(session->wait_log("new clipboard owner: guest", kWaitMs));
    std::vector<uint8_t> answer = words({kText});
    answer.reserve(4 + size);
    for (size_t i = 0; i < size; i++) {
        answer.push_back(uint8_t('a' + i % 26));
    }
    const uint64_t before = session_memory(session->pid(), "VmRSS:");
    ASSERT_NE(0u, before);

    std::string pasted;
    std::thread paste([&] { paste_clipboard(120, &pasted); });
    EXPECT_TRUE(server.wait_agent_message(kRequest, nullptr, 1, kWaitMs));
    // Under load the text takes longer to arrive than the paste's time-out: the paste waits while it comes.
    server.send_agent_message(kData, answer, 1 << 20);
    paste.join();
    const uint64_t peak = session_memory(session->pid(), "VmHWM:");
    const std::string log = session->log();
    ASSERT_EQ(size, pasted.size()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(std::equal(pasted.begin(), pasted.end(), answer.begin() + 4));
    if (test_support::kUnderThreadSanitizer) {
        // ThreadSanitizer's shadow of what the session writes, several times the text and given back late, is
        // no measure of the session's copies: there the whole text pasted is what the test shows.
        return;
    }
    // The message and the clipboard's UTF-16 block (twice the text): three times the text, and some room
    // for the pieces being converted (more under the sanitizer, whose allocator adds its own). A further copy
    // of the text goes past it.
#ifdef KTW_UNDER_ADDRESS_SANITIZER
    const size_t room = size * 3 / 4;
#else
    const size_t room = size / 2;
#endif
    EXPECT_LE(peak - std::min(peak, before), 3 * size + room) << "peak " << peak << ", before " << before;
    // Once the paste has ended only the clipboard's block stays.
    uint64_t now = 0;
    test_support::wait_until(kWaitMs, [&] {
        now = session_memory(session->pid(), "VmRSS:");
        return now <= before + 2 * size + size / 2;
    });
    EXPECT_LE(now - std::min(now, before), 2 * size + size / 2) << "now " << now << ", before " << before;
}

// A server that takes the client's pings (main capability 16) and leaves them unanswered: the session
// measures the round trip with an ICMP echo to its host, over a raw socket where unprivileged ping sockets
// are refused (root may always open one), and logs the round trip. Only where neither is allowed does it
// say so, once.
TEST_F(SessionWiringTest, UnansweredPingsAreMeasuredWithAnIcmpEcho) {
    start_with_parent("{}");
    ASSERT_TRUE(server.accept_main({1u << 16}));
    server.send_init();
    const bool measured = session->wait_log("icmp ", kWaitMs);
    const std::string log = session->log();
    if (!measured && log.find("ICMP echo not permitted") != std::string::npos) {
        ASSERT_NE(0u, geteuid()) << "root may open raw sockets";
        GTEST_SKIP() << "this user may open neither ping sockets nor raw ones";
    }
    EXPECT_TRUE(measured) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(std::string::npos, log.find("ICMP ERROR")) << "every echo to the loopback is answered";
}

// QEMU's server takes no ping of the client's: the session measures the link with an ICMP echo to the
// server's host every second instead, where it measured nothing and showed a healthy link as lost. The
// navigation bar is told the loopback's quality (0x909), and the network state file ("base netstat") shows
// it, with the echoes counted as packets sent and received.
TEST_F(SessionWiringTest, StandardServersLinkIsMeasuredWithIcmpEchoes) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    qemu_peer::Qemu qemu;
    ASSERT_TRUE(qemu.start("disable-ticketing=on")) << qemu.output();
    // The navigation bar's stand-in, started from the folder the registry names, logs what it is told.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient",
                                             0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    const std::string folder = NAV_BAR_FOLDER;
    const std::u16string wide_folder(folder.begin(), folder.end());
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide_folder.c_str()),
                             DWORD((wide_folder.size() + 1) * sizeof(char16_t))));
    RegCloseKey(key);
    const fs::path bar_log = home / "bar.log";
    Session::Options options;
    options.environment = {{"KTW_NAV_BAR_LOG", bar_log.string()}};
    ASSERT_NO_FATAL_FAILURE(start_with_parent_at(qemu.port, "{}", options));
    ASSERT_TRUE(session->wait_log("display 0: using", kWaitMs)) << session->log();

    // What the bar was told last, and what the state file says, until both show the link up.
    auto bar_quality = [&] {
        std::istringstream lines(session_process::file_text(bar_log));
        std::string line;
        long quality = -1, delay = -1;
        while (std::getline(lines, line)) {
            std::istringstream words_of(line);
            std::string word;
            long pid = 0;
            if (words_of >> word >> pid && word == "quality") {
                words_of >> quality >> delay;
            }
        }
        return std::make_pair(quality, delay);
    };
    auto field = [](const std::string& text, const std::string& name) {
        size_t at = text.find(name + " = ");
        return at == std::string::npos ? -1L : std::stol(text.substr(at + name.size() + 3));
    };
    const fs::path state_file = home / "tmp" / "NetworkStateInfo.txt";
    std::string state;
    std::pair<long, long> told;
    bool measured = session_process::wait_until(kWaitMs, [&] {
        EXPECT_EQ(0, remote("netstat"));
        state = session_process::file_text(state_file);
        told = bar_quality();
        // Four echoes at least, so that a line for each would show.
        return field(state, "NetworkState") >= 1 && field(state, "RecvPingNum") >= 4 && told.first >= 1;
    });
    const std::string log = session->log();
    if (!measured && log.find("ICMP echo not permitted") != std::string::npos) {
        ASSERT_NE(0u, geteuid()) << "root may open raw sockets";
        GTEST_SKIP() << "this user may open neither ping sockets nor raw ones";
    }
    EXPECT_TRUE(measured) << state << "\nbar: quality " << told.first << " delay " << told.second;
    EXPECT_LT(field(state, "NetworkDelay"), 1000000L) << state;
    EXPECT_GE(field(state, "SendPingNum"), field(state, "RecvPingNum")) << state;
    EXPECT_LT(told.second, 1000000L);
    // The link's quality is logged when it changes, at most once in 20 s, each echo only at DEBUG: the first
    // echo's line is the only one yet.
    size_t probe_lines = 0;
    for (size_t at = log.find("{NetworkProbe::"); at != std::string::npos;
         at = log.find("{NetworkProbe::", at + 1)) {
        probe_lines++;
    }
    EXPECT_EQ(1u, probe_lines) << log;
    EXPECT_NE(std::string::npos, log.find("link quality ")) << log;
    // The echo is all the probe sends: QEMU's main channel never sees the maker's ping.
    const std::string output = qemu.output();
    EXPECT_EQ(std::string::npos, output.find("failed to parse message type")) << output;
}

}  // namespace
