// The running program switched to another host by the parent while its pre-connection links or has failed.
#include "session_wiring_fixture.h"

namespace {

using namespace session_wiring;
namespace fs = std::filesystem;

const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/../../transport/tests/fixtures/tls/";

// The session against the scripted source, which then moves it to a target listening on its TLS port only
// (65535: no plain port); the session's trust store holds the CA of the fixtures' server certificate.
class HostSwitchTest : public SessionWiringTest {
protected:
    void start_session() {
        fs::path store = home / "data" / "ktwsession";
        fs::create_directories(store);
        fs::copy_file(kTlsDir + "ca-cert.pem", store / "spice_truststore.pem");
        session.reset(new Session(home.string(), server.port()));
        ASSERT_TRUE(server.accept_main_of_retrying_session());
        fake_agent::InitOptions init;
        init.agent_connected = false;
        server.send_init(init);
        ASSERT_NE(-1, server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS));
    }

    // The next connection to the target that comes with a TLS handshake, with the certificate of the given
    // name; null when none came within a minute. An attempt the client gave up closes before its handshake.
    std::unique_ptr<fake_spice::Connection> accept_tls(const std::string& certificate) {
        std::unique_ptr<fake_spice::Connection> handshaken;
        accept_until(target, 3 * kWaitMs,
                     [&](std::unique_ptr<fake_spice::Connection> connection, uint32_t left_ms) {
                         // The handshake waits for the client's first bytes or its close: only once they
                         // came.
                         if (!connection->stays_silent(left_ms) &&
                             connection->start_tls(kTlsDir + certificate + "-cert.pem",
                                                   kTlsDir + certificate + "-key.pem")) {
                             handshaken = std::move(connection);
                         }
                         return handshaken != nullptr;
                     });
        return handshaken;
    }

    // The session's main channel on the target as a new session's there (connection id 0), linked and
    // initialised, until the client attaches its channels.
    void link_new_session_on_target(std::unique_ptr<fake_spice::Connection>* main) {
        fake_spice::LinkRequest link;
        *main = accept_tls("server");
        ASSERT_TRUE(*main && (*main)->read_link(&link)) << session->log();
        EXPECT_EQ(1, link.channel_type);
        EXPECT_EQ(0u, link.connection_id) << "a new session on the target";
        (*main)->send_link_reply(0, {fake_spice::kCommonCapMiniHeader}, {});
        std::string password;
        ASSERT_TRUE((*main)->read_password(&password));
        (*main)->send_link_result(0);
        (*main)->send_message(fake_agent::MSG_MAIN_INIT, words({0x4321, 1, 1, 1, 0, 10, 1000, 64 << 20}));
        fake_spice::Message attach;
        EXPECT_TRUE((*main)->read_message_of_type(fake_agent::MSGC_MAIN_ATTACH_CHANNELS, &attach))
            << session->log();
    }

    std::vector<uint8_t> target_ports() const {
        return fake_agent::migration_target(0xFFFF, uint16_t(target.port()), std::string("127.0.0.1\0", 10));
    }

    fake_spice::Server target;
};

// While the target holds its answer to the pre-connection's link, the source switches the session to it (a
// standard server does when the migration completes before the client reported back). The switch ends the
// pre-connection, which has not failed for that: the session connects to the target over TLS, its
// certificate checked against the session's trust store, and goes on there instead of ending.
TEST_F(HostSwitchTest, SwitchWhileThePreConnectionLinksTakesTheSessionToTheTarget) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, target_ports());
    fake_spice::LinkRequest link;
    std::unique_ptr<fake_spice::Connection> held = accept_tls("server");
    ASSERT_TRUE(held && held->read_link(&link)) << session->log();
    EXPECT_EQ(1, link.channel_type);
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());
    EXPECT_TRUE(held->wait_closed(kWaitMs)) << "the switch ends the pre-connection";
    EXPECT_TRUE(session->wait_log("migration pre-connect interrupted", kWaitMs)) << session->log();
    EXPECT_EQ(std::string::npos, session->log().find("migration pre-connect failed")) << session->log();

    std::unique_ptr<fake_spice::Connection> main;
    ASSERT_NO_FATAL_FAILURE(link_new_session_on_target(&main));
    EXPECT_TRUE(session->running()) << session->log();
    EXPECT_TRUE(server.wait_client_closed()) << "the source's connection ends";
}

// A failed pre-connection speaks for its own target only: after a begin whose port refuses (reported, 103),
// a switch to another host takes the session there.
TEST_F(HostSwitchTest, SwitchToAnotherHostAfterAFailedPreConnectionTakesTheSessionThere) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                fake_agent::migration_target(uint16_t(fake_spice::refused_port()), 0,
                                             std::string("127.0.0.1\0", 10)));
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] { return server.count_messages(103) > 0; }))
        << session->log();
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());

    std::unique_ptr<fake_spice::Connection> main;
    ASSERT_NO_FATAL_FAILURE(link_new_session_on_target(&main));
    EXPECT_TRUE(session->running()) << session->log();
    const std::string log = session->log();
    EXPECT_NE(std::string::npos, log.find("migration pre-connect failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("the session ends with it")) << log;
}

// A pre-connection that failed on its own (a certificate of no trusted CA) is reported (103), and the host
// switch after it ends the session with that failure's error (7, TLS) rather than trying the target again.
TEST_F(HostSwitchTest, SwitchAfterAFailedPreConnectionEndsTheSessionWithItsError) {
    start_session();
    server.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, target_ports());
    // Every attempt gets the certificate: one the client gave up closes, the next one fails its handshake.
    ASSERT_TRUE(session_process::wait_until(kWaitMs, [&] {
        if (std::unique_ptr<fake_spice::Connection> connection = target.accept(100)) {
            EXPECT_FALSE(
                !connection->stays_silent(kWaitMs) &&
                connection->start_tls(kTlsDir + "self-signed-cert.pem", kTlsDir + "self-signed-key.pem"));
        }
        return server.count_messages(103) > 0;
    })) << session->log();
    server.send(fake_agent::MSG_MAIN_MIGRATE_SWITCH_HOST, target_ports());
    EXPECT_EQ(7, session->wait_exit(kWaitMs));
    const std::string log = session->log();
    EXPECT_EQ(std::string::npos, log.find("connecting to the new host")) << log;
    // The log says which check of the certificate failed: its authority, not the host name.
    EXPECT_NE(std::string::npos,
              log.find("the server's certificate failed its check: Error in server certificate "
                       "verification: self-signed certificate"))
        << log;
    EXPECT_NE(std::string::npos, log.find("migration pre-connect failed: SSL Error")) << log;
    EXPECT_EQ(std::string::npos, log.find("ssl: hostname")) << log;
    // The handshake's own line gives the library's reason, not the kind of failure read as an error code.
    const size_t handshake = log.find("failed to connect w/SSL, ssl_error ");
    ASSERT_NE(std::string::npos, handshake) << log;
    const std::string line = log.substr(handshake, log.find('\n', handshake) - handshake);
    EXPECT_NE(std::string::npos, line.find("certificate verify failed")) << line;
    EXPECT_EQ(std::string::npos, log.find("lib(0)")) << log;
}

}  // namespace
