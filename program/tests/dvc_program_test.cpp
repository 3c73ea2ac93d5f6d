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
#include "winapi/testing/xvfb_server.h"

using namespace fake_agent;

namespace {

namespace fs = std::filesystem;
typedef std::vector<uint8_t> Bytes;

const uint32_t kDvcType = 15;
const uint32_t kClipRate = 20000;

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
        session = fork();
        if (session == 0) {
            const char* argv[] = {KTWSESSION_PATH, "4", "1", nullptr};
            execv(KTWSESSION_PATH, const_cast<char**>(argv));
            _exit(127);
        }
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

}  // namespace
