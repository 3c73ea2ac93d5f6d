// The end of a server's connection reaches the running KTWSession program however it comes: alone, in the
// segment that carries the server's last message, right behind it, as a FIN only or as a reset, on the main
// channel and on the display channel. The session then ends with the receive error (6), as a close alone
// ends it. Each way is run several times over: a close that comes with the last message's data is the
// easiest to lose behind that data, and a session that lost it would wait for ever. The display channel's
// end also ends while its video streams' timer responds on the main thread. What the program queued
// for a connection ends with it too: nothing meant for an old host reaches the next. The program runs
// without an X display (its windows are message-only) and is stopped by its process id. A server that stops
// reading, while it goes on sending what the session answers, and then closes ends the session too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "codecs/testing/jpeg_test_support.h"
#include "program/testing/headless_session.h"
#include "program/testing/session_process.h"
#include "transport/testing/tunnel_gateway.h"
#include "transport/tunnel/core_component_loader.h"
#include "winapi/windows.h"

namespace {

namespace fs = std::filesystem;
using fake_spice::Ending;
using fake_spice::put32;
using fake_spice::put64;
using session_process::Session;

const uint32_t kWaitMs = 20000;
// How long the client's connection attempts are taken until one links (a way out only).
const uint32_t kAttemptsMs = 3 * kWaitMs;
const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/../../transport/tests/fixtures/tls/";
const uint16_t kMsgPing = 4;
const uint16_t kMsgNotify = 7;
const uint16_t kMsgWaitForChannels = 5;
const uint16_t kMsgcDisplayInit = 101;
const uint16_t kMsgcMigrateConnected = 102;
const uint16_t kMsgcMigrateConnectError = 103;
const uint16_t kMsgcPong = 3;
const uint16_t kMsgSurfaceCreate = 314;
const uint16_t kMsgStreamCreate = 122;
const uint16_t kMsgStreamData = 123;
const uint8_t kMainChannel = 1;
const uint8_t kDisplayChannel = 2;

enum class Message { none, ping, notify };

// A ping (answered with a pong) or a notice (logged, not answered) of the server, as a frame.
std::vector<uint8_t> message_frame(Message message, uint32_t round) {
    std::vector<uint8_t> body;
    if (message == Message::ping) {
        put32(body, round);
        put64(body, 0);
        return fake_spice::frame(kMsgPing, body);
    }
    if (message == Message::notify) {
        const std::string text = "last words " + std::to_string(round);
        put64(body, 0);
        put32(body, 0);  // info
        put32(body, 0);  // visibility "!"
        put32(body, 7);  // what
        put32(body, uint32_t(text.size()));
        body.insert(body.end(), text.begin(), text.end());
        body.push_back(0);
        return fake_spice::frame(kMsgNotify, body);
    }
    return {};
}

struct Way {
    const char* name;
    Message message;  // in front of the end
    Ending ending;
    int rounds;
};

// The endings right behind a message are the easiest to lose: they run most often. A reset is shown
// behind a notice: an answer to a ping would meet the reset first and end the session with the send's error.
const Way kWays[] = {
    {"a close alone", Message::none, Ending::close, 1},
    {"a FIN alone", Message::none, Ending::fin, 1},
    {"a ping and the FIN in one segment", Message::ping, Ending::together, 4},
    {"a ping, then a close", Message::ping, Ending::close, 4},
    {"a ping, then a FIN", Message::ping, Ending::fin, 4},
    {"a notice, then a reset", Message::notify, Ending::reset, 2},
};

class ConnectionEndTest : public session_process::HeadlessSessionTest {
protected:
    ConnectionEndTest() : HeadlessSessionTest("connection_end") {}

    // The server lists one display channel (id 0) and links the session's; null when no link came in time.
    // The direct attempt of a debug session is given up before its link: the channel tries again.
    static std::unique_ptr<fake_spice::Connection> link_display(fake_agent::MainServer& server) {
        std::vector<uint8_t> list;
        put32(list, 1);
        list.push_back(2);  // the display channel, id 0
        list.push_back(0);
        server.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
        std::unique_ptr<fake_spice::Connection> display;
        if (!session_process::wait_until(kAttemptsMs, [&] {
                display = server.accept_channel();
                return display && display->accept_link();
            })) {
            display.reset();
        }
        return display;
    }

    // Runs every way of ending against the connection that connect_and_end picks and ends, one session per
    // round; stops at the first session that does not end as a close alone ends it. A connection of the
    // server's other than the main one is kept for the round in *kept, which goes before its server: the
    // server's end closes every socket the test still holds (its sockets' last cleanup), and a connection
    // kept past it would close, as it goes, whatever socket got its number since.
    void run_ways(const std::function<bool(fake_agent::MainServer&, const std::vector<uint8_t>&, Ending,
                                           std::unique_ptr<fake_spice::Connection>* kept)>& connect_and_end) {
        for (const Way& way : kWays) {
            for (int round = 1; round <= way.rounds; round++) {
                SCOPED_TRACE(std::string(way.name) + ", round " + std::to_string(round));
                fake_agent::MainServer server;
                std::unique_ptr<fake_spice::Connection> kept;
                std::unique_ptr<Session> session = start_session(server);
                ASSERT_TRUE(session);
                ASSERT_TRUE(
                    connect_and_end(server, message_frame(way.message, uint32_t(round)), way.ending, &kept))
                    << session->log();
                const int code = session->wait_exit(kWaitMs);
                ASSERT_EQ(6, code) << (code == -1 ? "the session never saw the end\n" : "") << session->log();
                if (way.message == Message::notify) {
                    EXPECT_NE(std::string::npos,
                              session->log().find("info! #7: last words " + std::to_string(round)))
                        << "the notice in front of the end was not read\n"
                        << session->log();
                }
            }
        }
    }
};

namespace {

// Pings on the connection, reading none of the answers, until the session's log says its reading waits for
// its queue; then 4 MiB more small pings, whose answers fill what the sockets take of them, and 8 MiB more in
// large pings, which fill what they take of the server's side, each less when the session's socket takes
// nothing more for a while (it reads no more). False when the session's reading never waited.
bool ping_until_the_session_waits(Session& session, fake_spice::Connection& connection) {
    auto pings = [](uint32_t count, size_t data) {
        std::vector<uint8_t> frames;
        for (uint32_t id = 0; id < count; id++) {
            std::vector<uint8_t> body;
            put32(body, id);
            put64(body, 0);
            body.resize(body.size() + data, 0x5A);
            const std::vector<uint8_t> frame = fake_spice::frame(kMsgPing, body);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        return frames;
    };
    const std::vector<uint8_t> small = pings(4096, 0);
    const std::vector<uint8_t> large = pings(16, 64 << 10);
    size_t at = 0;
    size_t sent = 0;
    // Whole buffers only (a frame is never left in part): true once `bytes` more went, false once the session
    // took nothing for 200 ms.
    auto send_more = [&](const std::vector<uint8_t>& frames, size_t bytes) {
        const size_t until = sent + bytes;
        session_process::wait_until(kWaitMs, [&] {
            const size_t n = connection.send_available(frames, at, 200);
            at = (at + n) % frames.size();
            sent += n;
            return n == 0 || (sent >= until && at == 0);
        });
        return at == 0 && sent >= until;
    };
    auto waits = [&] { return session.log().find("reading paused until it drains") != std::string::npos; };
    if (!session_process::wait_until(3 * kWaitMs, waits, [&] { send_more(small, small.size()); })) {
        return false;
    }
    if (send_more(small, 4u << 20)) {
        send_more(large, 8u << 20);
    }
    return true;
}

}  // namespace

TEST_F(ConnectionEndTest, MainChannelsEndEndsTheSessionHoweverItComes) {
    run_ways([](fake_agent::MainServer& server, const std::vector<uint8_t>& bytes, Ending ending,
                std::unique_ptr<fake_spice::Connection>*) { return server.send_and_end(bytes, ending); });
}

TEST_F(ConnectionEndTest, DisplayChannelsEndEndsTheSessionHoweverItComes) {
    run_ways([](fake_agent::MainServer& server, const std::vector<uint8_t>& bytes, Ending ending,
                std::unique_ptr<fake_spice::Connection>* kept) {
        *kept = link_display(server);
        fake_spice::Message init;
        return *kept && (*kept)->read_message_of_type(kMsgcDisplayInit, &init) &&
               (*kept)->send_and_end(bytes, ending);
    });
}

// The display channel's end stops its video streams while the streams timer's response has begun on the main
// thread: the program's test hold keeps the response there, before it acts, until the end is under way, as a
// debugger would hold it. The end must go on and the session end with the receive error. The server plays an
// MJPEG stream whose frame is timed ahead of the session's clock, which keeps the timer running.
TEST_F(ConnectionEndTest, DisplayChannelsEndWhileTheStreamsTimerRespondsEndsTheSession) {
    fake_agent::MainServer server;
    Session::Options options;
    options.environment = {{"KTW_TEST_HOLD_STREAMS_TIMER", "1"}};
    std::unique_ptr<Session> session = start_session(server, options);
    ASSERT_TRUE(session);
    std::unique_ptr<fake_spice::Connection> display = link_display(server);
    ASSERT_TRUE(display) << session->log();
    fake_spice::Message init;
    ASSERT_TRUE(display->read_message_of_type(kMsgcDisplayInit, &init));

    auto words = [](std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> body;
        for (uint32_t value : values) {
            put32(body, value);
        }
        return body;
    };
    display->send_message(kMsgSurfaceCreate, words({0, 64, 64, 32, 1}));  // the primary surface
    // Stream 0 on it: top-down MJPEG, no stamp, 16 x 16 into (0, 0)-(16, 16), not clipped.
    std::vector<uint8_t> create = words({0, 0});
    create.push_back(1);
    create.push_back(1);
    put64(create, 0);
    for (uint32_t value : {16u, 16u, 16u, 16u, 0u, 0u, 16u, 16u}) {
        put32(create, value);
    }
    create.push_back(0);
    display->send_message(kMsgStreamCreate, create);

    // The session's clock set, and known to be set once the ping behind it is answered; then a frame 2 s
    // ahead of it: decoded at once, shown by the timer.
    const uint32_t now = 100000;
    server.send(fake_agent::MSG_MAIN_MULTI_MEDIA_TIME, words({now}));
    std::vector<uint8_t> ping = words({1});
    put64(ping, 0);
    server.send(kMsgPing, ping);
    ASSERT_LE(0, server.wait_message(kMsgcPong)) << session->log();
    std::vector<uint8_t> rgb(16 * 16 * 3, 0x80);
    const std::vector<uint8_t> jpeg = jpeg_encode(rgb, 16, 16, JpegEncodeOptions());
    std::vector<uint8_t> data = words({0, now + 2000, uint32_t(jpeg.size())});
    data.insert(data.end(), jpeg.begin(), jpeg.end());
    display->send_message(kMsgStreamData, data);
    ASSERT_TRUE(session->wait_log("streams timer: response held until the streams stop", kWaitMs))
        << session->log();

    display->close();
    const int code = session->wait_exit(kWaitMs);
    ASSERT_EQ(6, code) << (code == -1 ? "the display channel's end never ended\n" : "") << session->log();
    EXPECT_NE(std::string::npos, session->log().find("stream 0 ended: 1 frames received, 1 drawn"))
        << session->log();
}

// A server that pings on and reads none of the answers fills the socket's buffers, then the channel's queue
// up to its bound, where the channel stops reading, and then the session's socket. However the server then
// ends, the session ends: with a close (the answers left unread: a reset) with the connection's error; with a
// last message and the end of its sending (the socket left open, unread) with the receive error once it has
// read and handled what came before the end. The end of the sending comes behind what filled the sockets: the
// session sees it only by reading on, which it does once the server has taken nothing for a while (its
// answers are dropped from then on). On the main channel and on the display channel; each end of the sending
// takes that while (2 s).
TEST_F(ConnectionEndTest, ServerThatStopsReadingAndThenEndsEndsTheSession) {
    const struct {
        const char* name;
        uint8_t channel;
        Ending ending;
        int rounds;
    } cases[] = {
        {"the main channel's server closes", kMainChannel, Ending::close, 1},
        {"the main channel's server ends its sending", kMainChannel, Ending::fin, 1},
        {"the display channel's server closes", kDisplayChannel, Ending::close, 1},
        {"the display channel's server ends its sending", kDisplayChannel, Ending::fin, 1},
    };
    for (const auto& c : cases) {
        for (int round = 1; round <= c.rounds; round++) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            // The main channel's server is the test's own when it is the one that reads nothing; the display
            // channel's session has a main server that reads all.
            fake_spice::Server raw;
            fake_agent::MainServer main_server;
            Session::Options options;
            options.environment = {{"KTWSESSION_LOG_LEVEL", "0"}};  // a wait of the reading is a debug line
            std::unique_ptr<Session> session;
            std::unique_ptr<fake_spice::Connection> starved;
            if (c.channel == kMainChannel) {
                session.reset(new Session(home.string(), raw.port(), options));
                ASSERT_TRUE(session_process::wait_until(kAttemptsMs, [&] {
                    starved = raw.accept();
                    return starved && starved->accept_link();
                })) << session->log();
                send_main_init(*starved);
                fake_spice::Message attach;
                ASSERT_TRUE(starved->read_message_of_type(fake_agent::MSGC_MAIN_ATTACH_CHANNELS, &attach))
                    << session->log();
            } else {
                session = start_session(main_server, options);
                ASSERT_TRUE(session);
                starved = link_display(main_server);
                ASSERT_TRUE(starved) << session->log();
                fake_spice::Message init;
                ASSERT_TRUE(starved->read_message_of_type(kMsgcDisplayInit, &init)) << session->log();
            }
            ASSERT_TRUE(ping_until_the_session_waits(*session, *starved)) << session->log();
            if (c.ending == Ending::close) {
                starved->close();
                raw.close();
                const int code = session->wait_exit(kWaitMs);
                EXPECT_TRUE(code == 5 || code == 6)
                    << (code == -1 ? "the session never saw the end\n" : "") << "exit code " << code << "\n"
                    << session->log();
                continue;
            }
            // The last message once the session's socket takes it (a session that never reads on takes
            // nothing), then the end. A loaded machine gives the display channel's worker, the lowest in
            // priority, little time: the waits are long.
            const std::vector<uint8_t> last = message_frame(Message::notify, uint32_t(round));
            size_t at = 0;
            ASSERT_TRUE(session_process::wait_until(
                3 * kWaitMs, [&] { return (at += starved->send_available(last, at, 200)) == last.size(); }))
                << "the session read no more\n"
                << session->log();
            ASSERT_TRUE(starved->send_and_end({}, c.ending));
            const int code = session->wait_exit(3 * kWaitMs);
            ASSERT_EQ(6, code) << (code == -1 ? "the session never saw the end\n" : "") << session->log();
            EXPECT_NE(std::string::npos, session->log().find("info! #7: last words " + std::to_string(round)))
                << "the message in front of the end was not handled\n"
                << session->log();
        }
    }
}

// What was meant for a connection goes with it. A host switch ends the main channel's connection while its
// thread still has messages read ahead: a wait for the display channel (so that the switch's disconnection
// comes first), then a migration begin towards a target that refuses. Its answer (103) is made after the
// connection was told to end, and must not reach the new host, which asked nothing.
TEST_F(ConnectionEndTest, MigrationAnswerOfTheOldHostNeverReachesTheNewOne) {
    fake_agent::MainServer server;
    fake_agent::MainServer new_host;
    std::unique_ptr<Session> session = start_session(server);
    ASSERT_TRUE(session);
    std::unique_ptr<fake_spice::Connection> display = link_display(server);
    ASSERT_TRUE(display) << session->log();
    fake_spice::Message init;
    ASSERT_TRUE(display->read_message_of_type(kMsgcDisplayInit, &init));

    const std::string host("127.0.0.1\0", 10);
    std::vector<uint8_t> wait = {1, 2, 0};  // one channel: the display channel, id 0, at its first message
    put64(wait, 1);
    std::vector<uint8_t> frames =
        fake_spice::frame(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST,
                          fake_agent::migration_target(uint16_t(new_host.port()), 0, host));
    for (const std::vector<uint8_t>& frame :
         {fake_spice::frame(kMsgWaitForChannels, wait),
          fake_spice::frame(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                            fake_agent::migration_target(uint16_t(fake_spice::refused_port()), 0, host))}) {
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    server.send_frames(frames);
    // The switch has shut the old connection down; the main channel's thread still waits for the display.
    ASSERT_TRUE(server.wait_client_closed()) << session->log();
    display->send_all(message_frame(Message::ping, 1));

    ASSERT_TRUE(new_host.accept_main_of_retrying_session()) << session->log();
    fake_agent::InitOptions no_agent;
    no_agent.agent_connected = false;
    new_host.send_init(no_agent);
    ASSERT_LE(0, new_host.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS)) << session->log();
    EXPECT_TRUE(session->log().find("migrate begin") != std::string::npos) << session->log();
    EXPECT_EQ(0u, new_host.count_messages(kMsgcMigrateConnectError))
        << "the old host's answer reached the new";
    EXPECT_EQ(0u, new_host.count_messages(kMsgcMigrateConnected));
    EXPECT_TRUE(session->running()) << session->log();
}

// TLS and the tunnel read on past what the channel asked for (a whole record, a record's plain bytes): the
// end met behind the server's last message must neither be lost there nor take the message with it. The
// message, its record and the end come in one segment: the notice is read, then the session ends.
TEST_F(ConnectionEndTest, OverTlsTheMessageInFrontOfTheEndIsReadFirst) {
    // The session moves to a target with a secure port only (65535: no plain port), whose certificate the
    // trust store's CA signed.
    fs::path store = home / "data" / "ktwsession";
    fs::create_directories(store);
    fs::copy_file(kTlsDir + "ca-cert.pem", store / "spice_truststore.pem");
    fake_agent::MainServer server;
    fake_spice::Server target;
    std::unique_ptr<Session> session = start_session(server);
    ASSERT_TRUE(session);
    server.send(
        fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST,
        fake_agent::migration_target(0xFFFF, uint16_t(target.port()), std::string("127.0.0.1\0", 10)));
    std::unique_ptr<fake_spice::Connection> main;
    // An attempt the client gave up closes before its handshake; none coming at all ends the wait.
    session_process::wait_until(kAttemptsMs, [&] {
        std::unique_ptr<fake_spice::Connection> connection = target.accept();
        if (connection && !connection->stays_silent(kWaitMs) &&
            connection->start_tls(kTlsDir + "server-cert.pem", kTlsDir + "server-key.pem") &&
            connection->accept_link()) {
            main = std::move(connection);
        }
        return main || !connection;
    });
    ASSERT_TRUE(main) << session->log();
    send_main_init(*main);
    fake_spice::Message attach;
    ASSERT_TRUE(main->read_message_of_type(fake_agent::MSGC_MAIN_ATTACH_CHANNELS, &attach)) << session->log();

    ASSERT_TRUE(main->send_and_end(message_frame(Message::notify, 1), Ending::together));
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
    EXPECT_NE(std::string::npos, session->log().find("info! #7: last words 1")) << session->log();
}

// A host switch to an address written with a leading zero: the resolver reads 127.0.0.010 as 127.0.0.8, where
// a TLS server shows a certificate of the session's trust store for 127.0.0.10. That certificate names
// another address than the one reached: the session refuses it, sends that server no link and ends with the
// TLS error.
TEST_F(ConnectionEndTest, HostSwitchToAnAddressWithALeadingZeroTakesNoCertificateOfAnother) {
    fs::path store = home / "data" / "ktwsession";
    fs::create_directories(store);
    fs::copy_file(kTlsDir + "ca-cert.pem", store / "spice_truststore.pem");
    fake_agent::MainServer server;
    fake_spice::Server reached(0x7F000008);
    ASSERT_NE(0, reached.port()) << "no server on 127.0.0.8";
    std::unique_ptr<Session> session = start_session(server);
    ASSERT_TRUE(session);
    server.send(
        fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST,
        fake_agent::migration_target(0xFFFF, uint16_t(reached.port()), std::string("127.0.0.010\0", 12)));
    // Every attempt is served until the session ends; one the client gave up closes before its handshake.
    int code = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (code == -1 && std::chrono::steady_clock::now() < deadline) {
        if (std::unique_ptr<fake_spice::Connection> connection = reached.accept(200)) {
            EXPECT_FALSE(!connection->stays_silent(kWaitMs) &&
                         connection->start_tls(kTlsDir + "ip10-cert.pem", kTlsDir + "ip10-key.pem") &&
                         connection->accept_link())
                << "the session linked to 127.0.0.8 on a certificate of 127.0.0.10\n"
                << session->log();
        }
        code = session->wait_exit(10);
    }
    EXPECT_EQ(7, code) << session->log();
    EXPECT_NE(std::string::npos, session->log().find("ssl: hostname '127.0.0.010' verification failed"))
        << session->log();
}

// The tunnel as the registry (the program's, through KTW_REGISTRY_DIR) enforces it, through the core
// component's stand-in to a gateway of the test's, which relays to the scripted server.
TEST_F(ConnectionEndTest, ThroughTheTunnelTheMessageInFrontOfTheEndIsReadFirst) {
    tunnel_test::TunnelGateway gateway;
    fs::path registry = home / "registry";
    fs::create_directories(registry);
    setenv("KTW_REGISTRY_DIR", registry.c_str(), 1);
    setenv("KTW_TUNNEL_STUB_GATEWAY_PORT", std::to_string(gateway.port()).c_str(), 1);
    auto set_value = [](HKEY root, const std::u16string& path, const char16_t* name, DWORD type,
                        const void* data, DWORD size) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
        RegCloseKey(key);
    };
    auto set_text = [&](const std::u16string& path, const std::u16string& text) {
        set_value(HKEY_CLASSES_ROOT, path, nullptr, REG_SZ, text.c_str(), DWORD((text.size() + 1) * 2));
    };
    const std::u16string clsid = u"{5C1D0E7A-3B92-4F60-8A1D-2E7B9C4F6A13}";
    const std::string stub = TUNNEL_CORE_STUB_PATH;
    set_text(std::u16string(CORE_COM_PROGID) + u"\\CLSID", clsid);
    set_text(u"CLSID\\" + clsid + u"\\InprocServer32", std::u16string(stub.begin(), stub.end()));
    DWORD enforce = 1;
    set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient", u"EnforceProxy", REG_DWORD,
              &enforce, sizeof enforce);

    fake_agent::MainServer server;
    std::unique_ptr<Session> session = start_session(server);
    unsetenv("KTW_TUNNEL_STUB_GATEWAY_PORT");
    unsetenv("KTW_REGISTRY_DIR");
    ASSERT_TRUE(session);
    ASSERT_EQ(1u, gateway.requests().size()) << "the main channel did not come through the gateway";

    // A record in clear from the gateway, as the server's own bytes would come.
    const std::vector<uint8_t> notice = message_frame(Message::notify, 1);
    ASSERT_TRUE(gateway.send_to_client_and_end(tunnel_test::make_record(0, notice, uint32_t(notice.size()))));
    EXPECT_EQ(6, session->wait_exit(kWaitMs)) << session->log();
    EXPECT_NE(std::string::npos, session->log().find("info! #7: last words 1")) << session->log();
}

}  // namespace
