// Moving a session between two fake servers on 127.0.0.1: the source links the client and sends the migration
// messages; the target takes the pre-connected links and then the channels. What the client sends each side
// and which connections it closes tell the migration's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/red_client.h"
#include "platform/session_block.h"
#include "app/testing/fake_agent_server.h"
#include "app/testing/fake_channels.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"
#include "winapi/testing/wait.h"
#include "winapi/windows.h"
#include "winapi/winsock2.h"

using namespace app_test;
using fake_spice::put32;

namespace {

enum : uint16_t {
    MSGC_MIGRATE_CONNECTED = 102,
    MSGC_MIGRATE_CONNECT_ERROR = 103,
    MSGC_MIGRATE_END = 109,
};

const uint32_t kShortMs = 300;
const uint32_t kWaitMs = 20000;

const std::string kHost("127.0.0.1\0", 10);

// The TLS tests' certificates: a CA, a server certificate of 127.0.0.1 it signed, and a self-signed one.
const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/../../transport/tests/fixtures/tls";

class Listener : public RedClient::Listener {
public:
    void on_connected() override {}
    void on_disconnected(int error_code) override { disconnected = error_code; }
    void on_mouse_mode_changed(uint32_t) override {}
    void on_connect_failed() override {}
    void on_switch_host(const std::string& host, int port, int secure_port,
                        const std::string& subject) override {
        std::lock_guard<std::mutex> lock(mutex);
        switched = host + ":" + std::to_string(port) + ":" + std::to_string(secure_port) + ":" + subject;
    }
    void on_migration_caches_reset() override { caches_reset++; }

    std::string switched_to() {
        std::lock_guard<std::mutex> lock(mutex);
        return switched;
    }

    std::mutex mutex;
    std::string switched;
    std::atomic<int> caches_reset{0};
    std::atomic<int> disconnected{-1};  // the error the session ended with; -1 while it has not
};

// The display code's shared images as the client sees them: how often it emptied them.
class CountingImages : public RedClient::SharedImages {
public:
    void clear_images() override { clears++; }
    void abort_images() override {}
    std::atomic<int> clears{0};
};

// The main channel's list of channels: (type, id) pairs.
std::vector<uint8_t> channel_list(const std::vector<std::pair<uint8_t, uint8_t>>& channels) {
    std::vector<uint8_t> list;
    put32(list, uint32_t(channels.size()));
    for (const auto& channel : channels) {
        list.push_back(channel.first);
        list.push_back(channel.second);
    }
    return list;
}

class MigrationTest : public testing::Test {
public:
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);  // plain TCP, no tunnel attempt
        WSADATA wsa;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
        loop_thread = std::thread([this] { loop.run(); });
        inputs.real_connect = true;
        usb.real_connect = true;
        new_client();
    }

    // A client of its own for each connection: an aborted one stays ended. `made` (of the test's own kind,
    // built on `loop` and `listener`) takes the place of a plain one.
    void new_client(RedClient* made = nullptr) {
        if (client) {
            ASSERT_TRUE(end_client());
        }
        client.reset(made ? made : new RedClient(loop, listener));
        std::map<uint8_t, uint32_t> plain;
        for (uint8_t type = 1; type <= 10; type++) {
            plain[type] = RedPeer::ConnectionOptions::CON_OP_UNSECURE;
        }
        client->set_security(plain);
        client->register_channel_factory(inputs);
        client->register_channel_factory(usb);
        client->set_shared_images(&images);
    }
    void TearDown() override {
        if (!end_client()) {
            // Its channels still run: left to them rather than destroyed under them.
            ADD_FAILURE() << "the client's channels did not end";
            client.release();
        }
        client.reset();
        loop.quit(0);
        loop_thread.join();
        WSACleanup();
    }

    // Ends the client's session as the application does: its abort is asked again, a pause apart, until its
    // channels have ended; false when they have not within the wait.
    bool end_client();

    // The client linked to the source's main channel.
    std::unique_ptr<fake_spice::Connection> connect_main() {
        client->set_target("127.0.0.1", source.port(), -1, 0);
        client->connect();
        std::unique_ptr<fake_spice::Connection> main = source.accept();
        fake_spice::LinkRequest link;
        if (!main || !main->accept_link(&link) || link.channel_type != SPICE_CHANNEL_MAIN) {
            return nullptr;
        }
        return main;
    }

    // The client's channel of the type and id; null when it has none.
    RedChannel* channel_of(uint8_t type, uint8_t id = 0) {
        RedChannel* found = nullptr;
        client->for_each_channel([&](RedChannel& channel) {
            if (channel.get_type() == type && channel.get_id() == id) {
                found = &channel;
            }
            return true;
        });
        return found;
    }

    // The source links the client's channel of the type (id 0), and the client has it connected: a move's end
    // that came while its link was still unanswered on the client's side would leave it out. Null when either
    // did not come.
    std::unique_ptr<fake_spice::Connection> link_at_source(uint8_t type) {
        std::unique_ptr<fake_spice::Connection> connection = source.accept();
        if (!connection || !connection->accept_link() || !test_support::wait_until(kWaitMs, [&] {
                RedChannel* channel = channel_of(type);
                return channel && channel->get_state() == RedChannel::CONNECTED;
            })) {
            return nullptr;
        }
        return connection;
    }

    // The target takes a pre-connected link of the channel type.
    std::unique_ptr<fake_spice::Connection> accept_target(uint8_t type) {
        std::unique_ptr<fake_spice::Connection> connection = target.accept();
        fake_spice::LinkRequest link;
        if (!connection || !connection->accept_link(&link)) {
            return nullptr;
        }
        EXPECT_EQ(link.channel_type, type);
        return connection;
    }

    // A migration's begin towards the target: the target takes the pre-connected main and inputs links, and
    // the source hears that the client is connected to it.
    bool pre_connect_main_and_inputs(fake_spice::Connection& main,
                                     std::unique_ptr<fake_spice::Connection>* target_main,
                                     std::unique_ptr<fake_spice::Connection>* target_inputs) {
        main.send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                          fake_agent::migration_target(uint16_t(target.port()), 0, kHost));
        *target_main = accept_target(SPICE_CHANNEL_MAIN);
        *target_inputs = accept_target(SPICE_CHANNEL_INPUTS);
        fake_spice::Message reply;
        return *target_main && *target_inputs && main.read_message_of_type(MSGC_MIGRATE_CONNECTED, &reply);
    }

    // The client's USB redirection channels by id.
    std::map<uint8_t, RedChannel*> usb_channels() {
        std::map<uint8_t, RedChannel*> channels;
        client->for_each_channel([&](RedChannel& channel) {
            if (channel.get_type() == SPICE_CHANNEL_USBREDIR) {
                channels[channel.get_id()] = &channel;
            }
            return true;
        });
        return channels;
    }
    // Started and connected as the USB redirection does it, once a device needs the channel.
    void connect_usb(RedChannel& channel) {
        channel.start();
        channel.connect();
        client->add_to_migration(channel);
    }

    // A session with main and inputs on the source, pre-connected to the target, and a USB channel (id 1)
    // connected on the source after the pre-connection.
    struct LateUsbChannel {
        std::unique_ptr<fake_spice::Connection> main, source_inputs, target_main, target_inputs, source_usb;
        RedChannel* usb = nullptr;
    };
    void connect_usb_after_the_pre_connection(LateUsbChannel* s) {
        s->main = connect_main();
        ASSERT_TRUE(s->main);
        s->main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST,
                              channel_list({{SPICE_CHANNEL_INPUTS, 0}, {SPICE_CHANNEL_USBREDIR, 1}}));
        s->source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
        ASSERT_TRUE(s->source_inputs);
        ASSERT_TRUE(pre_connect_main_and_inputs(*s->main, &s->target_main, &s->target_inputs));
        s->usb = usb_channels()[1];
        ASSERT_TRUE(s->usb);
        connect_usb(*s->usb);
        s->source_usb = source.accept();
        ASSERT_TRUE(s->source_usb && s->source_usb->accept_link());
    }

    fake_spice::Server source;
    fake_spice::Server target;
    ProcessLoop loop{nullptr};
    std::thread loop_thread;
    Listener listener;
    CountingImages images;
    Journal journal;
    RecordingFactory inputs{SPICE_CHANNEL_INPUTS, journal};
    // USB redirection channels other than 13 and 14 are connected only when a device needs them.
    RecordingFactory usb{SPICE_CHANNEL_USBREDIR, journal};
    std::unique_ptr<RedClient> client;
};

using test_support::wait_until;

bool MigrationTest::end_client() {
    return wait_until(kWaitMs, [this] { return client->abort(); });
}

// The main channel's init: session id, display channels hint, mouse modes (supported, current), agent
// connected, agent tokens, multimedia time, RAM hint.
std::vector<uint8_t> init_body(uint32_t session_id) {
    std::vector<uint8_t> init;
    for (uint32_t word : {session_id, 1u, 1u, 1u, 0u, 0u, 0u, 0u}) {
        put32(init, word);
    }
    return init;
}

TEST_F(MigrationTest, EveryChannelMovesToThePreConnectedTarget) {
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    EXPECT_EQ(images.clears.load(), 1) << "emptied at connect";
    std::vector<uint8_t> list;
    put32(list, 1);
    list.push_back(SPICE_CHANNEL_INPUTS);
    list.push_back(0);
    main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, list);
    std::unique_ptr<fake_spice::Connection> source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
    ASSERT_TRUE(source_inputs);

    // Begin: a link to the target for each channel, in the order the client made them.
    std::unique_ptr<fake_spice::Connection> target_main, target_inputs;
    ASSERT_TRUE(pre_connect_main_and_inputs(*main, &target_main, &target_inputs));
    fake_spice::Message reply;
    EXPECT_EQ(client->migration().secure_port(), -1) << "secure port 0 stands for none";
    // No subject to compare: the session's own checks.
    EXPECT_EQ(client->migration().host_auth().type_flags, RedPeer::HostCheckOptions().type_flags);

    // End: both channels leave the source and continue on the target.
    main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
    EXPECT_TRUE(main->wait_closed());
    EXPECT_TRUE(source_inputs->wait_closed());
    ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return listener.caches_reset.load() == 1; }));
    EXPECT_EQ(images.clears.load(), 2) << "emptied once every channel left the source";
    EXPECT_EQ(client->get_port(), target.port());
    EXPECT_EQ(client->get_secure_port(), -1);
    EXPECT_FALSE(client->migration().connected());

    // The target's init attaches the other channels: the main channel answers there, the inputs channel
    // (which ignores what it gets) holds its target connection until the client ends.
    std::vector<uint8_t> init;
    for (uint32_t word : {7u, 1u, 1u, 1u, 0u, 0u, 0u, 0u}) {
        put32(init, word);
    }
    target_main->send_message(SPICE_MSG_MAIN_INIT, init);
    std::vector<uint8_t> ping;
    put32(ping, 5);
    put32(ping, 0);
    put32(ping, 0);
    target_main->send_message(SPICE_MSG_PING, ping);
    // The channels were attached at the source: the target's init sends no second attach (104), which
    // would come before the answer to the ping.
    fake_spice::Message pong;
    bool attached = false;
    do {
        ASSERT_TRUE(target_main->read_message(&pong));
        attached = attached || pong.type == 104;
    } while (pong.type != 3);
    EXPECT_FALSE(attached);
    EXPECT_EQ(fake_spice::get32(pong.body.data()), 5u);
    EXPECT_TRUE(target_inputs->stays_silent(kShortMs));
    EXPECT_FALSE(client->migrated_reconnect());
    EXPECT_EQ(client->get_connection_id(), 7u);
    client->disconnect();
    EXPECT_TRUE(target_inputs->wait_closed());
    EXPECT_TRUE(target_main->wait_closed());
}

// The move's end goes to the target as soon as the main channel is there, without waiting for a channel still
// leaving the source (the target links the session's channels only on it). The caches are emptied, and the
// channels attached to the target, once the last channel has left and the target's init has come, in
// whichever order the two come.
TEST_F(MigrationTest, MoveEndReachesTheTargetBeforeEveryChannelHasLeftTheSource) {
    std::atomic<bool> leaving{false}, let_go{false};
    inputs.on_leaving_source = [&] {
        leaving = true;
        wait_until(kWaitMs, [&] { return let_go.load(); });
    };
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, channel_list({{SPICE_CHANNEL_INPUTS, 0}}));
    std::unique_ptr<fake_spice::Connection> source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
    ASSERT_TRUE(source_inputs);
    std::unique_ptr<fake_spice::Connection> target_main, target_inputs;
    ASSERT_TRUE(pre_connect_main_and_inputs(*main, &target_main, &target_inputs));

    main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
    fake_spice::Message reply;
    // It came while the inputs channel cannot finish leaving (held until let go), whether or not that channel
    // had begun to leave yet.
    ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return leaving.load(); }));
    EXPECT_EQ(listener.caches_reset.load(), 0);
    // The main channel answers the target already; the others wait for the inputs channel.
    target_main->send_message(SPICE_MSG_MAIN_INIT, init_body(7));
    std::vector<uint8_t> ping;
    put32(ping, 5);
    put32(ping, 0);
    put32(ping, 0);
    target_main->send_message(SPICE_MSG_PING, ping);
    ASSERT_TRUE(target_main->read_message_of_type(3, &reply));
    EXPECT_TRUE(client->migration_switching());
    EXPECT_EQ(listener.caches_reset.load(), 0);

    let_go = true;
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return !client->migration_switching(); }));
    EXPECT_EQ(listener.caches_reset.load(), 1);
    EXPECT_FALSE(client->migrated_reconnect());
    EXPECT_EQ(client->get_connection_id(), 7u);
    EXPECT_EQ(-1, listener.disconnected.load());
}

// A channel whose link the source has answered takes part in the move while its own steps after the link
// still run (held here until the move's end has come): it leaves the source once they are over and goes on
// over the link the pre-connection made for it to the target, which no new link replaces. Only a channel
// whose link is unanswered stays out.
TEST_F(MigrationTest, ChannelLinkedButNotYetConnectedAtTheMoveEndMovesWithTheOthers) {
    std::atomic<bool> holding{false}, let_go{false};
    inputs.on_linked = [&] {
        if (!let_go) {
            holding = true;
            wait_until(kWaitMs, [&] { return let_go.load(); });
        }
    };
    // However the test ends, the channel is let go before the client ends.
    struct LetGo {
        std::atomic<bool>& let_go;
        ~LetGo() { let_go = true; }
    } let_go_at_the_end{let_go};
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, channel_list({{SPICE_CHANNEL_INPUTS, 0}}));
    std::unique_ptr<fake_spice::Connection> source_inputs = source.accept();
    ASSERT_TRUE(source_inputs && source_inputs->accept_link());
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return holding.load(); }));
    RedChannel* channel = channel_of(SPICE_CHANNEL_INPUTS);
    ASSERT_TRUE(channel);
    EXPECT_EQ(int(RedChannel::CONNECTING), channel->get_state());
    EXPECT_TRUE(channel->link_answered());
    std::unique_ptr<fake_spice::Connection> target_main, target_inputs;
    ASSERT_TRUE(pre_connect_main_and_inputs(*main, &target_main, &target_inputs));

    main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
    fake_spice::Message reply;
    // The main channel is on the target: the move's end has judged every channel.
    ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
    let_go = true;
    EXPECT_TRUE(source_inputs->wait_closed()) << "the channel stayed on the source";
    target_main->send_message(SPICE_MSG_MAIN_INIT, init_body(7));
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return !client->migration_switching(); }));
    EXPECT_EQ(listener.caches_reset.load(), 1);
    // The channel (which ignores what it gets) holds its pre-connected link until the client ends.
    EXPECT_TRUE(target_inputs->stays_silent(kShortMs)) << "the pre-connected link was closed";
    EXPECT_FALSE(target.accept(kShortMs)) << "linked to the target anew";
    EXPECT_EQ(int(RedChannel::CONNECTED), channel->get_state());
    EXPECT_EQ(-1, listener.disconnected.load());
    client->disconnect();
    EXPECT_TRUE(target_inputs->wait_closed());
}

// USB redirection channels take part in a migration as they are connected when it ends. One never connected
// takes no part and stays unconnected. One connected after the pre-connection (a device mapped meanwhile) is
// linked to the target at the end and moves with the others. One asked to connect while the channels move
// waits for the move's end and links to the target then, as part of the target's session.
TEST_F(MigrationTest, UsbChannelsTakePartAsTheyAreConnected) {
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, channel_list({{SPICE_CHANNEL_INPUTS, 0},
                                                                   {SPICE_CHANNEL_USBREDIR, 0},
                                                                   {SPICE_CHANNEL_USBREDIR, 1},
                                                                   {SPICE_CHANNEL_USBREDIR, 2}}));
    std::unique_ptr<fake_spice::Connection> source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
    ASSERT_TRUE(source_inputs);
    std::map<uint8_t, RedChannel*> usb = usb_channels();
    ASSERT_EQ(3u, usb.size());
    std::unique_ptr<fake_spice::Connection> target_main, target_inputs;
    ASSERT_TRUE(pre_connect_main_and_inputs(*main, &target_main, &target_inputs));
    fake_spice::Message reply;
    connect_usb(*usb[1]);
    std::unique_ptr<fake_spice::Connection> source_usb1 = source.accept();
    ASSERT_TRUE(source_usb1 && source_usb1->accept_link());
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return usb[1]->get_state() == RedChannel::CONNECTED; }));

    main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
    std::unique_ptr<fake_spice::Connection> target_usb1 = target.accept();
    fake_spice::LinkRequest link;
    ASSERT_TRUE(target_usb1 && target_usb1->accept_link(&link)) << "not linked to the target at the end";
    EXPECT_EQ(SPICE_CHANNEL_USBREDIR, link.channel_type);
    EXPECT_EQ(1, link.channel_id);
    EXPECT_TRUE(main->wait_closed());
    EXPECT_TRUE(source_inputs->wait_closed());
    EXPECT_TRUE(source_usb1->wait_closed());
    ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply)) << "the move never completed";
    EXPECT_TRUE(client->migration_switching());

    connect_usb(*usb[2]);
    EXPECT_FALSE(target.accept(kShortMs)) << "linked before the move's end";
    EXPECT_FALSE(source.accept(kShortMs)) << "linked to the source";
    target_main->send_message(SPICE_MSG_MAIN_INIT, init_body(7));
    std::unique_ptr<fake_spice::Connection> target_usb2 = target.accept();
    ASSERT_TRUE(target_usb2 && target_usb2->accept_link(&link));
    EXPECT_EQ(SPICE_CHANNEL_USBREDIR, link.channel_type);
    EXPECT_EQ(2, link.channel_id);
    EXPECT_EQ(7u, link.connection_id) << "not linked as part of the target's session";
    EXPECT_FALSE(client->migration_switching());
    EXPECT_FALSE(target.accept(kShortMs)) << "the unused USB channel connected";
    EXPECT_EQ(int(RedChannel::NEW), usb[0]->get_state());
    EXPECT_EQ(int(RedChannel::CONNECTED), usb[1]->get_state());
    EXPECT_EQ(-1, listener.disconnected.load());
}

// A channel connected after the pre-connection whose link to the target fails at the migration's end takes no
// part in the move, and the session goes on: the channel leaves the source with the others, and connects to
// the target once the move is over, as part of the target's session.
TEST_F(MigrationTest, ChannelWithoutALinkToTheTargetStaysOutOfTheMoveAndConnectsThereAfterIt) {
    const struct {
        const char* name;
        bool refuse;  // the target refuses the link; else it closes the connection unanswered
    } cases[] = {
        {"the target refuses the link", true},
        {"the target closes the connection", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener.disconnected = -1;
        LateUsbChannel session;
        ASSERT_NO_FATAL_FAILURE(connect_usb_after_the_pre_connection(&session));
        auto& main = session.main;
        auto& source_inputs = session.source_inputs;
        auto& target_main = session.target_main;
        auto& source_usb = session.source_usb;
        RedChannel* usb = session.usb;
        ASSERT_TRUE(wait_until(kWaitMs, [&] { return usb->get_state() == RedChannel::CONNECTED; }));

        main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
        std::unique_ptr<fake_spice::Connection> late = target.accept();
        fake_spice::LinkRequest link;
        ASSERT_TRUE(late && late->read_link(&link));
        if (c.refuse) {
            late->send_link_reply(1, {fake_spice::kCommonCapMiniHeader}, {});
        }
        late->close();
        EXPECT_TRUE(source_usb->wait_closed()) << "the channel stayed on the source";
        EXPECT_TRUE(main->wait_closed());
        EXPECT_TRUE(source_inputs->wait_closed());
        fake_spice::Message reply;
        ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply))
            << "the move never completed";
        EXPECT_FALSE(target.accept(kShortMs)) << "linked before the move's end";

        target_main->send_message(SPICE_MSG_MAIN_INIT, init_body(7));
        std::unique_ptr<fake_spice::Connection> target_usb = target.accept();
        ASSERT_TRUE(target_usb && target_usb->accept_link(&link)) << "the channel did not come back";
        EXPECT_EQ(SPICE_CHANNEL_USBREDIR, link.channel_type);
        EXPECT_EQ(1, link.channel_id);
        EXPECT_EQ(7u, link.connection_id) << "not linked as part of the target's session";
        EXPECT_TRUE(wait_until(kWaitMs, [&] { return usb->get_state() == RedChannel::CONNECTED; }));
        EXPECT_FALSE(source.accept(kShortMs)) << "linked to the source again";
        EXPECT_EQ(-1, listener.disconnected.load()) << "the session ended";
        new_client();
    }
}

// A late link has the time it is given (what is left of the move's), not a link's time-out: one the target
// never answers is shut down once that time has passed, and the peer is left unlinked. The time counts from
// the call: where it ran out before the link reached the target (a busy machine), twice the time is given
// again, until the target has read a link that it never answers.
TEST_F(MigrationTest, LateLinkTakesNoLongerThanItIsGiven) {
    LateUsbChannel session;
    ASSERT_NO_FATAL_FAILURE(connect_usb_after_the_pre_connection(&session));
    RedChannel* usb = session.usb;

    // Far longer than the test waits: only the time given ends the link.
    RedPeer::set_link_timeout_ms(600000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    bool link_read = false;
    for (uint32_t ms = 300; !link_read; ms *= 2) {
        SCOPED_TRACE(std::to_string(ms) + " ms given");
        std::atomic<bool> done{false};
        bool linked = true;
        std::thread late([&] {
            linked = client->migration().link_late(*usb, ms);
            done = true;
        });
        std::unique_ptr<fake_spice::Connection> stalled;
        wait_until(kWaitMs, [&] {
            stalled = target.accept(10);
            return stalled || done;
        });
        if (!stalled) {
            stalled = target.accept(kShortMs);  // a connection made just before the time ran out
        }
        fake_spice::LinkRequest link;
        link_read = stalled && stalled->read_link(&link);  // never answered
        EXPECT_TRUE(wait_until(kWaitMs, [&] { return done.load(); })) << "the late link outlived its time";
        if (!done) {
            client->migration().abort();
        }
        late.join();
        EXPECT_FALSE(linked);
        EXPECT_TRUE(!stalled || stalled->wait_closed()) << "the unanswered link was kept";
        EXPECT_TRUE(client->migration().connected()) << "the other channels' links went with it";
        if (!link_read && std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "no link reached the target within the times given";
            break;
        }
    }
    RedPeer::set_link_timeout_ms(0);
}

// A USB channel asked to connect while the channels move waits for the move's end; the session's end
// meanwhile ends that wait without a connection anywhere.
TEST_F(MigrationTest, SessionEndDuringTheMoveReleasesAWaitingChannelWithoutConnecting) {
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, channel_list({{SPICE_CHANNEL_USBREDIR, 0}}));
    RedChannel* usb = nullptr;
    ASSERT_TRUE(wait_until(kWaitMs, [&] {
        client->for_each_channel([&](RedChannel& channel) {
            usb = channel.get_type() == SPICE_CHANNEL_USBREDIR ? &channel : usb;
            return true;
        });
        return usb != nullptr;
    }));
    main->send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                       fake_agent::migration_target(uint16_t(target.port()), 0, kHost));
    std::unique_ptr<fake_spice::Connection> target_main = accept_target(SPICE_CHANNEL_MAIN);
    ASSERT_TRUE(target_main);
    fake_spice::Message reply;
    ASSERT_TRUE(main->read_message_of_type(MSGC_MIGRATE_CONNECTED, &reply));
    main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
    ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
    ASSERT_TRUE(client->migration_switching());

    usb->start();
    usb->connect();
    EXPECT_FALSE(target.accept(kShortMs)) << "linked before the move's end";
    ASSERT_TRUE(end_client()) << "the waiting channel held the session's end";
    EXPECT_FALSE(target.accept(kShortMs)) << "linked to the target after the session's end";
    EXPECT_FALSE(source.accept(kShortMs)) << "linked to the source after the session's end";
}

// A move to the target that does not complete ends the session with the error it met: a target that never
// answers the client's migration end holds no channel for ever (the move's deadline), and one that closes
// the connection ends it with the receive error.
TEST_F(MigrationTest, MoveThatDoesNotCompleteEndsTheSession) {
    struct Case {
        const char* name;
        bool close;  // the target closes the main channel's connection; else it stays silent
        int error;
    };
    const Case cases[] = {
        {"silent target", false, 3},
        {"target closes", true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener.disconnected = -1;
        std::unique_ptr<fake_spice::Connection> main = connect_main();
        ASSERT_TRUE(main);
        main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST,
                           channel_list({{SPICE_CHANNEL_INPUTS, 0}, {SPICE_CHANNEL_USBREDIR, 0}}));
        std::unique_ptr<fake_spice::Connection> source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
        ASSERT_TRUE(source_inputs);
        std::unique_ptr<fake_spice::Connection> target_main, target_inputs;
        ASSERT_TRUE(pre_connect_main_and_inputs(*main, &target_main, &target_inputs));
        fake_spice::Message reply;

        // The move's deadline follows the link's.
        RedPeer::set_link_timeout_ms(500);
        main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
        ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
        if (c.close) {
            target_main->close();
        }
        wait_until(20000, [&] { return listener.disconnected != -1; });
        RedPeer::set_link_timeout_ms(0);
        EXPECT_EQ(c.error, listener.disconnected.load());
        EXPECT_FALSE(client->migration_switching());
        if (!c.close) {
            EXPECT_TRUE(target_main->wait_closed());
        }
        new_client();
    }
}

TEST_F(MigrationTest, FailedCancelledAndRepeatedBeginsLeaveTheSessionOnTheSource) {
    struct Case {
        const char* name;
        std::function<void(fake_spice::Connection& main, MigrationTest& test)> run;
    } cases[] = {
        {"target refuses: 103, and the end finds nothing connected",
         [](fake_spice::Connection& main, MigrationTest&) {
             main.send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                               fake_agent::migration_target(uint16_t(fake_spice::refused_port()), 0, kHost));
             fake_spice::Message reply;
             EXPECT_TRUE(main.read_message_of_type(MSGC_MIGRATE_CONNECT_ERROR, &reply));
         }},
        {"cancel closes the pre-connected link",
         [](fake_spice::Connection& main, MigrationTest& test) {
             main.send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                               fake_agent::migration_target(uint16_t(test.target.port()), 0, kHost));
             std::unique_ptr<fake_spice::Connection> link = test.accept_target(SPICE_CHANNEL_MAIN);
             ASSERT_TRUE(link);
             fake_spice::Message reply;
             EXPECT_TRUE(main.read_message_of_type(MSGC_MIGRATE_CONNECTED, &reply));
             main.send_message(SPICE_MSG_MAIN_MIGRATE_CANCEL);
             EXPECT_TRUE(link->wait_closed());
         }},
        {"a second begin aborts the first",
         [](fake_spice::Connection& main, MigrationTest& test) {
             main.send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                               fake_agent::migration_target(uint16_t(test.target.port()), 0, kHost));
             std::unique_ptr<fake_spice::Connection> stalled = test.target.accept();
             fake_spice::LinkRequest request;
             ASSERT_TRUE(stalled && stalled->read_link(&request));  // never answered
             main.send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                               fake_agent::migration_target(uint16_t(test.target.port()), 0, kHost));
             EXPECT_TRUE(stalled->wait_closed());
             std::unique_ptr<fake_spice::Connection> link = test.accept_target(SPICE_CHANNEL_MAIN);
             ASSERT_TRUE(link);
             fake_spice::Message reply;
             EXPECT_TRUE(main.read_message_of_type(MSGC_MIGRATE_CONNECTED, &reply));
             main.send_message(SPICE_MSG_MAIN_MIGRATE_CANCEL);
             EXPECT_TRUE(link->wait_closed());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<fake_spice::Connection> main = connect_main();
        ASSERT_TRUE(main);
        c.run(*main, *this);
        EXPECT_FALSE(client->migration().running());
        EXPECT_FALSE(client->migration().connected());
        // Nothing to swap to: the end is a failure of the main channel, which leaves the source.
        main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
        EXPECT_TRUE(main->wait_closed());
        EXPECT_EQ(client->get_port(), source.port());
        new_client();
    }
}

// A target without a plain port (65535, the u16 form of -1) is reached over TLS by the channels whose
// security the start left open, its certificate checked against the session's trust store: a certificate of
// the trusted CA links every channel and the session moves over; one the store does not know fails the
// pre-connection (103) and leaves the session on the source. A channel whose security was chosen plain keeps
// it, and with no plain port on the target fails the pre-connection the same way.
TEST_F(MigrationTest, TargetWithOnlyASecurePortIsReachedOverCheckedTls) {
    struct Case {
        const char* name;
        std::string certificate;  // the target's, beside its key; empty: the link is never answered
        bool inputs_open;         // the inputs channel's security left open by the start
        bool moves;
    };
    const Case cases[] = {
        {"trusted certificate", "server", true, true},
        {"certificate of no trusted CA", "self-signed", true, false},
        {"inputs chosen plain", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<uint8_t> open = {SPICE_CHANNEL_MAIN};
        if (c.inputs_open) {
            open.insert(SPICE_CHANNEL_INPUTS);
        }
        client->set_open_security(open);
        RedPeer::HostCheckOptions trust;
        trust.type_flags = RedPeer::HostCheckOptions::NAME;
        trust.CA_file = kTlsDir + "/ca-cert.pem";
        client->set_host_auth(trust, "");
        std::unique_ptr<fake_spice::Connection> main = connect_main();
        ASSERT_TRUE(main);
        std::vector<uint8_t> list;
        put32(list, 1);
        list.push_back(SPICE_CHANNEL_INPUTS);
        list.push_back(0);
        main->send_message(SPICE_MSG_MAIN_CHANNELS_LIST, list);
        std::unique_ptr<fake_spice::Connection> source_inputs = link_at_source(SPICE_CHANNEL_INPUTS);
        ASSERT_TRUE(source_inputs);

        main->send_message(SPICE_MSG_MAIN_MIGRATE_BEGIN,
                           fake_agent::migration_target(0xFFFF, uint16_t(target.port()), kHost));
        std::unique_ptr<fake_spice::Connection> target_main = target.accept();
        ASSERT_TRUE(target_main);
        fake_spice::Message reply;
        if (c.certificate != "server" && c.inputs_open) {
            EXPECT_FALSE(target_main->start_tls(kTlsDir + "/" + c.certificate + "-cert.pem",
                                                kTlsDir + "/" + c.certificate + "-key.pem"));
            EXPECT_TRUE(main->read_message_of_type(MSGC_MIGRATE_CONNECT_ERROR, &reply));
            EXPECT_EQ(client->migration().port(), -1) << "65535 stands for none";
        } else {
            ASSERT_TRUE(target_main->start_tls(kTlsDir + "/server-cert.pem", kTlsDir + "/server-key.pem"));
            fake_spice::LinkRequest link;
            ASSERT_TRUE(target_main->accept_link(&link));
            EXPECT_EQ(link.channel_type, SPICE_CHANNEL_MAIN);
            if (c.moves) {
                std::unique_ptr<fake_spice::Connection> target_inputs = target.accept();
                ASSERT_TRUE(target_inputs);
                ASSERT_TRUE(
                    target_inputs->start_tls(kTlsDir + "/server-cert.pem", kTlsDir + "/server-key.pem"));
                ASSERT_TRUE(target_inputs->accept_link(&link));
                EXPECT_EQ(link.channel_type, SPICE_CHANNEL_INPUTS);
                ASSERT_TRUE(main->read_message_of_type(MSGC_MIGRATE_CONNECTED, &reply));
                main->send_message(SPICE_MSG_MAIN_MIGRATE_END);
                EXPECT_TRUE(source_inputs->wait_closed());
                ASSERT_TRUE(target_main->read_message_of_type(MSGC_MIGRATE_END, &reply));
                EXPECT_EQ(client->get_port(), -1);
                EXPECT_EQ(client->get_secure_port(), target.port());
                EXPECT_EQ(client->get_connection_options(SPICE_CHANNEL_INPUTS).type,
                          RedPeer::ConnectionOptions::CON_OP_SECURE)
                    << "later connections of the channel follow the target's ports";
            } else {
                EXPECT_TRUE(main->read_message_of_type(MSGC_MIGRATE_CONNECT_ERROR, &reply));
                EXPECT_FALSE(target.accept(kShortMs)) << "no plain port to link the inputs channel to";
            }
        }
        new_client();
    }
}

TEST_F(MigrationTest, TargetTextsWithoutTheirTerminatorEndTheConnection) {
    std::string bad_host = "127.0.0.1";
    struct Case {
        const char* name;
        uint16_t type;
        std::string host;
        std::string subject;
    } cases[] = {
        {"begin: host", SPICE_MSG_MAIN_MIGRATE_BEGIN, bad_host, ""},
        {"begin: empty host", SPICE_MSG_MAIN_MIGRATE_BEGIN, "", ""},
        {"begin: subject", SPICE_MSG_MAIN_MIGRATE_BEGIN, kHost, "CN=target"},
        {"switch host: host", SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST, bad_host, ""},
        {"switch host: subject", SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST, kHost, "CN=target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<fake_spice::Connection> main = connect_main();
        ASSERT_TRUE(main);
        main->send_message(c.type,
                           fake_agent::migration_target(uint16_t(target.port()), 0, c.host, c.subject));
        EXPECT_TRUE(main->wait_closed());
        EXPECT_FALSE(target.accept(kShortMs)) << "no link to a target named by a bad text";
        EXPECT_EQ(listener.switched_to(), "");
        new_client();
    }

    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    // The ports reach the application as they are, but for none (0, or 65535 from a standard server: -1).
    struct Switch {
        uint16_t port;
        uint16_t secure_port;
        std::string expected;
    } switches[] = {
        {5900, 5901, "127.0.0.1:5900:5901:CN=target"},
        {0xFFFF, 5901, "127.0.0.1:-1:5901:CN=target"},
        {5900, 0, "127.0.0.1:5900:-1:CN=target"},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.expected);
        main->send_message(
            SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST,
            fake_agent::migration_target(s.port, s.secure_port, kHost, std::string("CN=target\0", 10)));
        wait_until(5000, [&] { return listener.switched_to() == s.expected; });
        EXPECT_EQ(listener.switched_to(), s.expected);
    }
    EXPECT_TRUE(main->stays_silent(kShortMs)) << "the connection stays";
}

// A client that counts what is handed to its main channel's queue.
class CountingClient : public RedClient {
public:
    using RedClient::RedClient;
    void post_message(OutMessage* message) override {
        posted++;
        RedClient::post_message(message);
    }
    bool post_message_for(uint64_t connection, OutMessage* message) override {
        bool queued = RedClient::post_message_for(connection, message);
        posted += queued;
        return queued;
    }
    std::atomic<int> posted{0};
};

// A migrate begin handled after the main channel was torn down (as the main channel's fuzz target does): the
// pre-connection's answer, made on the migration's thread once the target refused, has no connection to go
// out on. It is not handed to the torn-down channel, whose queue would keep it, never sent, for as long as
// the channel lives; under the sanitizer nothing of it is left behind either.
TEST_F(MigrationTest, AnswerAfterTheChannelIsTornDownIsNotQueued) {
    CountingClient* torn = new CountingClient(loop, listener);
    new_client(torn);
    std::unique_ptr<fake_spice::Connection> main = connect_main();
    ASSERT_TRUE(main);
    ASSERT_TRUE(end_client());
    const int posted = torn->posted;

    std::unique_ptr<RedChannel::MessageHandler> handler(RedClient::create_message_handler(*torn));
    channel_test::deliver(*handler, SPICE_MSG_MAIN_MIGRATE_BEGIN,
                          fake_agent::migration_target(uint16_t(fake_spice::refused_port()), 0, kHost));
    wait_until(20000, [&] { return !torn->migration().running(); });
    ASSERT_FALSE(torn->migration().running()) << "the refused pre-connection did not end";
    EXPECT_EQ(posted, torn->posted.load()) << "the answer was queued on a torn-down channel";
    EXPECT_EQ(int(RedChannel::TERMINATED), torn->get_state());
}

}  // namespace
