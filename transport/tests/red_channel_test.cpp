// The channel base, worker and message flow against a SPICE server of our own on loopback: the link bytes and
// the link's failures and retries, the worker's states and abort, the outgoing queue, the acknowledgement
// window, lists and malformed messages, ping, heartbeat, wait-for-channels, migration and the pong's network
// quality.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_block.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"
#include "transport/channel/network_stats.h"
#include "winapi/windows.h"
#include "winapi/winsock2.h"

using namespace channel_test;
using namespace fake_spice;

namespace {

const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/fixtures/tls";
const uint16_t kMsgMmTime = SPICE_MSG_MAIN_MULTI_MEDIA_TIME;
const uint32_t kHeartbeatCommonWord1 = 1u << (SPICE_COMMON_CAP_HEARTBEAT - 32);

std::vector<uint8_t> u32_body(uint32_t v) {
    std::vector<uint8_t> out;
    put32(out, v);
    return out;
}

// A SPICE_MSG_LIST body: u16 count, the u32 offsets, then each sub-message {u16 type, u32 size, body}.
std::vector<uint8_t> list_body(const std::vector<fake_spice::Message>& subs) {
    std::vector<uint8_t> out;
    put16(out, uint16_t(subs.size()));
    out.resize(2 + 4 * subs.size());
    for (size_t i = 0; i < subs.size(); i++) {
        uint32_t offset = uint32_t(out.size());
        for (int b = 0; b < 4; b++) {
            out[2 + 4 * i + b] = uint8_t(offset >> (8 * b));
        }
        put16(out, subs[i].type);
        put32(out, uint32_t(subs[i].body.size()));
        out.insert(out.end(), subs[i].body.begin(), subs[i].body.end());
    }
    return out;
}

std::vector<uint8_t> ping_body(uint32_t id, uint64_t timestamp, size_t data_size = 0) {
    std::vector<uint8_t> out;
    put32(out, id);
    put64(out, timestamp);
    for (size_t i = 0; i < data_size; i++) {
        out.push_back(uint8_t(i * 7));
    }
    return out;
}

// Runs a call on the loop's thread.
class CallEvent : public Event {
public:
    explicit CallEvent(std::function<void()> call) : _call(std::move(call)) {}
    void response(AbstractProcessLoop&) override { _call(); }

private:
    std::function<void()> _call;
};

// A link reply body of exactly 178 bytes with the given counts and offset; the key is left zero.
std::vector<uint8_t> reply_body(uint32_t common, uint32_t channel, uint32_t offset) {
    std::vector<uint8_t> body;
    put32(body, 0);
    body.resize(166, 0);
    put32(body, common);
    put32(body, channel);
    put32(body, offset);
    return body;
}

// A client message of type 200 carrying a u32 value, counting its releases (on the worker, read by the test).
class CountedMessage : public ::Message {
public:
    CountedMessage(uint32_t value, std::atomic<int>* releases) : ::Message(200), _releases(releases) {
        spice_marshaller_add_uint32(marshaller(), value);
    }
    void release() override {
        if (_releases) {
            (*_releases)++;
        }
        ::Message::release();
    }

private:
    std::atomic<int>* _releases;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);  // plain TCP, no tunnel attempt
        client.port = server.port();
    }

    void TearDown() override {
        if (channel) {
            EXPECT_TRUE(channel->abort_within());
            channel.reset();
        }
        SessionBlock::clear();
        RedChannel::set_server_stall_ms(RedChannel::SERVER_STALL_MS);
    }

    TestChannel& make_channel() {
        channel.reset(new TestChannel(client));
        client.main_channel = channel.get();
        channel->start();
        return *channel;
    }

    // Connects and links, granting the given common words; null when any step fails.
    std::unique_ptr<Connection> connect_linked(const std::vector<uint32_t>& common = {kCommonCapMiniHeader}) {
        if (!channel) {
            make_channel();
        }
        channel->connect();
        std::unique_ptr<Connection> conn = server.accept();
        if (!conn || !conn->accept_link(nullptr, common) || !channel->wait_state(RedChannel::CONNECTED)) {
            return nullptr;
        }
        return conn;
    }

    // Fills the channel's queue far past its bound with messages the server never reads, then sends a probe
    // (multimedia time 1): true once reading waits for the queue to drain, the probe unread.
    bool pause_reading(Connection& conn) {
        for (int i = 0; i < 16; i++) {
            ::Message* big = new ::Message(201);
            memset(spice_marshaller_reserve_space(big->marshaller(), 1 << 20), 0x5A, 1 << 20);
            channel->post_message(big);
        }
        conn.send_message(kMsgMmTime, u32_body(1));
        return wait_until(kWaitMs, [&] { return channel->reading_paused(); }) && channel->mm_times().empty();
    }

    // True once the channel handled every message sent before this probe.
    bool probe(Connection& conn, uint32_t value) {
        conn.send_message(kMsgMmTime, u32_body(value));
        return channel->wait_mm_time(value);
    }

    // The channel's peer towards a migration's target, linked as a migration's begin links it; the client's
    // migration exchanges the two connections. The target's end, null when the link failed.
    std::unique_ptr<Connection> link_target() {
        target_peer.reset(
            new RedChannelBase(SPICE_CHANNEL_MAIN, 0, channel->get_common_caps(), channel->get_caps()));
        return link_migration_target(client, *target_peer, target);
    }

    Server server;
    Server target;
    TestClient client;
    std::unique_ptr<TestChannel> channel;
    std::unique_ptr<RedChannelBase> target_peer;  // see link_target
    // Releases of counted messages whose last one the test reads off the wire: the worker releases a message
    // after its last byte went out, which may be after the test body ended, and until TearDown's abort.
    std::atomic<int> counted_releases{0};
};

// ---- Link ----

TEST_F(ChannelTest, MainChannelLinkCarriesCapabilitiesVmIdAndEncryptedPassword) {
    make_channel();
    channel->connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn);
    LinkRequest link;
    ASSERT_TRUE(conn->read_link(&link));
    const std::vector<uint8_t> expected = {
        'R',
        'E',
        'D',
        'Q',
        2,
        0,
        0,
        0,
        2,
        0,
        0,
        0,
        42,
        0,
        0,
        0,  // header: version 2.2, 18 + 6 words
        4,
        3,
        2,
        1,  // connection id
        SPICE_CHANNEL_MAIN,
        0,  // type, id
        6,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        18,
        0,
        0,
        0,  // 6 common words, no channel words, offset
        8,
        0,
        0,
        0,  // mini header
        3,
        0,
        0,
        0,  // the maker's bits 32 and 33
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,  // words 2 and 3
        0x88,
        0x77,
        0x66,
        0x55,
        0x44,
        0x33,
        0x22,
        0x11,  // the VM id, low half first
    };
    EXPECT_EQ(expected, link.bytes);

    conn->send_link_reply(0, {kCommonCapMiniHeader}, {1u << SPICE_MAIN_CAP_CLIENT_PING});
    std::string password;
    ASSERT_TRUE(conn->read_password(&password));
    EXPECT_EQ(std::string("secret", 7), password);  // with its NUL
    conn->send_link_result(0);
    ASSERT_TRUE(channel->wait_state(RedChannel::CONNECTED));
    EXPECT_EQ(0, channel->connect_failed_calls());
    EXPECT_EQ(2, client.get_protocol());
    EXPECT_EQ(spice_message_marshallers_get(), channel->get_marshallers());
    EXPECT_TRUE(main_channel_takes_ping());
    EXPECT_TRUE(channel_connected_unsecure());
}

TEST_F(ChannelTest, EmptyPasswordIsSentAsOneZeroByte) {
    client.password = "";
    make_channel();
    channel->connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn);
    LinkRequest link;
    ASSERT_TRUE(conn->read_link(&link));
    conn->send_link_reply(0, {kCommonCapMiniHeader}, {});
    std::string password;
    ASSERT_TRUE(conn->read_password(&password));
    EXPECT_EQ(std::string(1, '\0'), password);
}

TEST_F(ChannelTest, LinkFailuresEndTheConnectionWithTheirCode) {
    struct Case {
        const char* name;
        int protocol_option;
        std::function<void(Connection&)> serve;  // after the link message was read
        int error;
    };
    const Case cases[] = {
        {"bad magic", 0,
         [](Connection& c) { c.send_link_reply_raw(reply_body(0, 0, 178), 2, 2, 0x12345678); }, 3},
        {"refused: permission denied", 0,
         [](Connection& c) { c.send_link_reply(7, {kCommonCapMiniHeader}, {}); }, 3},
        {"refused: need secured", 0, [](Connection& c) { c.send_link_reply(5, {kCommonCapMiniHeader}, {}); },
         3},
        {"reply shorter than 178", 0,
         [](Connection& c) { c.send_link_reply_raw(std::vector<uint8_t>(100, 0)); }, 3},
        // 4 x (2^30 + 2^30) wraps to 0 in 32 bits.
        {"capability counts that wrap", 0,
         [](Connection& c) { c.send_link_reply_raw(reply_body(0x40000000, 0x40000000, 178)); }, 3},
        {"capability offset past the end", 0,
         [](Connection& c) { c.send_link_reply_raw(reply_body(1, 0, 0xFFFFFFFF)); }, 3},
        {"reply larger than 64 KiB", 0,
         [](Connection& c) {
             std::vector<uint8_t> header;
             put32(header, kLinkMagic);
             put32(header, 2);
             put32(header, 2);
             put32(header, 1u << 20);
             c.send_all(header);
         },
         3},
        {"exactly 178 bytes without the mini header", 0, [](Connection& c) { c.send_link_reply(0, {}, {}); },
         3},
        {"mini header not granted", 0, [](Connection& c) { c.send_link_reply(0, {1u << 1}, {}); }, 3},
        {"key that is not RSA", 0,
         [](Connection& c) {
             std::vector<uint8_t> body = reply_body(1, 0, 178);
             put32(body, kCommonCapMiniHeader);
             c.send_link_reply_raw(body);
         },
         1},
        {"wrong password", 0,
         [](Connection& c) {
             std::string password;
             c.send_link_reply(0, {kCommonCapMiniHeader}, {});
             c.read_password(&password);
             c.send_link_result(7);
         },
         3},
        {"closed before the reply", 0, [](Connection& c) { c.close(); }, 6},
        {"version mismatch with a fixed protocol", 2,
         [](Connection& c) { c.send_link_reply(0, {kCommonCapMiniHeader}, {}, 1, 3); }, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient local;
        local.port = server.port();
        local.protocol_option = c.protocol_option;
        TestChannel ch(local);
        local.main_channel = &ch;
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        LinkRequest link;
        ASSERT_TRUE(conn->read_link(&link));
        c.serve(*conn);
        ASSERT_TRUE(local.wait_disconnects(1));
        EXPECT_TRUE(ch.wait_state(RedChannel::DISCONNECTED));
        EXPECT_EQ(std::vector<int>{c.error}, local.errors());
        EXPECT_EQ(1, ch.connect_failed_calls());
        EXPECT_FALSE(server.accept(100)) << "no second attempt";
        EXPECT_TRUE(ch.abort_within());
        EXPECT_EQ(1, local.disconnects());
    }
}

// Shortens the link deadline for one test.
struct LinkTimeout {
    explicit LinkTimeout(uint32_t ms) { RedPeer::set_link_timeout_ms(ms); }
    ~LinkTimeout() { RedPeer::set_link_timeout_ms(0); }
};

TEST_F(ChannelTest, LinkThatStallsEndsAtTheDeadline) {
    LinkTimeout timeout(300);
    struct Case {
        const char* name;
        bool tls;
        std::function<void(Connection&)> serve;  // after the link message was read (plain only)
    };
    const Case cases[] = {
        {"silent after the link message", false, [](Connection&) {}},
        {"stops after the reply header", false,
         [](Connection& c) {
             std::vector<uint8_t> header;
             put32(header, kLinkMagic);
             put32(header, 2);
             put32(header, 2);
             put32(header, 182);
             c.send_all(header);
         }},
        {"no link result", false,
         [](Connection& c) {
             std::string password;
             c.send_link_reply(0, {kCommonCapMiniHeader}, {});
             c.read_password(&password);
         }},
        {"silent TLS handshake", true, [](Connection&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient local;
        if (c.tls) {
            local.type = RedPeer::ConnectionOptions::CON_OP_SECURE;
            local.secure_port = server.port();
        } else {
            local.port = server.port();
        }
        TestChannel ch(local);
        local.main_channel = &ch;
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        if (!c.tls) {
            LinkRequest link;
            ASSERT_TRUE(conn->read_link(&link));
            c.serve(*conn);
        }
        ASSERT_TRUE(local.wait_disconnects(1)) << "the link waits on";
        EXPECT_EQ(std::vector<int>{SPICEC_ERROR_CODE_CONNECT_FAILED}, local.errors());
        EXPECT_TRUE(ch.abort_within());
    }
}

// After the link silence is normal: the session outlives the link deadline, and keep-alive watches the
// server.
TEST_F(ChannelTest, IdleSessionOutlivesTheLinkDeadlineWithKeepAlive) {
    // The session idles past the deadline three times over. On a loaded machine the link itself may take
    // longer than the deadline and end at it: the link is then made again, until one is made.
    LinkTimeout timeout(1000);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(wait_until(kWaitMs, [&] {
        conn = connect_linked();
        return conn != nullptr;
    }));
    const int disconnects = client.disconnects();
    Sleep(3000);
    EXPECT_TRUE(probe(*conn, 5));
    EXPECT_EQ(disconnects, client.disconnects());
    int keep_alive = 0;
    int length = sizeof keep_alive;
    ASSERT_EQ(0, getsockopt(channel->get_socket(), SOL_SOCKET, SO_KEEPALIVE,
                            reinterpret_cast<char*>(&keep_alive), &length));
    EXPECT_NE(0, keep_alive);
}

TEST_F(ChannelTest, VersionMismatchFallsBackOnceToProtocolOne) {
    make_channel();
    channel->connect();
    std::unique_ptr<Connection> first = server.accept();
    ASSERT_TRUE(first);
    LinkRequest link;
    ASSERT_TRUE(first->read_link(&link));
    EXPECT_EQ(2u, link.major);
    EXPECT_EQ(2u, link.minor);
    first->send_link_reply(0, {kCommonCapMiniHeader}, {}, 1, 3);

    std::unique_ptr<Connection> second = server.accept();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->read_link(&link));
    EXPECT_EQ(1u, link.major);
    EXPECT_EQ(3u, link.minor);
    second->send_link_reply(0, {kCommonCapMiniHeader}, {}, 1, 3);
    std::string password;
    ASSERT_TRUE(second->read_password(&password));
    second->send_link_result(0);
    ASSERT_TRUE(channel->wait_state(RedChannel::CONNECTED));
    EXPECT_EQ(1, client.get_protocol());
    EXPECT_EQ(spice_message_marshallers_get1(), channel->get_marshallers());
    EXPECT_EQ(0, channel->connect_failed_calls());
    EXPECT_EQ(0, client.disconnects());
}

TEST_F(ChannelTest, SecondVersionMismatchFails) {
    make_channel();
    channel->connect();
    for (uint32_t reply_major : {1u, 2u}) {
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        LinkRequest link;
        ASSERT_TRUE(conn->read_link(&link));
        conn->send_link_reply(0, {kCommonCapMiniHeader}, {}, reply_major, 2);
    }
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_EQ(std::vector<int>{11}, client.errors());
    EXPECT_EQ(1, channel->connect_failed_calls());
    EXPECT_FALSE(server.accept(100));
}

TEST_F(ChannelTest, PlainFailureRetriesOverTls) {
    client.type = RedPeer::ConnectionOptions::CON_OP_BOTH;
    client.port = refused_port();
    client.secure_port = server.port();
    make_channel();
    channel->connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->start_tls(kTlsDir + "/server-cert.pem", kTlsDir + "/server-key.pem"));
    ASSERT_TRUE(conn->accept_link());
    ASSERT_TRUE(channel->wait_state(RedChannel::CONNECTED));
    EXPECT_EQ(0, channel->connect_failed_calls());

    conn->send_message(SPICE_MSG_PING, ping_body(3, 77, 100000));
    fake_spice::Message pong;
    ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_PONG, &pong));
    EXPECT_EQ(ping_body(3, 77), pong.body);
}

TEST_F(ChannelTest, PlainFailureWithoutSecurePortReportsConnectFailure) {
    client.port = refused_port();
    make_channel();
    channel->connect();
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_EQ(std::vector<int>{3}, client.errors());
    EXPECT_EQ(1, channel->connect_failed_calls());
}

TEST_F(ChannelTest, VersionMismatchIsNotRetriedOverTls) {
    Server tls_server;
    client.type = RedPeer::ConnectionOptions::CON_OP_BOTH;
    client.secure_port = tls_server.port();
    client.protocol_option = 2;
    make_channel();
    channel->connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn);
    LinkRequest link;
    ASSERT_TRUE(conn->read_link(&link));
    conn->send_link_reply(0, {kCommonCapMiniHeader}, {}, 1, 3);
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_EQ(std::vector<int>{11}, client.errors());
    EXPECT_FALSE(tls_server.accept(100));
}

// ---- Worker states ----

TEST_F(ChannelTest, AbortEndsTheWorkerInEveryState) {
    {
        SCOPED_TRACE("never started");
        TestChannel ch(client);
        EXPECT_TRUE(ch.abort());
        EXPECT_EQ(RedChannel::NEW, ch.get_state());
    }
    {
        SCOPED_TRACE("disconnected");
        TestChannel ch(client);
        ch.start();
        EXPECT_EQ(RedChannel::DISCONNECTED, ch.get_state());
        EXPECT_TRUE(ch.abort_within(2000));
        EXPECT_EQ(RedChannel::TERMINATED, ch.get_state());
        EXPECT_TRUE(ch.abort()) << "a terminated channel aborts at once";
    }
    EXPECT_EQ(0, client.disconnects());
    {
        SCOPED_TRACE("connecting: the server never answers the link");
        TestChannel ch(client);
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        LinkRequest link;
        ASSERT_TRUE(conn->read_link(&link));
        EXPECT_EQ(RedChannel::CONNECTING, ch.get_state());
        EXPECT_TRUE(ch.abort_within(2000));
        EXPECT_EQ(RedChannel::TERMINATED, ch.get_state());
        EXPECT_EQ(1, client.disconnects());
    }
    {
        SCOPED_TRACE("connected");
        std::unique_ptr<Connection> conn = connect_linked();
        ASSERT_TRUE(conn);
        EXPECT_TRUE(channel->abort_within(2000));
        EXPECT_EQ(RedChannel::TERMINATED, channel->get_state());
        EXPECT_EQ(2, client.disconnects());
        EXPECT_TRUE(conn->wait_closed());
    }
}

TEST_F(ChannelTest, DisconnectReportsOnceAndRequestsOutOfStateAreIgnored) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    channel->connect();  // connected: nothing happens
    EXPECT_FALSE(server.accept(100));

    channel->disconnect();
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_TRUE(channel->wait_state(RedChannel::DISCONNECTED));
    EXPECT_TRUE(conn->wait_closed());
    EXPECT_FALSE(client.wait_disconnects(2, 300)) << "one ended connection, one report";

    channel->disconnect();  // disconnected: nothing happens
    EXPECT_FALSE(client.wait_disconnects(2, 200));

    channel->clear_shut();
    std::unique_ptr<Connection> again = connect_linked();
    ASSERT_TRUE(again);
    EXPECT_TRUE(probe(*again, 1));
}

// What other threads read of a channel's link (the tray asks whether the server takes the rate limit, a
// migration copies the words for its peer) is read whole while the worker links again and replaces it: each
// read sees the words of one link or of the other.
TEST_F(ChannelTest, LinkWordsReadOnAnotherThreadWhileTheChannelLinksAgain) {
    const std::vector<std::vector<uint32_t>> granted = {{0x1, 0x2, 0x4}, {0x8, 0x10, 0x20, 0x40, 0x80}};
    make_channel();
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop) {
            const ChannelCaps words = channel->get_remote_caps();
            mixed += !words.empty() && words != granted[0] && words != granted[1];
            mixed += channel->get_common_caps().empty();
            channel->peer_is_maker();
            channel->peer_has_capability(1);
        }
    });
    for (int round = 0; round < 10; round++) {
        channel->connect();
        std::unique_ptr<Connection> conn = server.accept();
        const bool linked = conn && conn->accept_link(nullptr, {kCommonCapMiniHeader}, granted[round % 2]) &&
                            channel->wait_state(RedChannel::CONNECTED);
        channel->disconnect();
        if (!linked || !client.wait_disconnects(round + 1)) {
            ADD_FAILURE() << "round " << round << " did not link and end";
            break;
        }
        channel->clear_shut();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
}

TEST_F(ChannelTest, ServerCloseEndsTheConnectionOnceWithReceiveError) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    conn->close();
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_EQ(std::vector<int>{6}, client.errors());
    EXPECT_EQ(RedChannel::DISCONNECTED, channel->get_state());
    EXPECT_FALSE(client.wait_disconnects(2, 300));
}

// ---- Message flow ----

// Reading stops while the outgoing queue holds its bound, here what the session posted for a server that
// reads none of it. However the server then ends, the connection ends without the queue having drained: a
// reset at once, without reading what came in front of it (the message being sent meets the reset first); a
// FIN with the socket left open, unread, once the channel has read and handled what the server sent before
// it, as it would without the wait.
TEST_F(ChannelTest, ServerThatStopsReadingAndThenEndsEndsTheConnectionWhileReadingWaits) {
    const struct {
        const char* name;
        Ending ending;
        int error;
        std::vector<uint32_t> handled;  // the multimedia times handled: the probe, then the last message
    } cases[] = {
        {"a reset", Ending::reset, SPICEC_ERROR_CODE_SEND_FAILED, {}},
        {"a FIN", Ending::fin, SPICEC_ERROR_CODE_RECV_FAILED, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int disconnects = client.disconnects();
        std::unique_ptr<Connection> conn = connect_linked();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(pause_reading(*conn));
        ASSERT_TRUE(conn->send_and_end(frame(kMsgMmTime, u32_body(2)), c.ending));
        ASSERT_TRUE(client.wait_disconnects(disconnects + 1)) << "the end was not seen while reading waited";
        EXPECT_EQ(c.error, client.errors().back());
        EXPECT_EQ(c.handled, channel->mm_times());
        EXPECT_TRUE(channel->abort_within());
        channel.reset();
    }
}

// Once the server has ended its sending while reading waited, reading goes on to the end whatever the queue
// holds, and the queue keeps its bound meanwhile: what the channel posts as it handles the rest (here for
// every multimedia time) is dropped, the queue being full, and every message the server sent is handled.
TEST_F(ChannelTest, QueueKeepsItsBoundWhileTheRestIsReadAfterTheServersEnd) {
    std::atomic<int> releases{0};
    std::atomic<int> queued{0};
    make_channel();
    // On the worker, which alone sends: the queue grows by what the post queued.
    channel->on_mm_time = [&] {
        const size_t before = channel->queued();
        channel->post_message(new CountedMessage(0, &releases));
        queued += channel->queued() > before;
    };
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(pause_reading(*conn));
    std::vector<uint8_t> rest;
    std::vector<uint32_t> expected = {1};
    for (uint32_t time = 2; time <= 1000; time++) {
        const std::vector<uint8_t> message = frame(kMsgMmTime, u32_body(time));
        rest.insert(rest.end(), message.begin(), message.end());
        expected.push_back(time);
    }
    ASSERT_TRUE(conn->send_and_end(rest, Ending::fin));
    ASSERT_TRUE(client.wait_disconnects(1)) << "the end was not seen while reading waited";
    EXPECT_EQ(SPICEC_ERROR_CODE_RECV_FAILED, client.errors().back());
    EXPECT_EQ(expected, channel->mm_times());
    EXPECT_EQ(0, queued.load()) << "the queue grew past its bound";
    EXPECT_EQ(1000, releases.load());
}

// A server that pings on and reads none of the answers fills the queue up to its bound, where reading waits,
// and then ends its sending: its end waits behind the pings that fill both sockets. Once it has taken nothing
// for the stall time, its answers are dropped while the queue is full and reading goes on: what the server
// sent behind the pings is handled, and its end ends the connection. Far more pings go than the sockets take
// answers of.
TEST_F(ChannelTest, ServerThatReadsNoneOfItsAnswersAndEndsItsSendingIsReadToItsEnd) {
    RedChannel::set_server_stall_ms(300);
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::vector<uint8_t> pings;
    for (uint32_t id = 0; id < (1u << 20); id++) {
        const std::vector<uint8_t> ping = frame(SPICE_MSG_PING, ping_body(id, 0));
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    const std::vector<uint8_t> last = frame(kMsgMmTime, u32_body(1));
    pings.insert(pings.end(), last.begin(), last.end());
    std::thread sender([&] { conn->send_and_end(pings, Ending::fin); });
    const bool read_on = channel->wait_mm_time(1);
    const size_t queued = channel->queued();
    const bool ended = client.wait_disconnects(1);
    // A sender that the channel stopped reading for goes once the channel's connection does.
    EXPECT_TRUE(channel->abort_within());
    sender.join();
    EXPECT_TRUE(read_on) << "reading waited for ever for answers the server does not read";
    EXPECT_TRUE(ended) << "the end behind the pings was not read";
    EXPECT_EQ(std::vector<int>{SPICEC_ERROR_CODE_RECV_FAILED}, client.errors());
    EXPECT_LE(queued, RedChannel::OUTGOING_LIMIT + RedChannel::OUTGOING_MESSAGE_COST + 64);
    channel.reset();
}

namespace {

// Notes when it first fired; the test disarms it.
class FiringTimer : public Timer {
public:
    void response(AbstractProcessLoop&) override {
        uint64_t none = 0;
        fired_at.compare_exchange_strong(none, GetTickCount64());
    }
    std::atomic<uint64_t> fired_at{0};
};

// A handler that takes its time over every message (as a display channel's decoding does), answers none and
// counts them.
class BusyHandler : public RedChannel::MessageHandler {
public:
    explicit BusyHandler(std::atomic<uint64_t>& handled) : _handled(handled) {}
    void handle_message(RedPeer::CompoundInMessage&) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
        _handled++;
    }

private:
    std::atomic<uint64_t>& _handled;
};

class BusyChannel : public RedChannel {
public:
    BusyChannel(TestClient& client, std::atomic<uint64_t>& handled)
        : RedChannel(client, SPICE_CHANNEL_MAIN, 0, new BusyHandler(handled)) {}
};

}  // namespace

// A server that sends faster than the channel handles what it sends never leaves the channel's socket empty.
// The channel's timers still have their turn: one armed during the flood fires while the flood goes on, and
// the channel reads on after it.
TEST_F(ChannelTest, TimerFiresWhileTheServerFloodsTheChannel) {
    std::atomic<uint64_t> handled{0};
    BusyChannel busy(client, handled);
    client.main_channel = &busy;
    busy.start();
    busy.connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn && conn->accept_link());
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return busy.get_state() == RedChannel::CONNECTED; }));
    // The channel's socket holds more than one read of the channel's takes (as a fast reader's socket grows
    // to): while the flood goes on, none of its reads comes back short.
    const int buffer = 1 << 20;
    ASSERT_EQ(0, setsockopt(busy.get_socket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer),
                            sizeof buffer));

    std::vector<uint8_t> block;
    for (uint32_t i = 0; i < 1024; i++) {
        put16(block, SPICE_MSG_DISCONNECTING);
        put32(block, 12);
        put64(block, i);
        put32(block, 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
        while (!stop && conn->send_all(block)) {
            sent += block.size();
        }
    });
    // Seconds of the channel's work wait in the sockets: the flood is on.
    const bool flooding = wait_until(kWaitMs, [&] { return sent > (256u << 10); });
    const uint32_t interval_ms = 100;
    FiringTimer* timer = new FiringTimer();
    const uint64_t armed_at = GetTickCount64();
    busy.get_process_loop().arm_timer(timer, interval_ms);
    const bool fired = wait_until(kWaitMs, [&] { return timer->fired_at != 0; });
    const uint64_t handled_at_fire = handled;
    const bool read_on = wait_until(kWaitMs, [&] { return handled > handled_at_fire + 1000; });
    busy.get_process_loop().disarm_timer(timer);
    stop = true;
    // The flood's last block may wait for room the channel's end makes.
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return busy.abort(); }));
    flood.join();
    EXPECT_TRUE(flooding) << "the flood never got going";
    EXPECT_TRUE(fired) << "the timer never fired while the flood went on";
    EXPECT_TRUE(read_on) << "the channel stopped reading";
    if (fired) {
        std::cout << "timer due after " << interval_ms << " ms fired after " << timer->fired_at - armed_at
                  << " ms" << std::endl;
    }
    timer->unref();
    client.main_channel = nullptr;
}

// Reading that waits at the queue's bound goes on once the queue is emptied by a drop, whichever thread drops
// it: nothing else would wake it, the server reading none of what is queued. The server's message behind the
// pause is read then.
TEST_F(ChannelTest, ReadingPausedAtTheBoundGoesOnWhenADropEmptiesTheQueue) {
    for (bool on_worker : {false, true}) {
        SCOPED_TRACE(on_worker ? "dropped on the worker" : "dropped by another thread");
        std::unique_ptr<Connection> conn = connect_linked();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(pause_reading(*conn));
        if (on_worker) {
            RedChannel* worker_channel = channel.get();
            CallEvent* drop = new CallEvent([worker_channel] { worker_channel->clear_outgoing_messages(); });
            channel->get_process_loop().push_event(drop);
            drop->unref();
        } else {
            channel->clear_outgoing_messages();
        }
        EXPECT_TRUE(channel->wait_mm_time(1)) << "reading still waits";
        EXPECT_FALSE(channel->reading_paused());
        EXPECT_TRUE(channel->abort_within());
        channel.reset();
    }
}

TEST_F(ChannelTest, OutgoingQueueWaitsForTheConnectionAndDisconnectEmptiesIt) {
    make_channel();
    channel->post_message(new CountedMessage(1, &counted_releases));  // disconnected
    channel->connect();
    std::unique_ptr<Connection> conn = server.accept();
    ASSERT_TRUE(conn);
    LinkRequest link;
    ASSERT_TRUE(conn->read_link(&link));
    ASSERT_TRUE(channel->wait_state(RedChannel::CONNECTING));
    channel->post_message(new CountedMessage(2, &counted_releases));  // connecting
    conn->send_link_reply(0, {kCommonCapMiniHeader}, {});
    std::string password;
    ASSERT_TRUE(conn->read_password(&password));
    conn->send_link_result(0);

    for (uint32_t value : {1u, 2u}) {
        fake_spice::Message m;
        ASSERT_TRUE(conn->read_message(&m));
        EXPECT_EQ(200, m.type);
        EXPECT_EQ(u32_body(value), m.body);
    }
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return counted_releases == 2; }));

    channel->disconnect();
    ASSERT_TRUE(client.wait_disconnects(1));
    channel->post_message(new CountedMessage(3, &counted_releases));
    channel->disconnect();  // out of state, but the queue is emptied all the same
    EXPECT_EQ(3, counted_releases);

    channel->clear_shut();
    std::unique_ptr<Connection> again = connect_linked();
    ASSERT_TRUE(again);
    channel->post_message(new CountedMessage(4, &counted_releases));
    fake_spice::Message m;
    ASSERT_TRUE(again->read_message(&m));
    EXPECT_EQ(u32_body(4), m.body) << "the dropped message never went out";
}

// A message is sent only on the connection it was queued for: what waits behind a half-sent message when the
// connection ends goes with it, a post for a connection that has ended is refused, and what is posted
// between connections waits for the next one.
TEST_F(ChannelTest, QueuedMessagesGoOnlyOnTheirOwnConnection) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    const uint64_t first = channel->connection_number();
    EXPECT_TRUE(channel->post_message_for(first, new CountedMessage(1, &counted_releases)));
    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message_of_type(200, &m));
    EXPECT_EQ(u32_body(1), m.body);

    // Far more than the socket buffers take, unread: the message after it stays queued.
    const size_t kSize = 8 << 20;
    ::Message* big = new ::Message(201);
    spice_marshaller_reserve_space(big->marshaller(), kSize);
    channel->post_message(big);
    EXPECT_TRUE(channel->post_message_for(first, new CountedMessage(2, &counted_releases)));
    conn->close();
    ASSERT_TRUE(client.wait_disconnects(1));
    EXPECT_EQ(2, counted_releases) << "the message queued for the ended connection is still held";
    EXPECT_NE(first, channel->connection_number());

    EXPECT_FALSE(channel->post_message_for(first, new CountedMessage(3, &counted_releases)));
    EXPECT_EQ(3, counted_releases);
    channel->post_message(new CountedMessage(4, &counted_releases));
    std::unique_ptr<Connection> again = connect_linked();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->read_message_of_type(200, &m));
    EXPECT_EQ(u32_body(4), m.body) << "the next connection got what was meant for the last";
}

TEST_F(ChannelTest, LargeMessagesGoOutWholeAndInOrder) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    // Far more than the socket buffers take: the send stops at would-block and resumes on the socket's
    // events.
    const size_t kSize = 8 << 20;
    ::Message* big = new ::Message(201);
    uint8_t* data = spice_marshaller_reserve_space(big->marshaller(), kSize);
    for (size_t i = 0; i < kSize; i++) {
        data[i] = uint8_t(i * 31 + 7);
    }
    channel->post_message(big);
    // Not counted: the worker releases the message after its last byte went out, which may be after the test
    // has read it and ended.
    channel->post_message(new CountedMessage(9, nullptr));
    Sleep(200);

    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message(&m));
    ASSERT_EQ(201, m.type);
    ASSERT_EQ(kSize, m.body.size());
    bool same = true;
    for (size_t i = 0; i < kSize && same; i++) {
        same = m.body[i] == uint8_t(i * 31 + 7);
    }
    EXPECT_TRUE(same);
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(u32_body(9), m.body);
}

TEST_F(ChannelTest, PingIsAnsweredWithPongEvenWhenLarge) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_PING, ping_body(9, 0x0102030405060708ull, 1 << 20));
    fake_spice::Message pong;
    ASSERT_TRUE(conn->read_message(&pong));
    EXPECT_EQ(SPICE_MSGC_PONG, pong.type);
    EXPECT_EQ(ping_body(9, 0x0102030405060708ull), pong.body);
}

TEST_F(ChannelTest, AckWindowAcknowledgesEveryWindowMessagesCountingListsOnce) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::vector<uint8_t> set_ack;
    put32(set_ack, 7);  // generation
    put32(set_ack, 3);  // window
    conn->send_message(SPICE_MSG_SET_ACK, set_ack);
    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(SPICE_MSGC_ACK_SYNC, m.type);
    EXPECT_EQ(u32_body(7), m.body);

    conn->send_message(kMsgMmTime, u32_body(1));
    conn->send_message(kMsgMmTime, u32_body(2));
    conn->send_message(SPICE_MSG_LIST, list_body({{kMsgMmTime, u32_body(3)}, {kMsgMmTime, u32_body(4)}}));
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(SPICE_MSGC_ACK, m.type);
    EXPECT_TRUE(m.body.empty());
    for (uint32_t v : {5u, 6u, 7u, 8u}) {
        conn->send_message(kMsgMmTime, u32_body(v));
    }
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(SPICE_MSGC_ACK, m.type);
    EXPECT_TRUE(channel->wait_mm_time(8));
    EXPECT_TRUE(conn->stays_silent(300)) << "the eighth message opens a new window";
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), channel->mm_times());
}

TEST_F(ChannelTest, HarmlessMessagesKeepTheConnection) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_LIST, list_body({}));
    // Parsed (raw) but no handler registered on this channel: ignored.
    conn->send_message(SPICE_MSG_MIGRATE_DATA, {1, 2, 3});
    // A notify without text and one with text.
    for (const std::string text : {"", "hello"}) {
        std::vector<uint8_t> notify;
        put64(notify, 1);
        put32(notify, 2);  // severity: error
        put32(notify, 2);  // visibility: !!!
        put32(notify, 42);
        put32(notify, uint32_t(text.size()));
        notify.insert(notify.end(), text.begin(), text.end());
        notify.push_back(0);  // the sender's NUL, outside the length
        conn->send_message(SPICE_MSG_NOTIFY, notify);
    }
    std::vector<uint8_t> disconnecting;
    put64(disconnecting, 0x1122334455ull);
    put32(disconnecting, 17);
    conn->send_message(SPICE_MSG_DISCONNECTING, disconnecting);
    ASSERT_TRUE(probe(*conn, 1));
    EXPECT_EQ(0x1122334455ull, channel->get_disconnect_stamp());
    EXPECT_EQ(17u, channel->get_disconnect_reason());
    EXPECT_EQ(0, client.disconnects());
    EXPECT_EQ(6u, client.serial()) << "every completed message counts once";
}

TEST_F(ChannelTest, MalformedMessagesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> send;
        int error;
    };
    auto message = [](uint16_t type, std::vector<uint8_t> body) {
        return [type, body](Connection& c) { c.send_message(type, body); };
    };
    std::vector<uint8_t> count_past_body;
    put16(count_past_body, 5);
    put32(count_past_body, 6);
    std::vector<uint8_t> offset_outside;
    put16(offset_outside, 1);
    put32(offset_outside, 1000);
    std::vector<uint8_t> header_cut;
    put16(header_cut, 1);
    put32(header_cut, 6);
    put16(header_cut, kMsgMmTime);  // the size word is missing
    // Three offsets to one ping: one body must not make three messages.
    std::vector<uint8_t> repeated_offsets;
    put16(repeated_offsets, 3);
    for (int i = 0; i < 3; i++) {
        put32(repeated_offsets, 14);
    }
    put16(repeated_offsets, kMsgMmTime);
    put32(repeated_offsets, 4);
    put32(repeated_offsets, 5);
    std::vector<uint8_t> bad_severity;
    put64(bad_severity, 0);
    put32(bad_severity, 3);
    put32(bad_severity, 0);
    put32(bad_severity, 0);
    put32(bad_severity, 0);
    const Case cases[] = {
        {"list with no count", message(SPICE_MSG_LIST, {}), 1},
        {"list count past the body", message(SPICE_MSG_LIST, count_past_body), 1},
        {"list offset outside the body", message(SPICE_MSG_LIST, offset_outside), 1},
        {"sub-message header cut by the body's end", message(SPICE_MSG_LIST, header_cut), 1},
        {"list whose offsets repeat", message(SPICE_MSG_LIST, repeated_offsets), 1},
        {"sub-message too short for its layout",
         message(SPICE_MSG_LIST, list_body({{SPICE_MSG_SET_ACK, {1, 2}}})), 1},
        {"message too short for its layout", message(SPICE_MSG_SET_ACK, {1, 2, 3}), 1},
        {"type unknown to the channel", message(500, {}), 1},
        {"notify with bad severity", message(SPICE_MSG_NOTIFY, bad_severity), 1},
        {"body size above the cap",
         [](Connection& c) {
             std::vector<uint8_t> header;
             put16(header, kMsgMmTime);
             put32(header, 0x10000001);
             c.send_all(header);
         },
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient local;
        local.port = server.port();
        TestChannel ch(local);
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->accept_link());
        c.send(*conn);
        ASSERT_TRUE(local.wait_disconnects(1));
        EXPECT_EQ(std::vector<int>{c.error}, local.errors());
        EXPECT_TRUE(ch.mm_times().empty()) << "nothing of a refused list is handled";
        EXPECT_TRUE(conn->wait_closed());
        EXPECT_TRUE(ch.abort_within());
        EXPECT_EQ(1, local.disconnects());
    }
}

TEST_F(ChannelTest, WaitForChannelsReachesTheClientAndSerialsArePublished) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::vector<uint8_t> wait = {2, SPICE_CHANNEL_DISPLAY, 0};
    put64(wait, 1234);
    wait.push_back(SPICE_CHANNEL_CURSOR);
    wait.push_back(1);
    put64(wait, 99);
    conn->send_message(SPICE_MSG_WAIT_FOR_CHANNELS, wait);
    ASSERT_TRUE(probe(*conn, 1));
    std::vector<SpiceWaitForChannel> waits = client.waits();
    ASSERT_EQ(2u, waits.size());
    EXPECT_EQ(SPICE_CHANNEL_DISPLAY, waits[0].channel_type);
    EXPECT_EQ(1234u, waits[0].message_serial);
    EXPECT_EQ(SPICE_CHANNEL_CURSOR, waits[1].channel_type);
    EXPECT_EQ(1, waits[1].channel_id);
    EXPECT_EQ(99u, waits[1].message_serial);
    EXPECT_EQ(2u, client.serial());
}

TEST_F(ChannelTest, HeartbeatOnlyWhenTheServerTakesItAndAnIntervalIsSet) {
    struct Case {
        bool granted;
        uint32_t interval;
    };
    for (const Case& c : {Case{true, 1}, Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(std::string(c.granted ? "granted" : "not granted") + ", interval " +
                     std::to_string(c.interval));
        SessionBlock::set_u32(SessionBlock::HEARTBEAT_INTERVAL, c.interval);
        TestClient local;
        local.port = server.port();
        TestChannel ch(local);
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        uint32_t word1 = c.granted ? kHeartbeatCommonWord1 : 0;
        ASSERT_TRUE(conn->accept_link(nullptr, {kCommonCapMiniHeader, word1}));
        if (c.granted && c.interval) {
            fake_spice::Message m;
            ASSERT_TRUE(conn->read_message(&m, 3000));
            EXPECT_EQ(SPICE_MSGC_HEARTBEAT, m.type);
            EXPECT_TRUE(m.body.empty());
        } else {
            EXPECT_TRUE(conn->stays_silent(1500));
        }
        EXPECT_TRUE(ch.abort_within());
    }
}

// The maker's client messages (here the main channel's ping, 7, and the heartbeat, 8) go only to a server
// that announced the maker's additions, in its common words or in the main channel's own bits; a standard
// server gets the standard messages queued with them, in order, and nothing else.
TEST_F(ChannelTest, MakersMessagesReachOnlyTheMakersServer) {
    struct Case {
        const char* name;
        std::vector<uint32_t> common;
        std::vector<uint32_t> channel;
        std::vector<uint16_t> received;
    };
    const Case cases[] = {
        {"standard", {kCommonCapMiniHeader}, {}, {200}},
        {"standard with every standard main bit", {kCommonCapMiniHeader | 7}, {0xF}, {200}},
        {"maker's common bit", {kCommonCapMiniHeader, 1}, {}, {7, 8, 200}},
        {"maker's display tuning word", {kCommonCapMiniHeader, 0, 7}, {}, {7, 8, 200}},
        {"maker's main bit", {kCommonCapMiniHeader}, {1u << SPICE_MAIN_CAP_CLIENT_PING}, {7, 8, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient local;
        local.port = server.port();
        TestChannel ch(local);
        ch.start();
        ch.connect();
        std::unique_ptr<Connection> conn = server.accept();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->accept_link(nullptr, c.common, c.channel));
        ASSERT_TRUE(ch.wait_state(RedChannel::CONNECTED));
        EXPECT_EQ(c.received.size() > 1, ch.peer_is_maker());
        ch.post_message(new ::Message(7));
        ch.post_message(new ::Message(SPICE_MSGC_HEARTBEAT));
        ch.post_message(new CountedMessage(5, nullptr));
        for (uint16_t type : c.received) {
            fake_spice::Message m;
            ASSERT_TRUE(conn->read_message(&m));
            EXPECT_EQ(type, m.type);
        }
        EXPECT_TRUE(conn->stays_silent(300));
        EXPECT_TRUE(ch.abort_within());
    }
}

TEST_F(ChannelTest, MigrateFlushesThenPassesTheDataOn) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_MIGRATE,
                       u32_body(SPICE_MIGRATE_NEED_FLUSH | SPICE_MIGRATE_NEED_DATA_TRANSFER));
    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(SPICE_MSGC_MIGRATE_FLUSH_MARK, m.type);
    conn->send_message(SPICE_MSG_MIGRATE_DATA, {'s', 't', 'a', 't', 'e'});
    ASSERT_TRUE(conn->read_message(&m));
    EXPECT_EQ(SPICE_MSGC_MIGRATE_DATA, m.type);
    EXPECT_EQ((std::vector<uint8_t>{'s', 't', 'a', 't', 'e'}), m.body);
    EXPECT_EQ(1, client.migrations());
    // Back in the loop on the (here unchanged) connection.
    EXPECT_TRUE(probe(*conn, 5));
    EXPECT_EQ(RedChannel::CONNECTED, channel->get_state());
}

// Outside its loop the worker waits on the server at each blocking step of a migration. The whole move has
// the time the client gives a migration: a server that stalls one step (reads none of the flush, or never
// sends its migration data), or steps that each end at once behind one that took the whole time (the data
// read ahead, an exchange of connections held until the time was out), end the channel's connection once
// that time has passed, always with the migration's time-out. The link is not part of it: it has its own.
TEST_F(ChannelTest, MigrationThatStallsEndsTheConnectionAtItsDeadline) {
    client.migration_ms = 500;
    const struct {
        const char* name;
        uint32_t flags;
        size_t queued;       // bytes posted before the migration, which the server never reads
        bool slow_exchange;  // the data comes with the migrate message; the exchange outlasts the time
    } cases[] = {
        {"the flush, never read", SPICE_MIGRATE_NEED_FLUSH, 8 << 20, false},
        {"the migration data, never sent", SPICE_MIGRATE_NEED_FLUSH | SPICE_MIGRATE_NEED_DATA_TRANSFER, 0,
         false},
        {"the exchange, past the time", SPICE_MIGRATE_NEED_DATA_TRANSFER, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int disconnects = client.disconnects();
        const int exchanges = client.migrations();
        std::unique_ptr<Connection> conn = connect_linked();
        ASSERT_TRUE(conn);
        if (c.queued) {
            ::Message* big = new ::Message(201);
            memset(spice_marshaller_reserve_space(big->marshaller(), c.queued), 0x5A, c.queued);
            channel->post_message(big);
        }
        std::vector<uint8_t> frames = frame(SPICE_MSG_MIGRATE, u32_body(c.flags));
        if (c.slow_exchange) {
            // The exchange waits until the time is out: the deadline shuts the connection down, which the
            // server sees (the channel sends nothing before).
            client.on_migrate = [&conn](RedChannel&) { conn->wait_closed(kWaitMs); };
            std::vector<uint8_t> data = frame(SPICE_MSG_MIGRATE_DATA, {'s', 't', 'a', 't', 'e'});
            frames.insert(frames.end(), data.begin(), data.end());
        }
        ASSERT_TRUE(conn->send_all(frames));
        ASSERT_TRUE(client.wait_disconnects(disconnects + 1)) << "the migration waits on the server";
        EXPECT_EQ(RedChannel::MIGRATION_TIMEOUT_ERROR, client.errors().back());
        EXPECT_EQ(exchanges + (c.slow_exchange ? 1 : 0), client.migrations());
        EXPECT_TRUE(channel->wait_state(RedChannel::DISCONNECTED));
        EXPECT_TRUE(channel->abort_within());
        channel.reset();
        client.on_migrate = nullptr;
    }
}

// The data in the same write as the migrate message: the channel has read it ahead with the migrate message,
// and the blocking read of the data takes it from there.
TEST_F(ChannelTest, MigrateDataInTheMigrateMessagesWriteIsPassedOn) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::vector<uint8_t> both;
    auto frame = [&](uint16_t type, const std::vector<uint8_t>& body) {
        fake_spice::put16(both, type);
        fake_spice::put32(both, uint32_t(body.size()));
        both.insert(both.end(), body.begin(), body.end());
    };
    frame(SPICE_MSG_MIGRATE, u32_body(SPICE_MIGRATE_NEED_DATA_TRANSFER));
    frame(SPICE_MSG_MIGRATE_DATA, {'s', 't', 'a', 't', 'e'});
    ASSERT_TRUE(conn->send_all(both));
    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_MIGRATE_DATA, &m));
    EXPECT_EQ((std::vector<uint8_t>{'s', 't', 'a', 't', 'e'}), m.body);
    EXPECT_EQ(1, client.migrations());
    EXPECT_TRUE(probe(*conn, 5));
}

// What the session posts while the channel migrates (past its flush mark, while it waits for the server's
// migration data) goes out on the new connection behind the migration data, in order. Only answers to the old
// connection are dropped: the acknowledgement of the data message (every message is acknowledged here) and a
// reply queued for the old connection's number. The test client's exchange keeps the socket, so the new
// connection is read where the old one was.
TEST_F(ChannelTest, MessagesPostedWhileMigratingGoToTheNewConnectionInOrder) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::vector<uint8_t> set_ack;
    put32(set_ack, 1);  // generation
    put32(set_ack, 1);  // window
    conn->send_message(SPICE_MSG_SET_ACK, set_ack);
    fake_spice::Message m;
    ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_ACK_SYNC, &m));
    const uint64_t old = channel->connection_number();
    conn->send_message(SPICE_MSG_MIGRATE,
                       u32_body(SPICE_MIGRATE_NEED_FLUSH | SPICE_MIGRATE_NEED_DATA_TRANSFER));
    ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_MIGRATE_FLUSH_MARK, &m));

    // The worker waits for the data now.
    std::atomic<int> releases{0};
    channel->post_message(new CountedMessage(1, &releases));
    EXPECT_TRUE(channel->post_message_for(old, new CountedMessage(2, &releases)));
    channel->post_message(new CountedMessage(3, &releases));
    conn->send_message(SPICE_MSG_MIGRATE_DATA, {'s', 't', 'a', 't', 'e'});
    conn->send_message(SPICE_MSG_PING, ping_body(9, 0));

    std::vector<std::string> seen;
    do {
        ASSERT_TRUE(conn->read_message(&m)) << testing::PrintToString(seen);
        seen.push_back(std::to_string(m.type) +
                       (m.type == 200 ? ":" + std::to_string(get32(m.body.data())) : ""));
    } while (m.type != SPICE_MSGC_PONG);
    // The ping's acknowledgement and its pong answer the new connection.
    EXPECT_EQ((std::vector<std::string>{"5", "200:1", "200:3", "2", "3"}), seen);
    EXPECT_NE(old, channel->connection_number());
    EXPECT_EQ(3, releases);
}

// A migration without a flush moves the channel to the target whatever the old connection was in the middle
// of: a message of the session's that went out there in part (or not at all, the socket full) goes whole to
// the target; an answer to the old server goes nowhere, as the answers queued behind it.
TEST_F(ChannelTest, MigrateWithoutFlushDropsTheOldServersUnfinishedAnswer) {
    const size_t kSize = 8 << 20;  // far more than the socket buffers take
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "an answer to the old server" : "a message of the session's");
        std::unique_ptr<Connection> conn = connect_linked();
        ASSERT_TRUE(conn);
        std::unique_ptr<Connection> target_conn = link_target();
        ASSERT_TRUE(target_conn);

        // The old server reads none of it: it goes out in part at most.
        ::Message* big = new ::Message(201);
        memset(spice_marshaller_reserve_space(big->marshaller(), kSize), 0x5A, kSize);
        std::atomic<int> releases{0};
        if (answer) {
            EXPECT_TRUE(channel->post_message_for(channel->connection_number(), big));
        } else {
            channel->post_message(big);
        }
        channel->post_message(new CountedMessage(1, &releases));
        const int migrations = client.migrations();
        conn->send_message(SPICE_MSG_MIGRATE, u32_body(0));

        fake_spice::Message m;
        ASSERT_TRUE(target_conn->read_message(&m));
        if (!answer) {
            EXPECT_EQ(201, m.type);
            EXPECT_EQ(kSize, m.body.size());
            EXPECT_TRUE(std::all_of(m.body.begin(), m.body.end(), [](uint8_t b) { return b == 0x5A; }));
            ASSERT_TRUE(target_conn->read_message(&m));
        }
        EXPECT_EQ(200, m.type) << "the old server's answer went to the target";
        EXPECT_EQ(u32_body(1), m.body);
        EXPECT_EQ(migrations + 1, client.migrations());
        EXPECT_TRUE(channel->abort_within());
        channel.reset();
        client.on_migrate = nullptr;
    }
}

// A channel whose own stream waits at a migration's target until the target says its first word in it (the
// hold kept past the attach). The target's pings are answered meanwhile, each in order, and nothing held
// goes with the pongs: a target that pings through the wait does not pile its answers up behind the hold.
// What was held goes once the hold is released.
class HoldingChannel : public TestChannel {
public:
    using TestChannel::TestChannel;
    // On the worker.
    void release() {
        CallEvent* call = new CallEvent([this] { release_held_for_target(); });
        get_process_loop().push_event(call);
        call->unref();
    }

protected:
    void on_connect_mig_target() override {
        keep_held_for_target();
        TestChannel::on_connect_mig_target();
    }
};

TEST_F(ChannelTest, TargetsPingsAreAnsweredWhileTheStreamIsHeldForIt) {
    HoldingChannel* holding = new HoldingChannel(client);
    channel.reset(holding);
    client.main_channel = holding;
    holding->start();
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    std::unique_ptr<Connection> target_conn = link_target();
    ASSERT_TRUE(target_conn);
    const int migrations = client.migrations();
    ASSERT_TRUE(channel->disconnect_migration_src());
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return client.migrations() > migrations; }));
    // Released once it went out, which may be after the test body.
    channel->post_message(new CountedMessage(1, &counted_releases));
    channel->connect_migration_target();

    const uint32_t kPings = 1000;
    for (uint32_t id = 1; id <= kPings; ++id) {
        target_conn->send_message(SPICE_MSG_PING, ping_body(id, 0));
    }
    fake_spice::Message m;
    uint32_t answered = 0;
    while (answered < kPings) {
        ASSERT_TRUE(target_conn->read_message(&m, kWaitMs)) << answered << " pings answered";
        ASSERT_EQ(SPICE_MSGC_PONG, m.type) << "after " << answered << " pongs";
        ASSERT_EQ(ping_body(++answered, 0), m.body);
    }
    EXPECT_TRUE(target_conn->stays_silent(200));
    EXPECT_EQ(0, counted_releases);

    holding->release();
    ASSERT_TRUE(target_conn->read_message(&m, kWaitMs));
    EXPECT_EQ(200, m.type);
    EXPECT_EQ(u32_body(1), m.body);
    client.on_migrate = nullptr;
}

TEST_F(ChannelTest, PongGivesDelayAndQuality) {
    std::unique_ptr<Connection> conn = connect_linked();
    ASSERT_TRUE(conn);
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    uint32_t pongs_before;
    {
        NetworkStatsLock lock;
        pongs_before = lock.stats().pongs_received;
    }

    // Id 0 fills the whole window with one sample, here 105 ms plus the time the test takes to deliver it
    // (which a loaded machine can stretch): no loss, an average from 100 ms to 150 ms gives quality 1, above
    // it 0.
    QueryPerformanceCounter(&now);
    conn->send_message(SPICE_MSG_MAIN_PONG,
                       ping_body(0, uint64_t(now.QuadPart) - uint64_t(frequency.QuadPart) * 105 / 1000));
    ASSERT_TRUE(probe(*conn, 1));
    ASSERT_EQ(1u, client.qualities().size());
    EXPECT_GE(client.qualities()[0].second, 105000u);
    EXPECT_LT(client.qualities()[0].second, 1000000u);
    EXPECT_EQ(client.qualities()[0].second < 150000u ? 1 : 0, client.qualities()[0].first);
    EXPECT_EQ(0, client.icmp_calls());

    // Two seconds late: the echo is tried (and fails here); the delay is capped at one second.
    QueryPerformanceCounter(&now);
    conn->send_message(SPICE_MSG_MAIN_PONG,
                       ping_body(5, uint64_t(now.QuadPart) - 2 * uint64_t(frequency.QuadPart)));
    ASSERT_TRUE(probe(*conn, 2));
    EXPECT_EQ(1, client.icmp_calls());
    EXPECT_EQ((std::pair<int, uint32_t>(0, 1000000)), client.qualities().back());

    // A successful echo below 200 ms replaces the delay.
    client.icmp_ok = true;
    client.icmp_seconds = 0.01;
    QueryPerformanceCounter(&now);
    conn->send_message(SPICE_MSG_MAIN_PONG,
                       ping_body(6, uint64_t(now.QuadPart) - 2 * uint64_t(frequency.QuadPart)));
    ASSERT_TRUE(probe(*conn, 3));
    EXPECT_EQ(10000u, client.qualities().back().second);
    NetworkStatsLock lock;
    EXPECT_EQ(6u, lock.stats().last_pong_id);
    EXPECT_EQ(10000u, lock.stats().delay_us);
    EXPECT_EQ(pongs_before + 2, lock.stats().pongs_received);
    EXPECT_EQ(1u, lock.stats().icmp_state);
}

}  // namespace
