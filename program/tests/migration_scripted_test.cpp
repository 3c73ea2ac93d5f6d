// A migration of the running KTWSession program between two scripted servers, with the source's display
// channel caught in its connecting at the migration's end. A channel whose link the source never answers
// gives that link up at once and links to the target after the move, as part of the target's session, which
// goes on; one whose link the source has answered moves with the others. The program runs without an X
// display and is stopped by its process id.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "program/testing/headless_session.h"
#include "program/testing/session_process.h"
#include "winapi/testing/wait.h"

namespace {

using fake_spice::put32;
using session_process::Session;

const uint32_t kWaitMs = 20000;
// How long the client's connection attempts are taken until one links (a way out only).
const uint32_t kAttemptsMs = 3 * kWaitMs;
const uint16_t kMsgcMigrateConnected = 102;
const uint16_t kMsgcMigrateEnd = 109;
const uint16_t kMsgcDisplayInit = 101;
const uint8_t kMain = 1;
const uint8_t kDisplay = 2;
// The target's session id (HeadlessSessionTest::send_main_init).
const uint32_t kTargetSession = 0x4321;

// The migration's target: links every connection as it comes, in order, and keeps it for the test.
class LinkingTarget {
public:
    LinkingTarget() : _thread([this] { run(); }) {}
    ~LinkingTarget() {
        _stop = true;
        _thread.join();
    }

    int port() const { return _server.port(); }

    // The first connection linked for the channel type with the session id, taken; null when none came
    // within the time.
    std::unique_ptr<fake_spice::Connection> take(uint8_t type, uint32_t connection_id, uint32_t timeout_ms) {
        std::unique_ptr<fake_spice::Connection> taken;
        test_support::wait_until(timeout_ms, [&] {
            std::lock_guard<std::mutex> lock(_lock);
            for (Linked& linked : _linked) {
                if (linked.connection && linked.link.channel_type == type &&
                    linked.link.connection_id == connection_id) {
                    taken = std::move(linked.connection);
                    return true;
                }
            }
            return false;
        });
        return taken;
    }

private:
    struct Linked {
        fake_spice::LinkRequest link;
        std::unique_ptr<fake_spice::Connection> connection;
    };

    void run() {
        while (!_stop) {
            std::unique_ptr<fake_spice::Connection> connection = _server.accept(50);
            fake_spice::LinkRequest link;
            if (connection && connection->accept_link(&link)) {
                std::lock_guard<std::mutex> lock(_lock);
                _linked.push_back(Linked{link, std::move(connection)});
            }
        }
    }

    fake_spice::Server _server;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<Linked> _linked;  // before the server: its end closes every socket the test still holds
    std::thread _thread;          // last: it starts once the rest is built
};

class MigrationScriptedTest : public session_process::HeadlessSessionTest {
protected:
    MigrationScriptedTest() : HeadlessSessionTest("migration_scripted") {}
};

TEST_F(MigrationScriptedTest, ChannelStillConnectingToTheSourceLinksToTheTargetAfterTheMove) {
    LinkingTarget target;
    fake_agent::MainServer source;
    std::unique_ptr<Session> session = start_session(source);
    ASSERT_TRUE(session);

    std::vector<uint8_t> list;
    put32(list, 1);
    list.push_back(kDisplay);
    list.push_back(0);
    source.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    // The display channel's link, read and never answered (an attempt given up before its link is retried).
    std::unique_ptr<fake_spice::Connection> display;
    ASSERT_TRUE(session_process::wait_until(kAttemptsMs, [&] {
        display = source.accept_channel();
        fake_spice::LinkRequest link;
        return display && display->read_link(&link);
    })) << session->log();

    const std::string host("127.0.0.1\0", 10);
    source.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(target.port()), 0, host));
    ASSERT_LE(0, source.wait_message(kMsgcMigrateConnected, kWaitMs)) << session->log();
    // Pre-connected as part of the source's session.
    std::unique_ptr<fake_spice::Connection> target_main =
        target.take(kMain, fake_agent::InitOptions().session_id, kWaitMs);
    ASSERT_TRUE(target_main) << session->log();

    source.send(fake_agent::MSG_MAIN_MIGRATE_END);
    EXPECT_TRUE(display->wait_closed(kWaitMs)) << "the link to the source was kept\n" << session->log();
    fake_spice::Message end;
    ASSERT_TRUE(target_main->read_message_of_type(kMsgcMigrateEnd, &end)) << session->log();
    send_main_init(*target_main);
    std::unique_ptr<fake_spice::Connection> target_display = target.take(kDisplay, kTargetSession, kWaitMs);
    EXPECT_TRUE(target_display) << "the display channel did not link to the target\n" << session->log();
    EXPECT_TRUE(session->running()) << session->log();
}

// The source answers the display channel's link, and the session holds the channel right after it, its own
// steps after the link not yet taken (KTW_TEST_HOLD_LINKED_CHANNEL), until the migration's end has judged it.
// The channel moves with the others: it leaves the source and goes on over the link the pre-connection made
// for it to the target, where it sends its init once the target's init has attached it; no new link replaces
// that one.
TEST_F(MigrationScriptedTest, ChannelLinkedButNotYetConnectedAtTheMoveEndMovesWithTheOthers) {
    LinkingTarget target;
    fake_agent::MainServer source;
    Session::Options options;
    options.environment = {{"KTW_TEST_HOLD_LINKED_CHANNEL", std::to_string(kDisplay)}};
    std::unique_ptr<Session> session = start_session(source, options);
    ASSERT_TRUE(session);

    std::vector<uint8_t> list;
    put32(list, 1);
    list.push_back(kDisplay);
    list.push_back(0);
    source.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    // An attempt given up before its link is retried.
    std::unique_ptr<fake_spice::Connection> display;
    ASSERT_TRUE(session_process::wait_until(kAttemptsMs, [&] {
        display = source.accept_channel();
        return display && display->accept_link();
    })) << session->log();
    ASSERT_TRUE(session->wait_log("held after its link until a migration's end judges it", kWaitMs))
        << session->log();

    const std::string host("127.0.0.1\0", 10);
    source.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(target.port()), 0, host));
    ASSERT_LE(0, source.wait_message(kMsgcMigrateConnected, kWaitMs)) << session->log();
    const uint32_t source_session = fake_agent::InitOptions().session_id;
    std::unique_ptr<fake_spice::Connection> target_main = target.take(kMain, source_session, kWaitMs);
    std::unique_ptr<fake_spice::Connection> target_display = target.take(kDisplay, source_session, kWaitMs);
    ASSERT_TRUE(target_main && target_display) << session->log();

    source.send(fake_agent::MSG_MAIN_MIGRATE_END);
    EXPECT_TRUE(display->wait_closed(kWaitMs)) << "the channel stayed on the source\n" << session->log();
    fake_spice::Message message;
    ASSERT_TRUE(target_main->read_message_of_type(kMsgcMigrateEnd, &message)) << session->log();
    send_main_init(*target_main);
    EXPECT_TRUE(target_display->read_message_of_type(kMsgcDisplayInit, &message))
        << "the channel is not on its pre-connected link\n"
        << session->log();
    EXPECT_FALSE(target.take(kDisplay, kTargetSession, 1000)) << "the channel linked to the target anew\n"
                                                              << session->log();
    EXPECT_TRUE(session->running()) << session->log();
}

}  // namespace
