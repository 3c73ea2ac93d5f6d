// The dynamic channels end to end: the real KTWSession started by the test parent, whose session block asks
// for the clipboard plug-in (the echo stand-in in the folder the test names as ProgramFiles) and for a
// clipboard rate; a main-channel server of our own plays the guest agent and opens, feeds and closes
// channels with dynamic-channel PDUs in agent messages of type 15.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "peer_process.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/testing/wait.h"

using namespace fake_agent;

namespace {

namespace fs = std::filesystem;
typedef std::vector<uint8_t> Bytes;

const uint32_t kDvcType = 15;
const uint32_t kClipRate = 20000;
const uint16_t kPong = 3;
// The limits the session keeps a guest to: open channels, and bytes being reassembled over all channels.
const uint32_t kMaxOpenChannels = 1024;
const uint32_t kMaxMessage = 16u << 20;
const uint32_t kMaxReassembly = 64u << 20;

void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

Bytes create_pdu(uint8_t id, const std::string& name) {
    Bytes pdu{0x10, id};
    pdu.insert(pdu.end(), name.begin(), name.end());
    pdu.push_back(0);
    return pdu;
}
Bytes data_pdu(uint8_t id, const Bytes& payload) {
    Bytes pdu{0x30, id};
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}
Bytes data_first_pdu(uint8_t id, uint32_t total, const Bytes& payload) {
    Bytes pdu{0x28, id};  // four-byte total, one-byte id
    put32(pdu, total);
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}
Bytes create_response(uint8_t id, bool ok) {
    Bytes pdu{0x10, id};
    put32(pdu, ok ? 0 : 0xFFFFFFFFu);
    return pdu;
}
Bytes client_close(uint8_t id) {
    Bytes pdu{0x42};
    put32(pdu, id);
    return pdu;
}

// With a four-byte id.
Bytes create_pdu32(uint32_t id, const std::string& name) {
    Bytes pdu{0x12};
    put32(pdu, id);
    pdu.insert(pdu.end(), name.begin(), name.end());
    pdu.push_back(0);
    return pdu;
}
Bytes create_response32(uint32_t id, bool ok) {
    Bytes pdu{0x12};
    put32(pdu, id);
    put32(pdu, ok ? 0 : 0xFFFFFFFFu);
    return pdu;
}
Bytes data_pdu32(uint32_t id, const Bytes& payload) {
    Bytes pdu{0x32};
    put32(pdu, id);
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}

Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = uint8_t(i * 13 + 1);
    }
    return bytes;
}

class DvcProgramTest : public testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("ktw_dvc_test_" + std::to_string(getpid()));
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        setenv("ProgramFiles", DVC_PLUGIN_ROOT, 1);
    }
    void TearDown() override {
        // The server goes away: the session tells the parent (0x607), which then ends.
        server.close();
        if (parent) {
            pclose(parent);
        }
        if (session > 0) {
            kill(session, SIGKILL);
            waitpid(session, nullptr, 0);
        }
        unsetenv("ProgramFiles");
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The test parent hands the session a block asking for the clipboard plug-in (component word 1, bit 0)
    // and a clipboard rate; the session connects to our server.
    void start_session() {
        const std::string command =
            std::string(TEST_PARENT_PATH) + " --index 4 --port " + std::to_string(server.port()) +
            " --u32 848=1 --u32 1384=" + std::to_string(kClipRate) + " --until ended --deadline 60000";
        parent = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, parent);
        char line[512];
        ASSERT_NE(nullptr, fgets(line, sizeof(line), parent));
        ASSERT_EQ(0, std::string(line).rfind("ready ", 0)) << line;
        session = peer_process::start({KTWSESSION_PATH, "4", "1"});
        ASSERT_TRUE(server.accept_main({}, fake_spice::kDefaultTimeoutMs * 4));
        server.send_init();
    }

    // Sends one PDU in an agent message (cut across server messages of chunk bytes when chunk > 0) and
    // returns the PDUs the client sent back until count of them arrived.
    std::vector<Bytes> exchange(const Bytes& pdu, size_t count, size_t chunk = 0) {
        const size_t before = server.count_agent_messages(kDvcType);
        server.send_agent_message(kDvcType, pdu, chunk);
        return replies(before, count);
    }
    std::vector<Bytes> replies(size_t before, size_t count) {
        std::vector<Bytes> out;
        if (count == 0 || !server.wait_agent_message(kDvcType, nullptr, before + count)) {
            return out;
        }
        for (const AgentMessage& m : server.agent_messages()) {
            if (m.type == kDvcType) {
                out.push_back(m.body);
            }
        }
        return std::vector<Bytes>(out.begin() + before, out.end());
    }
    // The data of DATA and DATA_FIRST PDUs with four-byte ids, joined.
    static Bytes payload(const std::vector<Bytes>& pdus) {
        Bytes whole;
        for (const Bytes& pdu : pdus) {
            const size_t header = (pdu[0] >> 4) == 2 ? 9 : 5;
            whole.insert(whole.end(), pdu.begin() + header, pdu.end());
        }
        return whole;
    }

    // A ping on the main channel; the client's pongs are counted with count_pongs.
    void ping(uint32_t id) {
        Bytes body;
        put32(body, id);
        put32(body, 0);
        put32(body, 0);
        server.send(MSG_PING, body);
    }
    size_t count_pongs() { return server.count_messages(kPong); }
    bool wait_pongs(size_t count) {
        return test_support::wait_until(120000, [&] { return count_pongs() >= count; });
    }

    std::string session_process_log() {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(home, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().filename() == "ktwlog.log") {
                std::ifstream in(it->path());
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
        }
        return "";
    }

    fs::path home;
    MainServer server;
    FILE* parent = nullptr;
    pid_t session = 0;
};

TEST_F(DvcProgramTest, GuestOpensFeedsAndClosesChannelsServedByAPlugin) {
    KTW_REQUIRE_XVFB();
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    start_session();

    // A name no plug-in listens for is refused; the echo plug-in's names are served.
    EXPECT_EQ(exchange(create_pdu(3, "NOBODY"), 1), std::vector<Bytes>{create_response(3, false)});
    EXPECT_EQ(exchange(create_pdu(1, "ECHO"), 1), std::vector<Bytes>{create_response(1, true)});
    EXPECT_EQ(exchange(create_pdu(2, "KTW_DYNVC_KTWCLIP"), 1), std::vector<Bytes>{create_response(2, true)});

    // The plug-in got its configuration block from the session's settings.
    Bytes config;
    for (uint32_t word : {5u, 0u, 1u, kClipRate, 0u}) {
        put32(config, word);
    }
    EXPECT_EQ(payload(exchange(data_pdu(1, {'C', 'O', 'N', 'F', 'I', 'G'}), 1)), config);

    // In one piece, also with the agent message itself cut across server messages.
    const Bytes message = pattern(24);
    EXPECT_EQ(payload(exchange(data_pdu(1, message), 1)), message);
    EXPECT_EQ(payload(exchange(data_pdu(1, message), 1, 7)), message);
    // Cut into DATA_FIRST and DATA at every boundary: one whole echo each time.
    for (size_t cut = 0; cut <= message.size(); cut++) {
        SCOPED_TRACE(cut);
        const size_t before = server.count_agent_messages(kDvcType);
        server.send_agent_message(kDvcType, data_first_pdu(1, uint32_t(message.size()),
                                                           Bytes(message.begin(), message.begin() + cut)));
        if (cut < message.size()) {
            server.send_agent_message(kDvcType, data_pdu(1, Bytes(message.begin() + cut, message.end())));
        }
        EXPECT_EQ(payload(replies(before, 1)), message);
    }
    // A message larger than one PDU on the rate-capped channel comes back whole, cut at 2028 bytes.
    const Bytes large = pattern(5000);
    std::vector<Bytes> echoed = exchange(data_pdu(2, large), 3);
    ASSERT_EQ(echoed.size(), 3u);
    EXPECT_EQ(echoed[0].size(), 2028u);
    EXPECT_EQ(payload(echoed), large);

    // The guest closes; data after that reaches nothing.
    EXPECT_EQ(exchange(Bytes{0x40, 1}, 1), std::vector<Bytes>{client_close(1)});
    const size_t before = server.count_agent_messages(kDvcType);
    server.send_agent_message(kDvcType, data_pdu(1, message));
    EXPECT_EQ(payload(exchange(data_pdu(2, message), 1)), message);  // the other channel still answers
    EXPECT_EQ(server.count_agent_messages(kDvcType), before + 1);

    // The session made the clipboard channel's flow control from its settings.
    EXPECT_NE(std::string::npos, session_process_log().find("rate limite (clip map = " +
                                                            std::to_string(kClipRate) + ", disk map = 0)"));
}

// A guest that opens channel after channel: the first kMaxOpenChannels are served, every later CREATE is
// refused as for an unknown name, each one answered in order, and the main channel answers pings all along.
// The open channels are all still reached, the newest as the oldest.
TEST_F(DvcProgramTest, OpenChannelsAreBoundedAndEveryCreateIsAnswered) {
    KTW_REQUIRE_XVFB();
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    start_session();

    const uint32_t creates = 50000;
    const uint32_t per_message = 500;
    const size_t before = server.count_agent_messages(kDvcType);
    uint32_t pings = 0;
    for (uint32_t first = 0; first < creates; first += per_message) {
        Bytes stream;
        for (uint32_t id = first; id < first + per_message; id++) {
            const Bytes message = agent_message(kDvcType, create_pdu32(id, "ECHO"));
            stream.insert(stream.end(), message.begin(), message.end());
        }
        server.send_agent_data(stream);
        if ((first / per_message) % 10 == 0) {
            ping(++pings);
        }
    }
    ASSERT_TRUE(wait_pongs(pings)) << count_pongs() << " of " << pings << " pings answered";
    ASSERT_TRUE(server.wait_agent_message(kDvcType, nullptr, before + creates, 120000))
        << server.count_agent_messages(kDvcType) - before << " of " << creates << " creates answered";
    std::vector<Bytes> answers = replies(before, creates);
    ASSERT_EQ(answers.size(), creates);
    size_t wrong = 0;
    for (uint32_t id = 0; id < creates; id++) {
        wrong += answers[id] != create_response32(id, id < kMaxOpenChannels);
    }
    EXPECT_EQ(wrong, 0u);

    const Bytes message = pattern(24);
    for (uint32_t id : {0u, kMaxOpenChannels / 2, kMaxOpenChannels - 1}) {
        EXPECT_EQ(payload(exchange(data_pdu32(id, message), 1)), message) << id;
    }
    // A refused channel gets nothing; once the guest closes one, a new one is served.
    const size_t quiet = server.count_agent_messages(kDvcType);
    server.send_agent_message(kDvcType, data_pdu32(kMaxOpenChannels, message));
    EXPECT_EQ(exchange(Bytes{0x40, 7}, 1), std::vector<Bytes>{client_close(7)});
    EXPECT_EQ(server.count_agent_messages(kDvcType), quiet + 1);
    EXPECT_EQ(exchange(create_pdu32(creates, "ECHO"), 1),
              std::vector<Bytes>{create_response32(creates, true)});
    EXPECT_EQ(payload(exchange(data_pdu32(creates, message), 1)), message);
    ping(++pings);
    EXPECT_TRUE(wait_pongs(pings));
}

// Messages being reassembled hold at most kMaxReassembly bytes over all channels: the channel whose
// DATA_FIRST would go past it is closed, the others keep theirs, and what a closed channel held is given
// back for the next message.
TEST_F(DvcProgramTest, ReassemblyHeldOverAllChannelsIsBounded) {
    KTW_REQUIRE_XVFB();
    setenv("DISPLAY", test_support::xvfb_display().c_str(), 1);
    start_session();

    const uint8_t full = uint8_t(kMaxReassembly / kMaxMessage);
    for (uint8_t id = 1; id <= full + 2; id++) {
        ASSERT_EQ(exchange(create_pdu(id, "ECHO"), 1), std::vector<Bytes>{create_response(id, true)})
            << int(id);
    }
    // Each of the first channels starts a message of the largest size; none is answered or closed.
    const size_t before = server.count_agent_messages(kDvcType);
    for (uint8_t id = 1; id <= full; id++) {
        server.send_agent_message(kDvcType, data_first_pdu(id, kMaxMessage, pattern(100)));
    }
    // The next message, however small, would take the total past the bound: its channel is closed.
    const Bytes message = pattern(24);
    const uint8_t grows = full + 1;
    EXPECT_EQ(
        exchange(data_first_pdu(grows, uint32_t(message.size()), Bytes(message.begin(), message.begin() + 8)),
                 1),
        std::vector<Bytes>{client_close(grows)});
    EXPECT_EQ(server.count_agent_messages(kDvcType), before + 1);
    // A whole message in one DATA is not reassembled and still goes through.
    EXPECT_EQ(payload(exchange(data_pdu(full + 2, message), 1)), message);

    // The guest closes a channel holding a large message: the next one fits again.
    EXPECT_EQ(exchange(Bytes{0x40, 1}, 1), std::vector<Bytes>{client_close(1)});
    const size_t after = server.count_agent_messages(kDvcType);
    server.send_agent_message(kDvcType, data_first_pdu(full + 2, uint32_t(message.size()),
                                                       Bytes(message.begin(), message.begin() + 8)));
    server.send_agent_message(kDvcType, data_pdu(full + 2, Bytes(message.begin() + 8, message.end())));
    EXPECT_EQ(payload(replies(after, 1)), message);
    ping(1);
    EXPECT_TRUE(wait_pongs(1));
}

}  // namespace
