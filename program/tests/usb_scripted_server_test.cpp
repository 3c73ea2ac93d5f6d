// The real KTWSession program against a scripted server with three usbredir channels, of which the stick the
// tray maps needs one or two. When the server then names a migration target, the client pre-links there the
// main channel and the usbredir channel it connected, and not the one it never connected (whose peer would
// hold the migration up, since no channel would ever swap to it). On the usbredir channel, a packet the
// client cannot take is skipped once and the requests behind it are answered, and so are those behind an LZ4
// body cut short, which is dropped whole; a stream it can no longer read (a header claiming a body past its
// message) ends the channel (and with it the session) and gives the stick back. The program is stopped by its
// process id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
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

#include <lz4.h>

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

// A usbredir hello: header {0, 68, 0}, the version text, the capability word (a standard one: 0xFF).
std::vector<uint8_t> usbredir_hello(uint32_t caps = 0xFF) {
    std::vector<uint8_t> body;
    put32(body, 0);
    put32(body, 68);
    put32(body, 0);
    std::string version = "scripted usbredir server";
    version.resize(64, '\0');
    body.insert(body.end(), version.begin(), version.end());
    put32(body, caps);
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

// Links every connection that comes to the server; a usbredir channel gets the server's hello (with the given
// capability word) as its first data. The (type, id) of each link is kept.
class Linker {
public:
    explicit Linker(std::function<std::unique_ptr<fake_spice::Connection>(uint32_t)> accept,
                    uint32_t usbredir_caps = 0xFF)
        : _accept(std::move(accept)), _usbredir_caps(usbredir_caps), _thread([this] { run(); }) {}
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
                conn->send_message(kMsgSpicevmcData, usbredir_hello(_usbredir_caps));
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
    const uint32_t _usbredir_caps;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::multiset<std::pair<int, int>> _linked;
    std::vector<fake_spice::Connection*> _usbredir;
    std::vector<std::unique_ptr<fake_spice::Connection>> _connections;
    std::thread _thread;
};

enum StreamOutcome { ANSWERED, ENDED, SILENT };

// The program against the scripted source server, the stick redirected over usbredir channel 0.
class UsbScriptedServer : public testing::Test {
protected:
    void SetUp() override {
        prepare();
        ASSERT_FALSE(HasFatalFailure());
        start_session();
    }

    // The session's home, the stick's disk, the tray's FIFO and report file, and the stand-ins' places.
    void prepare() {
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
        if (tray_in_plugin_folder()) {
            // No loader path: the tray is the plug-in the session loaded from its plug-in folder.
            unsetenv("LD_LIBRARY_PATH");
            options.environment = {{"ProgramFiles", TRAY_PLUGIN_ROOT}};
        } else {
            setenv("LD_LIBRARY_PATH", STAND_IN_DIR, 1);
        }
    }

    // A session of the program against a new source server, the stick mapped: in debug mode, or, with
    // session-block words ("OFFSET=VALUE"), started by the test parent, which hands it a block with them. The
    // server's usbredir hello carries the capability word given.
    void start_session(const std::vector<std::string>& block_words = {}, uint32_t usbredir_caps = 0xFF) {
        open_session(block_words, usbredir_caps);
        ASSERT_FALSE(HasFatalFailure());
        map_stick();
    }

    // The session against a new source server, its channels listed, no device mapped yet.
    void open_session(const std::vector<std::string>& block_words = {}, uint32_t usbredir_caps = 0xFF) {
        stop_session();
        fs::remove(reports);
        source.reset(new fake_agent::MainServer);
        if (block_words.empty()) {
            session.reset(new Session(home.string(), source->port(), options));
        } else {
            start_parent(block_words);
            ASSERT_FALSE(HasFatalFailure());
            session.reset(new Session(home.string(), {"4", "1"}, options));
        }
        ASSERT_TRUE(source->accept_main_of_retrying_session());
        fake_agent::InitOptions init;
        init.agent_connected = false;
        source->send_init(init);
        ASSERT_GE(source->wait_message(fake_agent::MSGC_MAIN_ATTACH_CHANNELS), 0);

        source_channels.reset(
            new Linker([this](uint32_t ms) { return source->accept_channel(ms); }, usbredir_caps));
        std::vector<uint8_t> list;
        // Three: the first one is connected for the map, and the stick goes over it or over one other.
        put32(list, 3);
        for (uint8_t id : {0, 1, 2}) {
            list.push_back(kUsbRedir);
            list.push_back(id);
        }
        source->send(fake_agent::MSG_MAIN_CHANNELS_LIST, list);
    }

    void map_stick() {
        // The map connects the first usbredir channel; the stick goes over that one or over another free one
        // the manager picks (and connects). The tray registers with the first channel made, and the program
        // makes them last to first: a map that comes before channel 0 is made fails (4), and the next one
        // connects channel 1.
        // Asked again until mapped; a command the tray does not take, or one it does not answer, ends the
        // wait.
        bool answered = true;
        const bool mapped = wait_until(90 * 1000, [&] {
            const size_t before = file_text(reports).size();
            answered = tray_command(fifo, 15, 1) &&
                       wait_until(30 * 1000, [&] { return file_text(reports).size() > before; });
            return !answered || file_text(reports).find("1 3") != std::string::npos;
        });
        ASSERT_TRUE(answered) << "the tray's map went unanswered: " << file_text(reports) << "\n"
                              << session->log();
        ASSERT_TRUE(mapped) << file_text(reports) << "\n" << session->log();
    }
    // The tray library where the session's plug-ins are, instead of on the loader's path.
    virtual bool tray_in_plugin_folder() const { return false; }

    void stop_session() {
        session.reset();
        source_channels.reset();
        source.reset();
        usbredir = nullptr;
        readers.clear();
        parent.reset();
    }

    // The test parent with a session block for the source server, the words added; it is ready for the
    // session once it says so.
    void start_parent(const std::vector<std::string>& block_words) {
        std::vector<std::string> words;
        for (const std::string& word : block_words) {
            words.push_back("--u32");
            words.push_back(word);
        }
        // The session's surroundings, where the two find each other's windows.
        parent.reset(new session_process::Parent(source->port(), words,
                                                 {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (home / "run").string()}}));
        const std::string line = parent->line();
        ASSERT_TRUE(line.rfind("ready ", 0) == 0) << line;
    }
    void TearDown() override {
        stop_session();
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

    // After a request with the id on the stick's channel: the request was answered (configuration_status), or
    // the channel ended and gave the stick back (the tray hears 5), or neither came in time.
    StreamOutcome answered_or_ended(uint64_t id) {
        UsbredirReader& reader = readers[usbredir];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& p : reader.packets) {
                if (p.type == 8 && p.id == id) {
                    return ANSWERED;
                }
            }
            reader.packets.clear();
            if (file_text(reports).find("1 5") != std::string::npos) {
                return ENDED;
            }
            fake_spice::Message m;
            if (!usbredir->read_message(&m, 100)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // closed: the report is coming
            } else if (m.type == kMsgSpicevmcData) {
                reader.feed(m.body);
            }
        }
        return SILENT;
    }

    fs::path home, fifo, reports;
    std::unique_ptr<fake_agent::MainServer> source;
    std::unique_ptr<session_process::Parent> parent;  // the test parent, when it started the session
    Session::Options options;
    std::unique_ptr<Session> session;
    std::unique_ptr<Linker> source_channels;
    fake_spice::Connection* usbredir = nullptr;  // the stick's, once known
    std::map<fake_spice::Connection*, UsbredirReader> readers;
};

TEST_F(UsbScriptedServer, OnlyTheUsbChannelsConnectedArePreLinkedForAMigration) {
    fake_spice::Server target;
    Linker target_channels([&](uint32_t ms) { return target.accept(ms); });
    source->send(fake_agent::MSG_MAIN_MIGRATE_BEGIN,
                 fake_agent::migration_target(uint16_t(target.port()), 0, std::string("127.0.0.1\0", 10)));
    ASSERT_TRUE(wait_until(30 * 1000, [&] {
        return source->count_messages(kMsgcMigrateConnected) +
                   source->count_messages(kMsgcMigrateConnectError) >
               0;
    })) << session->log();
    EXPECT_EQ(source->count_messages(kMsgcMigrateConnected), 1u) << session->log();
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

// A usbredir stream the client can no longer follow, each case followed by a valid request in the same
// message and another in the next: the requests are answered, or the channel ends with its error (the session
// with it) and gives the stick back (the tray hears 5), never linked and silent holding the stick. A 102 body
// cut short is dropped whole, never half read, and the request behind it is answered; a header that claims a
// body past its message ends the channel. The cases that are answered share a session; each that ends the
// channel has its own.
struct StreamCase {
    const char* what;
    uint16_t type;  // 101 raw, 102 LZ4
    std::vector<uint8_t> body;
    StreamOutcome outcome;
};
struct StreamCases {
    const char* name;
    std::vector<StreamCase> cases;
};
void PrintTo(const StreamCases& cases, std::ostream* out) {
    *out << cases.name;
}

std::vector<StreamCases> stream_cases() {
    const std::vector<uint8_t> request = usbredir_packet(7, 0x4000, {});  // get_configuration
    std::vector<uint8_t> block(size_t(LZ4_compressBound(int(request.size()))));
    block.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(request.data()),
                                             reinterpret_cast<char*>(block.data()), int(request.size()),
                                             int(block.size()))));
    auto cut = [&](size_t n) { return std::vector<uint8_t>(block.begin(), block.begin() + long(n)); };
    auto claiming = [](uint32_t length, size_t at_hand) {
        return usbredir_packet(28, 0, std::vector<uint8_t>(at_hand, 0xEE), length);
    };
    return {
        {"Lz4CutShort",
         {
             {"the block's first byte", 102, cut(1), ANSWERED},
             {"its first 2 bytes", 102, cut(2), ANSWERED},
             {"its first 3 bytes, which decode to 2", 102, cut(3), ANSWERED},
             {"its first 4 bytes", 102, cut(4), ANSWERED},
             {"the block less its last bytes", 102, cut(block.size() - 3), ANSWERED},
             {"a match offset past the output",
              102,
              {0x14, 'A', 9, 0, 0x50, 'a', 'b', 'c', 'd', 'e'},
              ANSWERED},
             {"a literal run past the end", 102, {0x50, 'a', 'b'}, ANSWERED},
             {"the size prefix alone", 102, {1, 16, 0, 0, 0}, ANSWERED},
         }},
        {"HeaderClaiming1000Bytes", {{"a header claiming 1000 bytes", 101, claiming(1000, 8), ENDED}}},
        {"HeaderClaiming64KiB", {{"a header claiming 64 KiB", 101, claiming(65536, 0), ENDED}}},
        {"HeaderClaiming2GiB", {{"a header claiming 2 GiB", 101, claiming(0x7FFFFFFF, 0), ENDED}}},
        {"HeaderClaimingNearly4GiB",
         {{"a header claiming nearly 4 GiB", 101, claiming(0xFFFFFFF0u, 0), ENDED}}},
    };
}

class UsbScriptedStream : public UsbScriptedServer, public testing::WithParamInterface<StreamCases> {};

TEST_P(UsbScriptedStream, AnsweredOrEndedNeverSilent) {
    uint64_t id = 100;
    for (const StreamCase& c : GetParam().cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(usbredir || wait_packet(1)) << "no device_connect\n" << session->log();
        std::vector<uint8_t> body = c.body;
        if (c.type == kMsgSpicevmcData) {
            std::vector<uint8_t> first = usbredir_packet(7, ++id, {});
            body.insert(body.end(), first.begin(), first.end());
        }
        usbredir->send_message(c.type, body);
        usbredir->send_message(kMsgSpicevmcData, usbredir_packet(7, ++id, {}));
        const StreamOutcome outcome = answered_or_ended(id);
        ASSERT_EQ(outcome, c.outcome) << "(0 answered, 1 ended, 2 silent)\n"
                                      << file_text(reports) << "\n"
                                      << session->log();
        if (outcome == ENDED) {
            EXPECT_TRUE(usbredir->wait_closed()) << session->log();
            EXPECT_NE(session->log().find("usbredir stream of channel "), std::string::npos)
                << session->log();
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbScriptedStream, testing::ValuesIn(stream_cases()),
                         [](const testing::TestParamInfo<StreamCases>& info) { return info.param.name; });

// The server's channel messages that other channels answer (the acknowledgement window, ping) have no handler
// on the usbredir channel: nothing answers them, and the usbredir request behind them is answered.
TEST_F(UsbScriptedServer, UsbChannelAnswersNoChannelBaseMessage) {
    ASSERT_TRUE(wait_packet(1)) << session->log();
    const uint16_t kMsgSetAck = 3, kMsgPing = 4;
    const uint16_t kMsgcAckSync = 1, kMsgcAck = 2, kMsgcPong = 3;
    std::vector<uint8_t> set_ack, ping;
    put32(set_ack, 1);  // generation
    put32(set_ack, 1);  // window: an acknowledgement after every message
    put32(ping, 7);     // id
    put32(ping, 1000);  // time stamp, 64 bits
    put32(ping, 0);
    usbredir->send_message(kMsgSetAck, set_ack);
    usbredir->send_message(kMsgPing, ping);
    usbredir->send_message(kMsgSpicevmcData, usbredir_packet(7, 77, {}));
    std::set<uint16_t> types;
    UsbredirReader& reader = readers[usbredir];
    bool answered = false;
    wait_until(
        30000, [&] { return answered; },
        [&] {
            fake_spice::Message m;
            if (!usbredir->read_message(&m, 100)) {
                return;
            }
            types.insert(m.type);
            if (m.type == kMsgSpicevmcData) {
                reader.feed(m.body);
            }
            for (const auto& p : reader.packets) {
                answered = answered || (p.type == 8 && p.id == 77);
            }
        });
    EXPECT_TRUE(answered) << session->log();
    EXPECT_EQ(types.count(kMsgcAckSync) + types.count(kMsgcAck) + types.count(kMsgcPong), 0u);
    EXPECT_TRUE(session->running()) << session->log();
}

// A session the parent starts, against the maker's server (told by the acceleration its usbredir hello
// offers): the mode bit of the client's usbredir hello is the one the session block's USB word (byte 852)
// chooses (bits 0, 2 and 4: capability 26), not the one the clipboard's word before it (848) would choose
// (bits 0, 2 and 3: capability 28).
class UsbScriptedServerFromParent : public UsbScriptedServer {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(UsbScriptedServerFromParent, TheSessionBlocksUsbWordChoosesTheHellosModeBit) {
    start_session({"852=29", "848=13"}, 0xFF | (1u << 30));
    ASSERT_FALSE(HasFatalFailure());
    UsbredirReader::Packet hello;
    ASSERT_TRUE(wait_packet(0, &hello)) << session->log();
    ASSERT_EQ(hello.body.size(), 68u);
    const uint32_t caps = fake_spice::get32(hello.body.data() + 64);
    EXPECT_EQ(caps & 0x1C000000u, 1u << 26) << std::hex << caps;
    EXPECT_NE(caps & (1u << 30), 0u) << std::hex << caps;  // the acceleration, which goes with the mode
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

// The stand-in's devices that never return, enabled by the file that KTW_FAKE_USB_STUCK_DEVICE names (see the
// stand-in), with the manager's traces on standard error.
class UsbStuckDevice : public UsbScriptedServer {
protected:
    // The session against a new source server, the stick mapped too where asked.
    void start_with_stuck_device(const char* file, bool map_the_stick) {
        prepare();
        ASSERT_FALSE(HasFatalFailure());
        stuck = home / file;
        setenv("KTW_FAKE_USB_STUCK_DEVICE", stuck.c_str(), 1);
        options.capture_stderr = true;
        if (map_the_stick) {
            start_session();
        } else {
            open_session();
        }
    }
    void TearDown() override {
        unsetenv("KTW_FAKE_USB_STUCK_DEVICE");
        UsbScriptedServer::TearDown();
    }
    fs::path stuck;
};

// A second device whose look-up never returns once it is there (the stand-in's id 2): mapped while unknown,
// it is retried, and a retry then stays in the USB library for good. The end of the session waits for the
// retry thread ten seconds at most, from the USB channels' abort, then leaves it: the session ends within
// twelve, and says so in its log.
class UsbRetryThatNeverReturns : public UsbStuckDevice {
protected:
    void SetUp() override { start_with_stuck_device("device2", true); }
};

TEST_F(UsbRetryThatNeverReturns, SessionEndsWithinTwelveSeconds) {
    ASSERT_TRUE(tray_command(fifo, 15, 2));
    ASSERT_TRUE(wait_until(30 * 1000, [&] {
        return session->stderr_text().find("can not find dev 2 retry again") != std::string::npos;
    })) << session->stderr_text();
    std::ofstream(stuck) << "there\n";
    ASSERT_TRUE(wait_until(30 * 1000, [&] { return fs::exists(stuck.string() + ".stuck"); }))
        << session->stderr_text();

    // The server ends the main connection: the session ends. The test's servers go while it does.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(source->send_and_end({}, fake_spice::Ending::fin));
    source_channels.reset();
    const int code = session->wait_exit(30 * 1000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("the session ended %lld ms after its server\n", static_cast<long long>(took.count()));
    EXPECT_NE(-1, code) << "the session waits for the retry\n" << session->log();
    EXPECT_LT(took.count(), 12000) << session->log();
    EXPECT_NE(std::string::npos, session->log().find("the USB retry thread did not stop within 10000 ms"))
        << session->log();
}

// Devices whose redirection never returns, mapped one after another: the stand-in's ids 3 and 4, whose
// opening never returns, and id 5, which opens but whose interface's claim, as its attach begins, never
// returns. Each runs on the worker of the channel connected for it, at that channel's first data. The end of
// the session waits for them ten seconds at most, counted from its first abort for every channel, then leaves
// them in the library: the session ends within twelve seconds of its server's close, and says so in its log
// for each channel.
struct StuckRedirection {
    const char* name;
    std::vector<std::pair<unsigned, const char*>> devices;  // the id, and what its file's name gets added
};
void PrintTo(const StuckRedirection& stuck, std::ostream* out) {
    *out << stuck.name;
}

class UsbRedirectionThatNeverReturns : public UsbStuckDevice,
                                       public testing::WithParamInterface<StuckRedirection> {
protected:
    void SetUp() override { start_with_stuck_device("device", false); }
};

TEST_P(UsbRedirectionThatNeverReturns, SessionEndsWithinTwelveSeconds) {
    for (const auto& device : GetParam().devices) {
        // A map that comes before channel 0 is made fails (4), and the next one connects channel 1.
        const fs::path held = stuck.string() + device.second;
        bool answered = true;
        wait_until(90 * 1000, [&] {
            const size_t before = file_text(reports).size();
            answered = tray_command(fifo, 15, device.first) && wait_until(30 * 1000, [&] {
                           return fs::exists(held) || file_text(reports).size() > before;
                       });
            return !answered || fs::exists(held);
        });
        ASSERT_TRUE(answered) << "the tray's map went unanswered: " << file_text(reports) << "\n"
                              << session->stderr_text();
        ASSERT_TRUE(fs::exists(held)) << file_text(reports) << "\n" << session->stderr_text();
    }

    // The server ends the main connection: the session ends. The test's servers go while it does.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(source->send_and_end({}, fake_spice::Ending::fin));
    source_channels.reset();
    const int code = session->wait_exit(30 * 1000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("the session ended %lld ms after its server\n", static_cast<long long>(took.count()));
    EXPECT_NE(-1, code) << "the session waits for the redirection\n" << session->log();
    EXPECT_LT(took.count(), 12000) << session->log();
    // Every channel whose worker is held says so. Which thread a redirection runs on is the manager's choice
    // of a free channel (in the channels' identity order): the worker of a channel connected for the device,
    // or, where a connected channel was free, the tray's thread, which the end does not wait for. The
    // stand-in's file names the thread it holds; a channel's worker is the one that logged its link.
    const std::string log = session->log();
    size_t held_workers = 0;
    for (const auto& device : GetParam().devices) {
        const std::string text = file_text(stuck.string() + device.second);
        const size_t on = text.find(" on ");
        ASSERT_NE(std::string::npos, on) << text;
        const std::string tid = text.substr(on + 4, text.find('\n', on) - on - 4);
        const std::string thread = ":" + std::string(tid.size() < 5 ? 5 - tid.size() : 0, ' ') + tid + "] ";
        std::istringstream lines(log);
        for (std::string logged; std::getline(lines, logged);) {
            if (logged.find(thread) != std::string::npos &&
                logged.find("Usb Compress") != std::string::npos) {
                held_workers++;
                break;
            }
        }
    }
    EXPECT_GE(held_workers, 1u) << log;
    const std::string line =
        "did not end within 10000 ms: its worker, still in the USB library, is left there";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, held_workers) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UsbRedirectionThatNeverReturns,
    testing::Values(StuckRedirection{"Opening", {{3, ".opening"}}},
                    StuckRedirection{"OpeningsOnTwoChannels", {{3, ".opening"}, {4, ".opening-4"}}},
                    StuckRedirection{"ClaimOfItsInterface", {{5, ".claiming"}}}),
    [](const testing::TestParamInfo<StuckRedirection>& info) { return info.param.name; });

}  // namespace
