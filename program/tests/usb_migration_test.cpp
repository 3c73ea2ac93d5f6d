// The real KTWSession program against a scripted server with two usbredir channels, of which the stick the
// tray maps needs one: when the server then names a migration target, the client pre-links there the main
// channel and the usbredir channel it connected, and not the one it never connected (whose peer would hold the
// migration up, since no channel would ever swap to it). The program is stopped by its process id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

const uint8_t kMain = 1;
const uint8_t kUsbRedir = 9;
const uint16_t kMsgSpicevmcData = 101;
const uint16_t kMsgcMigrateConnected = 102;
const uint16_t kMsgcMigrateConnectError = 103;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool tray_command(const fs::path& fifo, unsigned command, unsigned id) {
    int fd = -1;
    wait_until(20 * 1000, [&] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    });
    if (fd < 0) {
        return false;
    }
    std::string line = std::to_string(command) + " " + std::to_string(id) + "\n";
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    return ok;
}

// A standard usbredir hello: header {0, 68, 0}, the version text, capability word 0xFF.
std::vector<uint8_t> usbredir_hello() {
    std::vector<uint8_t> body;
    put32(body, 0);
    put32(body, 68);
    put32(body, 0);
    std::string version = "scripted usbredir server";
    version.resize(64, '\0');
    body.insert(body.end(), version.begin(), version.end());
    put32(body, 0xFF);
    return body;
}

// Links every connection that comes to the server; a usbredir channel gets the server's hello as its first
// data. The (type, id) of each link is kept.
class Linker {
public:
    explicit Linker(std::function<std::unique_ptr<fake_spice::Connection>(uint32_t)> accept)
        : _accept(std::move(accept)), _thread([this] { run(); }) {}
    ~Linker() {
        _stop = true;
        _thread.join();
    }
    std::multiset<std::pair<int, int>> linked() {
        std::lock_guard<std::mutex> lock(_lock);
        return _linked;
    }

private:
    void run() {
        while (!_stop) {
            std::unique_ptr<fake_spice::Connection> conn = _accept(200);
            if (!conn) {
                continue;
            }
            fake_spice::LinkRequest link;
            if (!conn->accept_link(&link)) {
                continue;
            }
            if (link.channel_type == kUsbRedir) {
                conn->send_message(kMsgSpicevmcData, usbredir_hello());
            }
            std::lock_guard<std::mutex> lock(_lock);
            _linked.insert({link.channel_type, link.channel_id});
            _connections.push_back(std::move(conn));
        }
    }

    std::function<std::unique_ptr<fake_spice::Connection>(uint32_t)> _accept;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::multiset<std::pair<int, int>> _linked;
    std::vector<std::unique_ptr<fake_spice::Connection>> _connections;
    std::thread _thread;
};

// The target as a major-2 server names it: port, secure port, host and subject with their body offsets.
std::vector<uint8_t> migration_target(uint16_t port) {
    const std::string host("127.0.0.1\0", 10);
    std::vector<uint8_t> body;
    put16(body, port);
    put16(body, 0);
    put32(body, uint32_t(host.size()));
    put32(body, 20);
    put32(body, 0);
    put32(body, 0);
    body.insert(body.end(), host.begin(), host.end());
    return body;
}

TEST(UsbMigration, OnlyTheUsbChannelsConnectedArePreLinked) {
    KTW_REQUIRE_XVFB();
    const fs::path home = fs::temp_directory_path() / ("ktw_usb_migration_" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{home};
    fs::path disk = home / "disk.img";
    std::ofstream(disk, std::ios::binary) << std::string(1 << 20, '\0');
    fs::path fifo = home / "tray";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::path reports = home / "reports";
    setenv("KTW_USB_LIBRARY", USB_STORAGE_STAND_IN, 1);
    setenv("KTW_FAKE_USB_DISK", disk.c_str(), 1);
    setenv("KTW_TRAY_COMMANDS", fifo.c_str(), 1);
    setenv("KTW_TRAY_REPORTS", reports.c_str(), 1);
    setenv("LD_LIBRARY_PATH", STAND_IN_DIR, 1);

    fake_agent::MainServer source;
    fake_spice::Server target;
    Session session(home.string(), source.port());
    // Without a parent the direct attempt has no time to wait for its connect, and the program tries again:
    // an attempt may be given up before its link arrives.
    bool linked = false;
    for (int attempt = 0; attempt < 5 && !linked; attempt++) {
        linked = source.accept_main();
    }
    ASSERT_TRUE(linked);
    fake_agent::InitOptions init;
    init.agent_connected = false;
    source.send_init(init);
    ASSERT_GE(source.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS), 0);

    Linker source_channels([&](uint32_t ms) { return source.accept_channel(ms); });
    std::vector<uint8_t> list;
    put32(list, 2);
    for (uint8_t id : {0, 1}) {
        list.push_back(kUsbRedir);
        list.push_back(id);
    }
    source.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);

    // The map connects the first usbredir channel, and the stick goes over it.
    ASSERT_TRUE(tray_command(fifo, 15, 1)) << session.log();
    ASSERT_TRUE(wait_until(30 * 1000, [&] { return read_file(reports).find("1 3") != std::string::npos; }))
        << read_file(reports) << "\n"
        << session.log();
    EXPECT_EQ(source_channels.linked(), (std::multiset<std::pair<int, int>>{{kUsbRedir, 0}}));

    Linker target_channels([&](uint32_t ms) { return target.accept(ms); });
    source.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, migration_target(uint16_t(target.port())));
    ASSERT_TRUE(wait_until(30 * 1000, [&] {
        return source.count_messages(kMsgcMigrateConnected) + source.count_messages(kMsgcMigrateConnectError) > 0;
    })) << session.log();
    EXPECT_EQ(source.count_messages(kMsgcMigrateConnected), 1u) << session.log();
    EXPECT_EQ(target_channels.linked(), (std::multiset<std::pair<int, int>>{{kMain, 0}, {kUsbRedir, 0}}));
    EXPECT_TRUE(session.running()) << session.log();
}

}  // namespace
