// The fixture of the tests that run the real program as a debug session against a scripted main channel,
// without an X display (the session's windows are message-only objects): the ends of its connections, its
// migrations. Each test gets a home of its own under the temporary folder, gone with the test, and DISPLAY
// is unset while it runs.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_agent_server.h"
#include "program/testing/session_process.h"

namespace session_process {

class HeadlessSessionTest : public testing::Test {
protected:
    // The home is "ktw_<name>_<pid>" in the temporary folder.
    explicit HeadlessSessionTest(const std::string& name) : _name(name) {}

    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("ktw_" + _name + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        saved_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
        unsetenv("DISPLAY");
    }
    void TearDown() override {
        if (!saved_display.empty()) {
            setenv("DISPLAY", saved_display.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // A debug session whose main channel is up (the client asked for the channels) on the server, which says
    // no agent is connected; null, the test failed, when it did not come up.
    std::unique_ptr<Session> start_session(fake_agent::MainServer& server,
                                           const Session::Options& options = {}) {
        std::unique_ptr<Session> session(new Session(home.string(), server.port(), options));
        if (!server.accept_main_of_retrying_session()) {
            ADD_FAILURE() << "no main channel link\n" << session->log();
            return nullptr;
        }
        fake_agent::InitOptions init;
        init.agent_connected = false;
        server.send_init(init);
        if (server.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS) < 0) {
            ADD_FAILURE() << "the main channel did not come up\n" << session->log();
            return nullptr;
        }
        return session;
    }

    // The init message, no agent connected, on a main channel the test linked itself (a migration target's).
    static void send_main_init(fake_spice::Connection& main) {
        std::vector<uint8_t> body;
        for (uint32_t word : {0x4321u, 1u, 1u, 1u, 0u, 10u, 1000u, 64u << 20}) {
            fake_spice::put32(body, word);
        }
        main.send_message(fake_agent::MSG_MAIN_INIT, body);
    }

    std::filesystem::path home;
    std::string saved_display;

private:
    std::string _name;
};

}  // namespace session_process
