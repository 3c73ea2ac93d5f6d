// The real KTWSession program sets up its dialog layer at start-up from the files compiled into it and runs
// the layer's time pulse. The server is a listener on 127.0.0.1 that never answers, so the session stays in
// its link while the test reads the program's logs; the program is stopped by its process id.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program/testing/session_process.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DialogLayerProgramTest, StartUpCreatesTheLayerAndItsTimePulseRuns) {
    fs::path home = fs::temp_directory_path() / ("ktw_dialog_program_test_" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // An empty working folder: nothing the layer needs is found beside the program.
    fs::create_directories(home / "work");
    fs::path old_folder = fs::current_path();
    fs::current_path(home / "work");
    unsetenv("DISPLAY");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));

    std::string log;
    {
        session_process::Session session(home.string(), ntohs(address.sin_port));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && session.running()) {
            log = session.log();
            if (log.find("GUI time pulse running") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(session.running());
    }
    close(listener);
    fs::current_path(old_folder);

    EXPECT_NE(std::string::npos, log.find("GUI::GUI")) << log;
    EXPECT_NE(std::string::npos, log.find("GUI time pulse running")) << log;
    const fs::path cegui_log = home / "data" / "ktwsession" / "cegui.log";
    ASSERT_TRUE(fs::exists(cegui_log));
    std::string cegui = read_file(cegui_log);
    EXPECT_NE(std::string::npos, cegui.find("TaharezLook")) << cegui;
    EXPECT_EQ(std::string::npos, cegui.find("Exception")) << cegui;
    EXPECT_TRUE(fs::is_empty(home / "work"));
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

}  // namespace
