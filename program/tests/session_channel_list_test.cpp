// The real KTWSession program against a scripted server whose channel list names the same display channel
// twice: the session makes the channel once, logs the duplicate and goes on drawing, instead of ending when
// a second display claims the screen's display layer. Every channel that connects is linked and, when it is
// a display channel, given a primary surface, so that a second display channel would get as far as claiming
// the layer. The program is stopped by its process id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "program/testing/session_process.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using namespace session_process;
using fake_spice::put16;
using fake_spice::put32;
using fake_spice::put64;

const uint16_t kMsgPing = 4;
const uint16_t kMsgcPong = 3;
const uint16_t kMsgSurfaceCreate = 314;
const uint16_t kMsgDrawFill = 302;
const uint8_t kDisplay = 2;
const uint8_t kInputs = 3;

std::vector<uint8_t> ping(uint32_t id) {
    std::vector<uint8_t> body;
    put32(body, id);
    put64(body, 0);
    return body;
}

// Links every channel that connects; a display channel gets a 64 x 48 primary surface filled red and a ping,
// and counts once its pong came back.
class ChannelAcceptor {
public:
    explicit ChannelAcceptor(fake_agent::MainServer& server) : _server(server), _thread([this] { run(); }) {}
    ~ChannelAcceptor() {
        _stop = true;
        _thread.join();
    }
    int displays_linked() const { return _displays_linked; }
    int displays_drawn() const { return _displays_drawn; }

private:
    void run() {
        while (!_stop) {
            std::unique_ptr<fake_spice::Connection> conn = _server.accept_channel(200);
            if (!conn) {
                continue;
            }
            fake_spice::LinkRequest link;
            if (!conn->accept_link(&link)) {
                continue;
            }
            if (link.channel_type == kDisplay) {
                _displays_linked++;
                std::vector<uint8_t> create;
                for (uint32_t v : {0u, 64u, 48u, 32u, 1u}) {  // id, width, height, format, primary
                    put32(create, v);
                }
                conn->send_message(kMsgSurfaceCreate, create);
                std::vector<uint8_t> fill;
                for (uint32_t v : {0u, 0u, 0u, 48u, 64u}) {  // surface, box top, left, bottom, right
                    put32(fill, v);
                }
                fill.push_back(0);  // no clip
                fill.push_back(1);  // solid brush
                put32(fill, 0xFF0000);
                put16(fill, 1 << 3);  // copy the brush
                fill.push_back(0);    // no mask
                for (int i = 0; i < 3; i++) {
                    put32(fill, 0);
                }
                conn->send_message(kMsgDrawFill, fill);
                conn->send_message(kMsgPing, ping(1));
                fake_spice::Message pong;
                if (conn->read_message_of_type(kMsgcPong, &pong)) {
                    _displays_drawn++;
                }
            }
            std::lock_guard<std::mutex> lock(_lock);
            _connections.push_back(std::move(conn));
        }
    }

    fake_agent::MainServer& _server;
    std::atomic<bool> _stop{false};
    std::atomic<int> _displays_linked{0};
    std::atomic<int> _displays_drawn{0};
    std::mutex _lock;
    std::vector<std::unique_ptr<fake_spice::Connection>> _connections;
    std::thread _thread;
};

TEST(SessionChannelList, ChannelListedTwiceIsMadeOnceAndTheSessionGoesOn) {
    KTW_REQUIRE_XVFB();
    const fs::path home = fs::temp_directory_path() / ("ktw_channel_list_" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);

    fake_agent::MainServer server;
    Session session(home.string(), server.port());
    ASSERT_TRUE(server.accept_main_of_retrying_session());
    fake_agent::InitOptions init;
    init.agent_connected = false;
    server.send_init(init);
    ASSERT_GE(server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS), 0);

    ChannelAcceptor acceptor(server);
    std::vector<uint8_t> list;
    const uint8_t channels[][2] = {{kDisplay, 0}, {kInputs, 0}, {kDisplay, 0}};
    put32(list, 3);
    for (const auto& channel : channels) {
        list.push_back(channel[0]);
        list.push_back(channel[1]);
    }
    server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);

    // The display draws; the duplicate is logged.
    EXPECT_TRUE(wait_until(20000, [&] { return acceptor.displays_drawn() >= 1 || !session.running(); }));
    EXPECT_TRUE(wait_until(20000, [&] {
        return session.log().find("listed twice") != std::string::npos || !session.running();
    })) << session.log();
    // The session still answers on its main channel.
    server.send(kMsgPing, ping(7));
    EXPECT_GE(server.wait_message(kMsgcPong), 0);
    EXPECT_TRUE(session.running()) << session.log();
    EXPECT_EQ(1, acceptor.displays_linked());

    std::error_code ignored;
    fs::remove_all(home, ignored);
}

}  // namespace
