// A storm of migration messages against the running KTWSession program: the source sends round after round
// of migration begin, cancel and host switch towards a scripted target, all at once. Every begin starts a
// pre-connection to the target that the next message ends, while the host switches end the source's
// connection from the application's thread; the session must come out of it on the target, whose main
// channel it links as a new session, and end with the receive error (6) once that one closes. No socket may
// be closed under a thread that still uses it (a read of another connection's bytes shows as a bad magic, a
// connect on a closed descriptor as "not a socket"), and no pre-connection that was cut short counts as a
// failure of the session. When the begins name a port that refuses, their failed pre-connections say nothing
// about the target the switches name: the session comes out on the target all the same. The program runs
// without an X display and is stopped by its process id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "program/testing/headless_session.h"
#include "program/testing/session_process.h"
#include "winapi/testing/wait.h"
#include "winapi/windows.h"

namespace {

using session_process::Session;

const uint32_t kWaitMs = 20000;
const int kRounds = 300;
const uint16_t kMsgcMigrateConnected = 102;
const uint16_t kMsgcMigrateConnectError = 103;

// The migration's target. Every connection is linked as it comes, on a thread of its own: the
// pre-connections (the source's session id in their link) are then held until the client closes them; the
// main channel's link of a new session (id 0) is handed to the test.
class StormTarget {
public:
    StormTarget() : _acceptor([this] { accept_loop(); }) {}
    ~StormTarget() {
        _stop = true;
        _acceptor.join();
        std::vector<std::thread> servers;
        {
            std::lock_guard<std::mutex> lock(_lock);
            servers.swap(_servers);
        }
        for (std::thread& server : servers) {
            server.join();
        }
    }

    int port() const { return _server.port(); }
    int pre_connections() const { return _pre_connections; }

    // The new session's main channel, linked; null when none came within the time.
    std::unique_ptr<fake_spice::Connection> new_session(uint32_t timeout_ms) {
        std::unique_ptr<fake_spice::Connection> main;
        test_support::wait_until(timeout_ms, [&] {
            std::lock_guard<std::mutex> lock(_lock);
            main = std::move(_main);
            return main != nullptr;
        });
        return main;
    }

private:
    void accept_loop() {
        while (!_stop) {
            std::unique_ptr<fake_spice::Connection> connection = _server.accept(50);
            if (connection) {
                std::lock_guard<std::mutex> lock(_lock);
                _servers.emplace_back([this, c = connection.release()] { serve(c); });
            }
        }
    }

    // True once bytes (or the end) arrived; false when the target stops first.
    bool wait_readable(fake_spice::Connection& connection) {
        while (connection.stays_silent(50)) {
            if (_stop) {
                return false;
            }
        }
        return true;
    }

    void serve(fake_spice::Connection* raw) {
        std::unique_ptr<fake_spice::Connection> connection(raw);
        fake_spice::LinkRequest link;
        // An attempt the client gave up, or a pre-connection ended before its link, closes here.
        if (!wait_readable(*connection) || !connection->read_link(&link)) {
            return;
        }
        connection->send_link_reply(0, {fake_spice::kCommonCapMiniHeader}, {});
        std::string password;
        if (!connection->read_password(&password)) {
            return;
        }
        connection->send_link_result(0);
        if (link.channel_type == 1 && link.connection_id == 0) {
            std::lock_guard<std::mutex> lock(_lock);
            _main = std::move(connection);
            return;
        }
        _pre_connections++;
        while (wait_readable(*connection) && !connection->wait_closed(0)) {
        }
    }

    fake_spice::Server _server;
    std::atomic<bool> _stop{false};
    std::atomic<int> _pre_connections{0};
    std::mutex _lock;
    std::vector<std::thread> _servers;
    std::unique_ptr<fake_spice::Connection> _main;
    std::thread _acceptor;  // last: it starts once the rest is built
};

class MigrationStormTest : public session_process::HeadlessSessionTest {
protected:
    MigrationStormTest() : HeadlessSessionTest("migration_storm") {}

    std::string run_storm(StormTarget& target, int begin_port, bool switch_last);
};

// Each round: a begin towards `begin_port`, its cancel, a begin that the host switch to the target behind it
// finds pre-connecting. The client reads the rounds as fast as it can; the switches reach the application
// while the main channel's thread still begins and cancels. With `switch_last`, the rounds hold no switch:
// one follows once every begin was answered (the last one's pre-connection has ended). Returns the session's
// log once it ended.
std::string MigrationStormTest::run_storm(StormTarget& target, int begin_port, bool switch_last) {
    fake_agent::MainServer source;
    std::unique_ptr<Session> session = start_session(source);
    if (!session) {
        return "";
    }

    const std::string host("127.0.0.1\0", 10);
    const std::vector<uint8_t> begin = fake_spice::frame(
        fake_agent::MSG_MAIN_MIGRATE_BEGIN, fake_agent::migration_target(uint16_t(begin_port), 0, host));
    const std::vector<uint8_t> cancel = fake_spice::frame(fake_agent::MSG_MAIN_MIGRATE_CANCEL);
    const std::vector<uint8_t> switch_host =
        fake_spice::frame(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST,
                          fake_agent::migration_target(uint16_t(target.port()), 0, host));
    std::vector<uint8_t> storm;
    for (int round = 0; round < kRounds; round++) {
        for (const std::vector<uint8_t>* frame : {&begin, &cancel, &begin, &switch_host}) {
            if (frame != &switch_host || !switch_last) {
                storm.insert(storm.end(), frame->begin(), frame->end());
            }
        }
    }
    source.send_frames(storm);
    if (switch_last) {
        // Every begin's pre-connection answers once it has ended, cut short or not.
        const size_t begins = 2 * kRounds;
        if (!session_process::wait_until(kWaitMs, [&] {
                return source.count_messages(kMsgcMigrateConnected) +
                           source.count_messages(kMsgcMigrateConnectError) >=
                       begins;
            })) {
            ADD_FAILURE() << "the begins were not all answered\n" << session->log();
            return session->log();
        }
        source.send_frames(switch_host);
    }

    std::unique_ptr<fake_spice::Connection> main = target.new_session(kWaitMs);
    if (!main) {
        ADD_FAILURE() << "the session never came to the target\n" << session->log();
        return session->log();
    }
    send_main_init(*main);
    fake_spice::Message message;
    bool answered = false;
    do {
        if (!main->read_message(&message)) {
            ADD_FAILURE() << session->log();
            return session->log();
        }
        answered =
            answered || message.type == kMsgcMigrateConnected || message.type == kMsgcMigrateConnectError;
    } while (message.type != fake_agent::MSGC_MAIN_ATTACH_CHANNELS);
    EXPECT_FALSE(answered) << "the source's migration was answered on the target";
    EXPECT_TRUE(session->running()) << session->log();

    // Both servers close: the session ends with the receive error.
    source.close();
    main->close();
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
    const std::string log = session->log();
    EXPECT_EQ(std::string::npos, log.find("(10038)")) << "a socket closed under its connect\n" << log;
    EXPECT_EQ(std::string::npos, log.find("bad magic")) << "another connection's bytes read\n" << log;
    return log;
}

TEST_F(MigrationStormTest, BeginsCancelsAndHostSwitchesEndOnTheNewHost) {
    StormTarget target;
    const std::string log = run_storm(target, target.port(), false);
    EXPECT_EQ(std::string::npos, log.find("migration pre-connect failed")) << log;
    EXPECT_NE(std::string::npos, log.find("migration pre-connect interrupted")) << log;
}

// The begins name a port that refuses: their pre-connections fail (the last one's for certain), and a
// switch to the target, another host, still takes the session there.
TEST_F(MigrationStormTest, SwitchToTheTargetAfterBeginsTowardsARefusedPortEndsOnTheNewHost) {
    StormTarget target;
    const std::string log = run_storm(target, fake_spice::refused_port(), true);
    EXPECT_NE(std::string::npos, log.find("migration pre-connect failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("the session ends with it")) << log;
}

}  // namespace
