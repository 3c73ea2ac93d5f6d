// The real KTWSession program against a scripted server with three usbredir channels, of which the stick the
// tray maps needs one or two. When the server then names a migration target, the client pre-links there the
// main channel and the usbredir channel it connected, and not the one it never connected (whose peer would
// hold the migration up, since no channel would ever swap to it). On the usbredir channel, a packet the
// client cannot take is skipped once and the requests behind it are answered; a stream it can no longer read
// ends the channel (and with it the session) and gives the stick back. The program is stopped by its process
// id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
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

// The client's usbredir packets from its 101 messages: the opening packet and the hello with a 12-byte
// header, every later packet with a 16-byte one (both sides announce 64-bit ids).
struct UsbredirReader {
    std::vector<uint8_t> bytes;
    bool hello_seen = false;
    struct Packet {
        uint32_t type;
        uint64_t id;
        std::vector<uint8_t> body;
    };
    std::vector<Packet> packets;

    void feed(const std::vector<uint8_t>& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        for (;;) {
            const size_t header = hello_seen ? 16 : 12;
            if (bytes.size() < header) {
                return;
            }
            uint32_t type = fake_spice::get32(bytes.data());
            uint32_t length = fake_spice::get32(bytes.data() + 4);
            if (bytes.size() < header + length) {
                return;
            }
            uint64_t id = fake_spice::get32(bytes.data() + 8);
            if (header == 16) {
                id |= uint64_t(fake_spice::get32(bytes.data() + 12)) << 32;
            }
            packets.push_back(
                {type, id,
                 std::vector<uint8_t>(bytes.begin() + long(header), bytes.begin() + long(header + length))});
            bytes.erase(bytes.begin(), bytes.begin() + long(header + length));
            hello_seen = hello_seen || type == 0;
        }
    }
};

// A packet to the client with a 16-byte header.
std::vector<uint8_t> usbredir_packet(uint32_t type, uint64_t id, const std::vector<uint8_t>& body,
                                     uint32_t length_override = UINT32_MAX) {
    std::vector<uint8_t> out;
    put32(out, type);
    put32(out, length_override == UINT32_MAX ? uint32_t(body.size()) : length_override);
    put32(out, uint32_t(id));
    put32(out, uint32_t(id >> 32));
    out.insert(out.end(), body.begin(), body.end());
    return out;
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
    // The usbredir connections linked so far.
    std::vector<fake_spice::Connection*> usbredir() {
        std::lock_guard<std::mutex> lock(_lock);
        return _usbredir;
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
            if (link.channel_type == kUsbRedir) {
                _usbredir.push_back(conn.get());
            }
            _connections.push_back(std::move(conn));
        }
    }

    std::function<std::unique_ptr<fake_spice::Connection>(uint32_t)> _accept;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::multiset<std::pair<int, int>> _linked;
    std::vector<fake_spice::Connection*> _usbredir;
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

// The program against the scripted source server, the stick redirected over usbredir channel 0.
class UsbScriptedServer : public testing::Test {
protected:
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        home = fs::temp_directory_path() / ("ktw_usb_scripted_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        fs::path disk = home / "disk.img";
        std::ofstream(disk, std::ios::binary) << std::string(1 << 20, '\0');
        fifo = home / "tray";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reports = home / "reports";
        setenv("KTW_USB_LIBRARY", USB_STORAGE_STAND_IN, 1);
        setenv("KTW_FAKE_USB_DISK", disk.c_str(), 1);
        setenv("KTW_TRAY_COMMANDS", fifo.c_str(), 1);
        setenv("KTW_TRAY_REPORTS", reports.c_str(), 1);
        Session::Options options;
        if (tray_in_plugin_folder()) {
            // No loader path: the tray is the plug-in the session loaded from its plug-in folder.
            unsetenv("LD_LIBRARY_PATH");
            options.environment = {{"ProgramFiles", TRAY_PLUGIN_ROOT}};
        } else {
            setenv("LD_LIBRARY_PATH", STAND_IN_DIR, 1);
        }

        session.reset(new Session(home.string(), source.port(), options));
        // Without a parent the direct attempt has no time to wait for its connect, and the program tries
        // again: an attempt may be given up before its link arrives.
        bool linked = false;
        for (int attempt = 0; attempt < 5 && !linked; attempt++) {
            linked = source.accept_main();
        }
        ASSERT_TRUE(linked);
        fake_agent::InitOptions init;
        init.agent_connected = false;
        source.send_init(init);
        ASSERT_GE(source.wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS), 0);

        source_channels.reset(new Linker([this](uint32_t ms) { return source.accept_channel(ms); }));
        std::vector<uint8_t> list;
        // Three: the first one is connected for the map, and the stick goes over it or over one other.
        put32(list, 3);
        for (uint8_t id : {0, 1, 2}) {
            list.push_back(kUsbRedir);
            list.push_back(id);
        }
        source.send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);

        // The map connects the first usbredir channel; the stick goes over that one or over another free one
        // the manager picks (and connects).
        ASSERT_TRUE(tray_command(fifo, 15, 1)) << session->log();
        ASSERT_TRUE(
            wait_until(30 * 1000, [&] { return read_file(reports).find("1 3") != std::string::npos; }))
            << read_file(reports) << "\n"
            << session->log();
    }
    // The tray library where the session's plug-ins are, instead of on the loader's path.
    virtual bool tray_in_plugin_folder() const { return false; }

    void TearDown() override {
        session.reset();
        source_channels.reset();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // Reads the client's usbredir packets until one of the type came; false when none came in time. Until the
    // stick's connection is known (the one its device_connect comes on) every usbredir connection is read.
    bool wait_packet(uint32_t type, UsbredirReader::Packet* out = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<fake_spice::Connection*> connections = source_channels->usbredir();
            if (usbredir) {
                connections = {usbredir};
            }
            for (fake_spice::Connection* conn : connections) {
                UsbredirReader& reader = readers[conn];
                for (const auto& p : reader.packets) {
                    if (p.type == type) {
                        if (out) {
                            *out = p;
                        }
                        reader.packets.clear();
                        usbredir = conn;
                        return true;
                    }
                }
                reader.packets.clear();
                fake_spice::Message m;
                if (conn->read_message(&m, 100) && m.type == kMsgSpicevmcData) {
                    reader.feed(m.body);
                }
            }
        }
        return false;
    }

    fs::path home, fifo, reports;
    fake_agent::MainServer source;
    std::unique_ptr<Session> session;
    std::unique_ptr<Linker> source_channels;
    fake_spice::Connection* usbredir = nullptr;  // the stick's, once known
    std::map<fake_spice::Connection*, UsbredirReader> readers;
};

TEST_F(UsbScriptedServer, OnlyTheUsbChannelsConnectedArePreLinkedForAMigration) {
    fake_spice::Server target;
    Linker target_channels([&](uint32_t ms) { return target.accept(ms); });
    source.send(fake_agent::MSG_MAIN_MIGRATE_BEGIN, migration_target(uint16_t(target.port())));
    ASSERT_TRUE(wait_until(30 * 1000, [&] {
        return source.count_messages(kMsgcMigrateConnected) +
                   source.count_messages(kMsgcMigrateConnectError) >
               0;
    })) << session->log();
    EXPECT_EQ(source.count_messages(kMsgcMigrateConnected), 1u) << session->log();
    // Normally the stick's channel alone was connected; a connection the program gave up and made again on
    // the next channel (a loaded machine) connects that one too.
    std::multiset<std::pair<int, int>> expected = {{kMain, 0}};
    for (const auto& channel : source_channels->linked()) {
        if (expected.count(channel) == 0) {
            expected.insert(channel);
        }
    }
    EXPECT_EQ(target_channels.linked(), expected);
    EXPECT_TRUE(session->running()) << session->log();
}

// A packet of an unknown type with its 8 bytes, and a request behind it in the same message: the packet is
// skipped once, the request and the next message's are answered.
TEST_F(UsbScriptedServer, RejectedPacketIsSkippedOnceAndTheRequestsAreAnswered) {
    ASSERT_TRUE(wait_packet(1)) << "no device_connect\n" << session->log();  // device_connect
    std::vector<uint8_t> message = usbredir_packet(28, 0, std::vector<uint8_t>(8, 0xEE));
    std::vector<uint8_t> request = usbredir_packet(7, 41, {});  // get_configuration
    message.insert(message.end(), request.begin(), request.end());
    usbredir->send_message(kMsgSpicevmcData, message);
    usbredir->send_message(kMsgSpicevmcData, usbredir_packet(7, 42, {}));
    UsbredirReader::Packet status;
    ASSERT_TRUE(wait_packet(8, &status)) << session->log();  // configuration_status
    EXPECT_EQ(status.id, 41u);
    ASSERT_TRUE(wait_packet(8, &status)) << session->log();
    EXPECT_EQ(status.id, 42u);
    EXPECT_TRUE(session->running()) << session->log();
}

// A header announcing nearly 4 GiB: the stream can no longer be read. The channel ends with its error (the
// session with it) and the stick goes back: the tray hears 5.
TEST_F(UsbScriptedServer, BrokenStreamGivesTheStickBack) {
    ASSERT_TRUE(wait_packet(1)) << session->log();
    usbredir->send_message(kMsgSpicevmcData, usbredir_packet(28, 0, {}, 0xFFFFFFF0u));
    EXPECT_TRUE(wait_until(30 * 1000, [&] { return read_file(reports).find("1 5") != std::string::npos; }))
        << read_file(reports) << "\n"
        << session->log();
    EXPECT_TRUE(usbredir->wait_closed()) << session->log();
    EXPECT_NE(session->log().find("usbredir stream of channel "), std::string::npos) << session->log();
}

// The tray library is one of the session's plug-ins: loaded from the plug-in folder as a plug-in, it is the
// library the USB manager asks for by name (a module already loaded under that name), with no loader path
// set. The set-up's map went through the tray, and the stick is connected.
class UsbTrayInPlugInFolder : public UsbScriptedServer {
protected:
    bool tray_in_plugin_folder() const override { return true; }
};

TEST_F(UsbTrayInPlugInFolder, TrayMapsTheStick) {
    ASSERT_TRUE(wait_packet(1)) << "no device_connect\n" << session->log();
}

}  // namespace
