#include "devices/usb_redir_channel.h"
#include "devices/usb_redirector_manager.h"
#include "devices/usbredirhost/testing/fake_usb_device.h"
#include "devices/usbredirhost/testing/host_harness.h"
#include "devices/usbredirhost/testing/parser_end.h"
#include "devices/usbredirhost/usb_library.h"
#include "devices/usbredirhost/usb_trace.h"
#include "devices/usbredirhost/usbacc.h"
#include "platform/parent_blocks.h"
#include "platform/session_block.h"
#include "runtime/log.h"
#include "transport/testing/channel_test_support.h"
#include "transport/channel/red_channel_base.h"
#include "transport/testing/fake_spice_server.h"
#include "winapi/windows.h"
#include "winapi/winsock2.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using channel_test::TestClient;
using fake_spice::Connection;
using fake_spice::kCommonCapMiniHeader;
using fake_spice::LinkRequest;
using fake_spice::put32;
using fake_spice::Server;

const uint32_t kWait = channel_test::kWaitMs;

// The USB library with scripted devices.
class FakeLibrary : public UsbLibrary {
public:
    bool init() override {
        inits++;
        return true;
    }
    void exit() override { exits++; }
    bool find(uint32_t id, UsbDeviceDetails* details) override {
        std::unique_lock<std::mutex> guard(lock);
        auto hold = held_finds.find(id);
        if (hold != held_finds.end() && hold->second-- <= 0) {
            finding.insert(id);
            released.wait(guard, [&] { return held_finds.count(id) == 0; });
        }
        auto it = devices.find(id);
        if (it == devices.end()) {
            return false;
        }
        *details = it->second.first;
        return true;
    }
    UsbDevice* open(uint32_t id) override {
        int error;
        return open_device(id, &error);
    }
    UsbDevice* open_device(uint32_t id, int* error) override {
        std::unique_lock<std::mutex> guard(lock);
        if (held.count(id)) {
            opening.insert(id);
            released.wait(guard, [&] { return held.count(id) == 0; });
        }
        auto it = devices.find(id);
        *error = it == devices.end() ? USB_ERROR_NO_DEVICE : locked.count(id) ? USB_ERROR_ACCESS : 0;
        return *error ? nullptr : new FakeUsbDevice(it->second.second);
    }
    void set_removal_callback(RemovalCallback cb, void* opaque) override {
        std::lock_guard<std::mutex> guard(lock);
        removal = cb;
        removal_opaque = opaque;
    }

    std::shared_ptr<FakeUsbScript> plug(uint32_t id, int speed = USB_SPEED_HIGH, uint16_t hub_vendor = 0x1d6b,
                                        int port = 1) {
        auto script = make_test_device();
        script->cancel_async = true;
        UsbDeviceDetails d;
        d.unique_id = id;
        d.vendor_id = 0x1234;
        d.product_id = 0xABCD;
        d.speed = speed;
        d.port = port;
        d.parent_vendor_id = hub_vendor;
        d.parent_product_id = 0x0002;
        d.parent_device_id = "USB\\VID_1D6B&PID_0002\\usb1";
        std::lock_guard<std::mutex> guard(lock);
        devices[id] = {d, script};
        return script;
    }
    void unplug(uint32_t id) {
        RemovalCallback cb;
        void* opaque;
        {
            std::lock_guard<std::mutex> guard(lock);
            devices.erase(id);
            cb = removal;
            opaque = removal_opaque;
        }
        if (cb) {
            cb(opaque, id);
        }
    }

    std::mutex lock;
    std::map<uint32_t, std::pair<UsbDeviceDetails, std::shared_ptr<FakeUsbScript>>> devices;
    std::set<uint32_t> locked;   // there, but this user may not open them
    std::set<uint32_t> held;     // their opening waits until they are released
    std::set<uint32_t> opening;  // held ones whose opening began
    // Look-ups of these ids wait until they are released, once as many as given were let through.
    std::map<uint32_t, int> held_finds;
    std::set<uint32_t> finding;  // ids whose look-up waits
    std::condition_variable released;
    void release(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        held.erase(id);
        held_finds.erase(id);
        released.notify_all();
    }
    size_t findings() {
        std::lock_guard<std::mutex> guard(lock);
        return finding.size();
    }
    bool opening_began(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        return opening.count(id) != 0;
    }
    RemovalCallback removal = nullptr;
    void* removal_opaque = nullptr;
    std::atomic<int> inits{0}, exits{0};
};

// The tray and camera stand-ins, loaded by the same names the manager uses.
struct Tray {
    HMODULE module = LoadLibraryA("libusbtray.dll");
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    int command(uint32_t id, uint32_t cmd) {
        return fn<int (*)(uint32_t, uint32_t)>("tray_command")(id, cmd);
    }
    int report(uint32_t id, int timeout = int(kWait)) {
        return fn<int (*)(uint32_t, int)>("tray_wait_report")(id, timeout);
    }
    int pending() { return fn<int (*)()>("tray_pending_reports")(); }
    void call_back_on_report(uint32_t report_id, uint32_t id, uint32_t cmd) {
        fn<void (*)(uint32_t, uint32_t, uint32_t)>("tray_call_back_on_report")(report_id, id, cmd);
    }
    int call_backs_done() { return fn<int (*)()>("tray_call_backs_done")(); }
    int gone() { return fn<int (*)()>("tray_channels_gone")(); }
    void reset() { fn<void (*)()>("tray_reset")(); }
};

struct Camera {
    HMODULE module = LoadLibraryA("libusbredir2.dll");
    uint32_t stat(int which) {
        return reinterpret_cast<uint32_t (*)(int)>(
            reinterpret_cast<void*>(GetProcAddress(module, "camera_stat")))(which);
    }
    // The library sends to the server on the calling thread.
    void send(void* channel, const std::vector<uint8_t>& data) {
        reinterpret_cast<void (*)(void*, const uint8_t*, uint32_t)>(reinterpret_cast<void*>(
            GetProcAddress(module, "camera_send")))(channel, data.data(), uint32_t(data.size()));
    }
};

std::vector<uint8_t> usbredir_header(uint32_t type, uint32_t length, uint32_t id) {
    std::vector<uint8_t> out;
    put32(out, type);
    put32(out, length);
    put32(out, id);
    return out;
}

// The bytes a guest-side parser sends first: its hello, a standard one (no acceleration version, as QEMU's)
// unless the maker's is asked for.
std::vector<uint8_t> server_hello(uint32_t caps = 0xFF, bool makers = false) {
    ParserEnd guest(false, caps, makers ? 0 : usbredirparser_fl_standard);
    return guest.take_output();
}

std::vector<uint8_t> lz4_block(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(LZ4_compressBound(int(data.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(out.data()), int(data.size()), int(out.size()));
    out.resize(size_t(n));
    return out;
}

// The standard server's 102 body: {1, u32 size} then the block.
std::vector<uint8_t> prefixed_lz4(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = {1};
    put32(out, uint32_t(data.size()));
    std::vector<uint8_t> block = lz4_block(data);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

struct FlowLog {
    std::mutex lock;
    int created = 0, destroyed = 0;
    uint64_t charged = 0;
};
FlowLog flow_log;
const UsbFlowControl kFlow = {[](uint32_t, uint32_t) {
                                  std::lock_guard<std::mutex> g(flow_log.lock);
                                  flow_log.created++;
                                  return true;
                              },
                              [](uint64_t bytes) {
                                  std::lock_guard<std::mutex> g(flow_log.lock);
                                  flow_log.charged += bytes;
                              },
                              [] {},
                              [] {
                                  std::lock_guard<std::mutex> g(flow_log.lock);
                                  flow_log.destroyed++;
                              }};

// The USB traces while a test looks at them. Never destroyed: a thread left in the library may trace while
// the process exits.
class Traces {
public:
    static Traces& start() {
        static Traces& traces = *new Traces;
        {
            std::lock_guard<std::mutex> g(traces.lock);
            traces.lines.clear();
        }
        usb_trace_set_sink(
            [](void* opaque, const char*, const char*, int level, const char* text) {
                auto* t = static_cast<Traces*>(opaque);
                std::lock_guard<std::mutex> g(t->lock);
                t->lines.emplace_back(level, text);
            },
            &traces);
        return traces;
    }
    static void stop() { usb_trace_set_sink(nullptr, nullptr); }
    bool has(const std::string& text) { return count(text) > 0; }
    // The lines holding the text (every line when it is empty) at the level or above.
    size_t count(const std::string& text, int level = USB_TRACE_D) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& line : lines) {
            n += line.first >= level && line.second.find(text) != std::string::npos;
        }
        return n;
    }

private:
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
};

class UsbRedirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ktw_usbreg_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        registry_dir = dir;
        setenv("KTW_REGISTRY_DIR", dir, 1);
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);
        // A migration's target waits as long as any server here (tests that shorten it shorten both): the
        // target's first words may take long on a loaded machine.
        UsbRedirChannel::set_target_silence_ms(UsbRedirChannel::SILENCE_MS);
        UsbLibrary::set_instance(&library);
        UsbRedirectorManager::instance().reset_for_tests();
        tray.reset();
        client.port = server.port();
        std::lock_guard<std::mutex> g(flow_log.lock);
        flow_log.created = flow_log.destroyed = 0;
        flow_log.charged = 0;
    }

    void TearDown() override {
        destroy_channels();
        UsbRedirChannel::set_silence_ms(UsbRedirChannel::SILENCE_MS);
        UsbRedirChannel::set_target_silence_ms(UsbRedirChannel::TARGET_SILENCE_MS);
        UsbRedirChannel::set_flow_control(nullptr);
        UsbLibrary::set_instance(nullptr);
        std::string rm = "rm -rf " + registry_dir;
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    void destroy_channels() {
        for (auto& c : channels) {
            EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return c->abort(); }));
        }
        channels.clear();
    }

    UsbRedirChannel* add_channel(uint8_t id) {
        channels.emplace_back(new UsbRedirChannel(client, id));
        return channels.back().get();
    }

    // Accepts the channel's connection (on the source, or the server given) and answers its link with the
    // given channel capability word.
    std::unique_ptr<Connection> accept(uint32_t caps, LinkRequest* request = nullptr, Server* on = nullptr) {
        std::unique_ptr<Connection> conn = (on ? *on : server).accept();
        if (!conn || !conn->accept_link(request, {kCommonCapMiniHeader}, {caps})) {
            return nullptr;
        }
        return conn;
    }

    // Plugs device 7 and has the tray map it (command 15) to the channel, which links with the given channel
    // capability word and gets the server's hello: the tray hears it redirected. `script` gets the device's.
    ::testing::AssertionResult redirect_device_7(uint32_t caps, std::unique_ptr<Connection>* conn,
                                                 std::shared_ptr<FakeUsbScript>* script = nullptr,
                                                 const std::vector<uint8_t>& hello = server_hello()) {
        std::shared_ptr<FakeUsbScript> plugged = library.plug(7);
        if (script) {
            *script = plugged;
        }
        tray.command(7, 15);
        *conn = accept(caps);
        if (!*conn) {
            return ::testing::AssertionFailure() << "the channel's link was not accepted";
        }
        (*conn)->send_message(SPICE_MSG_SPICEVMC_DATA, hello);
        const int report = tray.report(7);
        if (report != UsbRedirectorManager::REDIRECTED) {
            return ::testing::AssertionFailure() << "the tray heard " << report << ", not REDIRECTED";
        }
        return ::testing::AssertionSuccess();
    }

    // Device 7 redirected on channel 0 by a standard server with the given hello, and announced: the guest
    // has read the channel's output up to the device_connect.
    struct Announced {
        UsbRedirChannel* ch = nullptr;
        std::unique_ptr<Connection> conn;
        std::shared_ptr<FakeUsbScript> script;
        ParserEnd guest{false, 0xFF};
    };
    ::testing::AssertionResult announce_device_7(Announced& a,
                                                 const std::vector<uint8_t>& hello = server_hello()) {
        a.ch = add_channel(0);
        ::testing::AssertionResult redirected = redirect_device_7(0x1, &a.conn, &a.script, hello);
        if (!redirected) {
            return redirected;
        }
        if (!read_packet(*a.conn, a.guest, usb_redir_device_connect)) {
            return ::testing::AssertionFailure() << "the guest never read the device's announcement";
        }
        return ::testing::AssertionSuccess();
    }

    // The guest has the announced device read ahead on its bulk IN endpoint (0x82), in transfers of `chunk`
    // bytes, kStreamTransfers at a time.
    static constexpr int kStreamTransfers = 4;
    ::testing::AssertionResult start_bulk_stream(Announced& a, uint32_t chunk) {
        usb_redir_start_bulk_receiving_header start{0, chunk, 0x82, kStreamTransfers};
        a.guest.take_output();
        usbredirparser_queue(a.guest.parser, usb_redir_start_bulk_receiving, 3, &start, nullptr, 0);
        a.conn->send_message(SPICE_MSG_SPICEVMC_DATA, a.guest.take_output());
        if (!read_packet(*a.conn, a.guest, usb_redir_bulk_receiving_status)) {
            return ::testing::AssertionFailure() << "the bulk stream did not start";
        }
        return ::testing::AssertionSuccess();
    }

    // While the server takes nothing (a migration's move holds the channel's output), the device fills each
    // transfer of the stream as soon as it is asked, each with its own number, until it is asked for no more:
    // the channel's queue holds HELD_LIMIT bytes and the completions wait. `filled` gets the number of
    // transfers filled, far fewer than three times the bound's worth.
    ::testing::AssertionResult stream_to_the_bound(Announced& a, uint32_t chunk, int* filled) {
        const int most = int(3 * UsbRedirChannel::HELD_LIMIT / chunk);
        for (*filled = 0;;) {
            usb_transfer* transfer = nullptr;
            // Once the completions wait, what is submitted is all the device will be asked for.
            if (!channel_test::wait_until(kWait, [&] {
                    return (transfer = a.script->first_submitted(0x82)) != nullptr ||
                           a.ch->completions_waiting();
                })) {
                return ::testing::AssertionFailure() << "the device was neither asked nor held back";
            }
            if (!transfer) {
                return ::testing::AssertionSuccess();
            }
            if (*filled == most) {
                return ::testing::AssertionFailure() << "the device was asked for more all along";
            }
            a.script->complete(transfer, USB_TRANSFER_COMPLETED,
                               std::vector<uint8_t>(chunk, uint8_t(*filled)));
            ++*filled;
        }
    }

    // Reads the channel's usbredir bytes (101 raw, 102 bare LZ4) into a guest-side parser until a packet of
    // the type arrives; the SPICE types seen are kept.
    bool read_packet(Connection& conn, ParserEnd& guest, uint32_t type,
                     std::vector<uint16_t>* spice_types = nullptr) {
        for (;;) {
            for (const auto& p : guest.received) {
                if (p.type == type) {
                    return true;
                }
            }
            fake_spice::Message m;
            if (!conn.read_message(&m)) {
                return false;
            }
            if (spice_types) {
                spice_types->push_back(m.type);
            }
            if (m.type == SPICE_MSGC_SPICEVMC_DATA) {
                guest.feed(m.body);
            } else if (m.type == SPICE_MSGC_USBREDIR_COMPRESSED_DATA) {
                std::vector<uint8_t> out(1 << 20);
                int n = LZ4_decompress_safe(reinterpret_cast<const char*>(m.body.data()),
                                            reinterpret_cast<char*>(out.data()), int(m.body.size()),
                                            int(out.size()));
                if (n <= 0) {
                    return false;
                }
                out.resize(size_t(n));
                guest.feed(out);
            } else {
                continue;
            }
            guest.read_all();
        }
    }

    // The guest asks the redirected device for a bulk read of 512 bytes (endpoint 0x82, id 5); true once the
    // device has it under way.
    bool guest_reads(Connection& conn, ParserEnd& guest, FakeUsbScript& script) {
        usb_redir_bulk_packet_header in{0x82, 0, 512, 0, 0};
        guest.take_output();
        usbredirparser_queue(guest.parser, usb_redir_bulk_packet, 5, &in, nullptr, 0);
        conn.send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
        return channel_test::wait_until(kWait, [&] { return script.first_submitted(0x82) != nullptr; });
    }

    // A migration's move of the channel: a peer linked to the target (the connection the move gives the
    // channel), then the channel leaves the source and waits, its output held, until connect_migration_target
    // attaches it there. The target's end of the connection, or none when a step failed.
    std::unique_ptr<Connection> leave_for(Server& target, UsbRedirChannel* ch) {
        peer.reset(new RedChannelBase(SPICE_CHANNEL_USBREDIR, uint8_t(ch->channel_id()),
                                      ch->get_common_caps(), ch->get_caps()));
        RedPeer::ConnectionOptions options = client.get_connection_options(SPICE_CHANNEL_USBREDIR);
        options.unsecure_port = target.port();
        std::thread linker(
            [&] { peer->connect(options, client.connection_id, "127.0.0.1", "secret", client.vm_id); });
        std::unique_ptr<Connection> conn = target.accept();
        const bool linked = conn && conn->accept_link(nullptr, {kCommonCapMiniHeader}, {0x1});
        linker.join();
        if (!linked) {
            return nullptr;
        }
        client.on_migrate = [this](RedChannel& migrating) { migrating.swap(peer.get()); };
        const int migrations = client.migrations();
        if (!ch->disconnect_migration_src() ||
            !channel_test::wait_until(kWait, [&] { return client.migrations() > migrations; })) {
            return nullptr;
        }
        return conn;
    }

    std::string registry_dir;
    std::unique_ptr<RedChannelBase> peer;
    FakeLibrary library;
    Tray tray;
    Camera camera;
    Server server;
    TestClient client;
    std::vector<std::unique_ptr<UsbRedirChannel>> channels;
};

TEST(UsbRedirChannelUnit, ExpandsBothFormsAndRefusesBadBlocks) {
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i % 7);
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(UsbRedirChannel::expand_lz4(lz4_block(data).data(), lz4_block(data).size(), out));
    EXPECT_EQ(out, data);
    std::vector<uint8_t> prefixed = prefixed_lz4(data);
    ASSERT_TRUE(UsbRedirChannel::expand_lz4(prefixed.data(), prefixed.size(), out));
    EXPECT_EQ(out, data);

    std::vector<uint8_t> wrong_size = prefixed;
    wrong_size[1] ^= 1;  // the block expands to another size than announced
    std::vector<uint8_t> huge = prefixed;
    huge[4] = 0x7F;  // announces far more than the bound
    std::vector<uint8_t> truncated(prefixed.begin(), prefixed.end() - 4);
    std::vector<uint8_t> garbage = {0xF0, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> prefix_alone(prefixed.begin(), prefixed.begin() + 5);
    std::vector<uint8_t> offset_past_output = {0x14, 'A', 9, 0, 0x50, 'a', 'b', 'c', 'd', 'e'};
    std::vector<uint8_t> literals_past_end = {0x50, 'a', 'b'};
    for (const auto& bad :
         {wrong_size, huge, truncated, garbage, prefix_alone, offset_past_output, literals_past_end}) {
        EXPECT_FALSE(UsbRedirChannel::expand_lz4(bad.data(), bad.size(), out));
    }
    // A bare block cut short anywhere is refused, also where what is left still decodes (its first literals
    // alone: here the first 3 bytes give 2 of the packet's 16).
    std::vector<uint8_t> request = make_packet(usb_redir_get_configuration, 41, {}, {}, true);
    std::vector<uint8_t> block = lz4_block(request);
    ASSERT_TRUE(UsbRedirChannel::expand_lz4(block.data(), block.size(), out));
    EXPECT_EQ(out, request);
    ASSERT_GT(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                  reinterpret_cast<char*>(out.data()), 3, int(out.size())),
              0);
    for (size_t cut = 1; cut < block.size(); ++cut) {
        EXPECT_FALSE(UsbRedirChannel::expand_lz4(block.data(), cut, out)) << "cut at " << cut;
    }
}

TEST(UsbRedirChannelUnit, CameraAnnouncementNeedsSixteenBytes) {
    struct Case {
        std::vector<uint8_t> body;
        bool camera;
    } cases[] = {
        {[] {
             auto b = usbredir_header(102, 4, 9);
             put32(b, 2);
             return b;
         }(),
         true},
        {[] {
             auto b = usbredir_header(102, 4, 9);
             put32(b, 1);
             return b;
         }(),
         false},
        {usbredir_header(102, 4, 9), false},  // 12 bytes: nothing past the header is read
        {{102, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UsbRedirChannel::IsCameraByService(c.body.data(), c.body.size()), c.camera);
    }
}

// A standard server (capability bit 0 only) that sends its hello as a prefixed 102: the first map connects
// channel 0 lazily, the device is announced once the hello is read, no 103 is ever sent, data stays raw, and
// unmap detaches it.
TEST_F(UsbRedirTest, StandardServerMapAndUnmap) {
    SessionBlock::set_u32(SessionBlock::USB_COMPRESS, 1);
    SessionBlock::set_u32(SessionBlock::USB_LIMIT_ENABLE, 1);  // rate limit on
    UsbRedirChannel::set_flow_control(&kFlow);
    UsbRedirChannel* ch = add_channel(0);
    add_channel(1);
    auto script = library.plug(7);
    EXPECT_EQ(tray.command(7, 15), 1);
    LinkRequest link;
    auto conn = accept(0x1, &link);
    ASSERT_TRUE(conn);
    EXPECT_EQ(link.channel_id, 0);
    EXPECT_TRUE(link.channel_caps.size() >= 1 && (link.channel_caps[0] & (1u << 10)));

    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    ParserEnd guest(false, 0xFF);
    guest.take_output();
    std::vector<uint16_t> types;
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_connect, &types));
    // The server's larger packets come as prefixed LZ4 blocks: a bulk OUT of 2000 bytes reaches the device.
    usb_redir_bulk_packet_header out{0x02, 0, 2000, 0, 0};
    usbredirparser_queue(guest.parser, usb_redir_bulk_packet, 5, &out,
                         std::vector<uint8_t>(2000, 0x33).data(), 2000);
    conn->send_message(SPICE_MSG_USBREDIR_COMPRESSED_DATA, prefixed_lz4(guest.take_output()));
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return script->first_submitted(0x02) != nullptr; }));
    for (uint16_t t : types) {
        EXPECT_EQ(t, SPICE_MSGC_SPICEVMC_DATA);  // no 103, no compression toward this server
    }
    EXPECT_EQ(ch->m_state.load(), uint32_t(UsbRedirChannel::STATE_REDIRECTED));
    EXPECT_EQ(UsbRedirectorManager::instance().pool_limit(), 4);
    {
        std::lock_guard<std::mutex> g(flow_log.lock);
        EXPECT_EQ(flow_log.created, 1);
        EXPECT_GT(flow_log.charged, 0u);
    }

    EXPECT_EQ(tray.command(7, 16), 1);
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    EXPECT_TRUE(script->closed);
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_disconnect));
    EXPECT_EQ(tray.command(7, 16), 1);  // no longer redirected
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    EXPECT_EQ(tray.command(UsbRedirectorManager::INVALID_ID, 16), 1);
    EXPECT_EQ(tray.report(UsbRedirectorManager::INVALID_ID), UsbRedirectorManager::UNMAP_FAILED);
    EXPECT_EQ(tray.command(7, 99), 1);

    // Map again on the same channel.
    EXPECT_EQ(tray.command(7, 15), 1);
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);

    destroy_channels();
    EXPECT_EQ(tray.gone(), 1);
    EXPECT_EQ(library.exits.load(), 1);
    std::lock_guard<std::mutex> g(flow_log.lock);
    EXPECT_EQ(flow_log.destroyed, 1);
}

// The maker's server (bit 10 as well): 103 before the redirection, outgoing data as bare LZ4 blocks. A packet
// the parser rejects is skipped once, where it lies: the requests behind it in the same message and in the
// next are answered, raw and compressed alike.
TEST_F(UsbRedirTest, MakersServerCompressesAndSkipsARejectedPacketOnce) {
    SessionBlock::set_u32(SessionBlock::USB_COMPRESS, 1);
    SessionBlock::set_u32(SessionBlock::USB_LIMIT_ENABLE, 1);
    SessionBlock::set_u32(SessionBlock::USB_LIMIT_DOWN, 5000);
    add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x401, &conn));

    ParserEnd guest(false, 0xFF);
    std::vector<uint16_t> types;
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_connect, &types));
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], SPICE_MSGC_SPICEVMC_DATA);  // the opening packet, raw
    bool rate = false, compressed = false;
    for (uint16_t t : types) {
        rate |= t == SPICE_MSGC_USBREDIR_RATE_LIMIT;
        compressed |= t == SPICE_MSGC_USBREDIR_COMPRESSED_DATA;
    }
    EXPECT_TRUE(rate);
    EXPECT_TRUE(compressed);

    // An unknown type (28) with its 8 bytes, then a request, in one message; another request in the next;
    // the same once more inside an LZ4 block; a type-1000 packet with a payload, which no server may send.
    auto get_configuration = [](uint64_t id) {
        return make_packet(usb_redir_get_configuration, id, {}, {}, true);
    };
    std::vector<uint8_t> first = make_packet(28, 0, {}, std::vector<uint8_t>(8, 0xEE), true);
    std::vector<uint8_t> request = get_configuration(5);
    first.insert(first.end(), request.begin(), request.end());
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, first);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, get_configuration(6));
    std::vector<uint8_t> block = make_packet(28, 0, {}, std::vector<uint8_t>(8, 0xEE), true);
    request = get_configuration(7);
    block.insert(block.end(), request.begin(), request.end());
    conn->send_message(SPICE_MSG_USBREDIR_COMPRESSED_DATA, prefixed_lz4(block));
    std::vector<uint8_t> acc = make_packet(usb_redir_acc_packet, 0, {3, 1, 0, 0, 0}, {1}, true);
    request = get_configuration(8);
    acc.insert(acc.end(), request.begin(), request.end());
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, acc);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, get_configuration(9));
    std::vector<uint64_t> answered;
    while (answered.size() < 5) {
        guest.received.clear();
        ASSERT_TRUE(read_packet(*conn, guest, usb_redir_configuration_status)) << answered.size();
        for (const auto& p : guest.received) {
            if (p.type == usb_redir_configuration_status) {
                answered.push_back(p.id);
            }
        }
    }
    EXPECT_EQ(answered, (std::vector<uint64_t>{5, 6, 7, 8, 9}));
}

// A stream the channel can no longer read (a rejected header announcing nearly 4 GiB, or random bytes): the
// channel ends with its error, the device goes back to the client (the tray hears 5) and is closed.
TEST_F(UsbRedirTest, BrokenStreamEndsTheChannelAndGivesTheDeviceBack) {
    std::vector<uint8_t> random(4096);
    uint32_t seed = 12345;
    for (uint8_t& b : random) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    const std::vector<uint8_t> cases[] = {
        make_packet(28, 0, {}, {}, true, 0xFFFFFFF0u),
        random,
    };
    for (const auto& broken : cases) {
        destroy_channels();
        UsbRedirectorManager::instance().reset_for_tests();
        tray.reset();
        add_channel(0);
        std::unique_ptr<Connection> conn;
        std::shared_ptr<FakeUsbScript> script;
        ASSERT_TRUE(redirect_device_7(0x1, &conn, &script));
        ParserEnd guest(false, 0xFF);
        ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_connect));
        int disconnects = client.disconnects();
        conn->send_message(SPICE_MSG_SPICEVMC_DATA, broken);
        EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
        EXPECT_TRUE(conn->wait_closed());
        EXPECT_TRUE(client.wait_disconnects(disconnects + 1));
        std::lock_guard<std::recursive_mutex> g(script->lock);
        EXPECT_TRUE(script->closed);
    }
}

// The capability word of the channel's hello: the acceleration (bits 29, 30 and the version) only toward the
// maker's server, told by LZ4 data at the link or by the acceleration offered in its hello, which comes
// first; with it the one mode bit (26, 27 or 28) the USB word of the session's component settings (block
// byte 852) chooses. The clipboard's word before it (848) holds a choice of its own that is never taken.
TEST_F(UsbRedirTest, HelloAnnouncesTheAccelerationAndTheSessionsModeToTheMakersServer) {
    const uint32_t acc = (1u << 29) | (1u << 30);
    struct Case {
        uint32_t link_caps;
        uint32_t
            server_caps;     // of the server's hello; with bit 30 the maker's, with its acceleration version
        uint32_t component;  // the USB word of the session's component settings
        uint32_t announced;  // above the common 0xFF
    } cases[] = {
        {0x1, 0xFF, 0x15, 0},  // a standard server: nothing, whatever the settings
        {0x1, 0xFF | (1u << 30), 0x05, acc | (1u << 27)},  // the maker's, by its hello alone
        {0x401, 0xFF, 0x1D, acc | (1u << 26)},             // the maker's, by LZ4 data at the link
        {0x401, 0xFF, 0x0D, acc | (1u << 28)},
        {0x401, 0xFF, 0x1C, acc},  // without bit 0 no mode is chosen
        {0x401, 0xFF, 0x11, acc},  // nor without bit 2
        {0x401, 0xFF, 0x00, acc},  // nor by the clipboard's word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        destroy_channels();
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 4, 0x15);  // would choose 26
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 8, c.component);
        UsbRedirChannel* ch = add_channel(3);
        ch->start();
        ch->connect();
        auto conn = accept(c.link_caps);
        ASSERT_TRUE(conn);
        conn->send_message(SPICE_MSG_SPICEVMC_DATA,
                           server_hello(c.server_caps, (c.server_caps & (1u << 30)) != 0));
        ParserEnd guest(false, 0xFF);
        while (guest.hellos == 0) {
            fake_spice::Message m;
            ASSERT_TRUE(conn->read_message(&m));
            if (m.type == SPICE_MSGC_SPICEVMC_DATA) {
                guest.feed(m.body);
                guest.read_all();
            }
        }
        EXPECT_EQ(guest.parser->peer_caps, 0xFFu | c.announced);
        EXPECT_EQ(guest.parser->peer_acc_version[1], (c.announced & acc) ? 1 : 0);
    }
}

// A device that is there but cannot be opened (permissions): the map fails with the library's reason in the
// trace, and the channel stays free for the next device.
TEST_F(UsbRedirTest, DeviceThatCannotBeOpenedFailsWithTheReason) {
    struct Traces {
        std::mutex lock;
        std::vector<std::string> lines;
    } traces;
    usb_trace_set_sink(
        [](void* opaque, const char*, const char* function, int level, const char* text) {
            auto* t = static_cast<Traces*>(opaque);
            std::lock_guard<std::mutex> g(t->lock);
            t->lines.push_back(std::string(function) + (level == USB_TRACE_E ? " E " : " ") + text);
        },
        &traces);
    UsbRedirChannel* ch = add_channel(0);
    library.plug(7);
    library.plug(8);
    library.locked.insert(7);
    tray.command(7, 15);
    auto conn = accept(0x1);
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::MAP_FAILED);
    usb_trace_set_sink(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(traces.lock);
        bool reason = false;
        for (const std::string& line : traces.lines) {
            reason |= line == "UsbRedirChannel::Redirect E libusb open 1234:abcd failed! err -3";
            EXPECT_EQ(line.find("dev handle cannot be NULL"), std::string::npos);
        }
        EXPECT_TRUE(reason);
    }
    EXPECT_EQ(ch->m_state.load(), uint32_t(UsbRedirChannel::STATE_IDLE));
    EXPECT_EQ(UsbRedirectorManager::instance().GetDeviceChannel(7), nullptr);
    tray.command(8, 15);
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::REDIRECTED);
}

// The channel's own disconnection detaches the device on its worker, which runs the cancelled transfers'
// completions while it waits: the device is closed with nothing in flight.
TEST_F(UsbRedirTest, DisconnectDetachesOnTheWorkerWithoutWaitingOutTheBound) {
    Announced a;
    ASSERT_TRUE(announce_device_7(a));
    ASSERT_TRUE(guest_reads(*a.conn, a.guest, *a.script));
    a.conn->close();
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    std::lock_guard<std::recursive_mutex> g(a.script->lock);
    EXPECT_TRUE(a.script->closed);
    EXPECT_EQ(a.script->in_flight_at_close, 0u);
}

// A migration whose target made its usb-redir anew (QEMU's, when the device's state reached it before the
// session did): the target's hello is waiting as the channel attaches there. What the device answered while
// the channel moved belonged to the old stream and never goes; the target gets our hello first and the
// device announced as a new one, and its own requests are served.
TEST_F(UsbRedirTest, TargetThatStartsTheStreamAnewGetsTheDeviceAgainAndNothingOfTheOldStream) {
    Announced a;
    ASSERT_TRUE(announce_device_7(a));
    UsbRedirChannel* ch = a.ch;
    FakeUsbScript* script = a.script.get();
    ASSERT_TRUE(guest_reads(*a.conn, a.guest, *script));

    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    // The device answers the old server's request while the channel is between the two.
    Traces& traces = Traces::start();
    script->complete(script->first_submitted(0x82), USB_TRANSFER_COMPLETED, {1, 2, 3});
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return traces.has("before the move withheld"); }));
    Traces::stop();
    ParserEnd fresh(false, 0xFF);
    const std::vector<uint8_t> hello = fresh.take_output();
    at_target->send_message(SPICE_MSG_SPICEVMC_DATA, hello);
    // It is there as the channel attaches.
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] {
        u_long waiting = 0;
        return ioctlsocket(ch->get_socket(), FIONREAD, &waiting) == 0 && waiting >= hello.size() + 6;
    }));
    ch->connect_migration_target();

    ASSERT_TRUE(read_packet(*at_target, fresh, usb_redir_device_connect));
    EXPECT_EQ(fresh.hellos, 1);
    EXPECT_EQ(fresh.received_types(),
              (std::vector<uint32_t>{usb_redir_interface_info, usb_redir_ep_info, usb_redir_device_connect}));
    fresh.received.clear();
    usb_redir_bulk_packet_header in{0x82, 0, 512, 0, 0};
    usbredirparser_queue(fresh.parser, usb_redir_bulk_packet, 6, &in, nullptr, 0);
    at_target->send_message(SPICE_MSG_SPICEVMC_DATA, fresh.take_output());
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return script->first_submitted(0x82) != nullptr; }));
    script->complete(script->first_submitted(0x82), USB_TRANSFER_COMPLETED, {4, 5});
    ASSERT_TRUE(read_packet(*at_target, fresh, usb_redir_bulk_packet));
    ASSERT_EQ(fresh.received.size(), 1u);
    EXPECT_EQ(fresh.received[0].id, 6u);
    EXPECT_EQ(fresh.received[0].data, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(tray.pending(), 0);  // the device stayed mapped all along
}

// A target whose side of the stream came with the machine speaks in the old stream (here the guest's cancels
// of the two reads it had under way as it moved). Neither read's answer reaches it: the one answered before
// the move went to the source, the one the device answered after the move belongs to the source's machine
// (the target's may have queued it again otherwise). Each is answered as cancelled when the target cancels
// it, once. A request sent anew under such an id is a new one: its cancel after its answer gets nothing more.
TEST_F(UsbRedirTest, TargetThatSpeaksInTheOldStreamGetsTheAnswersOfTheMoveOnlyAsCancelled) {
    UsbRedirChannel* ch = add_channel(0);
    std::unique_ptr<Connection> conn;
    std::shared_ptr<FakeUsbScript> script;
    ASSERT_TRUE(redirect_device_7(0x1, &conn, &script));
    ParserEnd guest(false, 0xFF);
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_connect));
    auto read = [&](Connection& to, uint64_t id) {
        usb_redir_bulk_packet_header in{0x82, 0, 512, 0, 0};
        guest.take_output();
        usbredirparser_queue(guest.parser, usb_redir_bulk_packet, id, &in, nullptr, 0);
        to.send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
        usb_transfer* transfer = nullptr;
        EXPECT_TRUE(channel_test::wait_until(
            kWait, [&] { return (transfer = script->first_submitted(0x82)) != nullptr; }));
        return transfer;
    };
    auto send = [&](Connection& to, uint32_t type, uint64_t id) {
        guest.take_output();
        usbredirparser_queue(guest.parser, type, id, nullptr, nullptr, 0);
        to.send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
    };
    usb_transfer* five = read(*conn, 5);
    ASSERT_TRUE(five);
    script->complete(five, USB_TRANSFER_COMPLETED, {5});
    guest.received.clear();
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_bulk_packet));  // to the source, which stopped
    usb_transfer* six = read(*conn, 6);
    ASSERT_TRUE(six);

    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    Traces& traces = Traces::start();
    script->complete(six, USB_TRANSFER_COMPLETED, {6});
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return traces.has("before the move withheld"); }));
    Traces::stop();
    ch->connect_migration_target();
    EXPECT_TRUE(at_target->stays_silent(200));

    guest.take_output();
    usbredirparser_queue(guest.parser, usb_redir_cancel_data_packet, 5, nullptr, nullptr, 0);
    usbredirparser_queue(guest.parser, usb_redir_cancel_data_packet, 6, nullptr, nullptr, 0);
    at_target->send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
    usb_transfer* again = read(*at_target, 5);
    ASSERT_TRUE(again);
    script->complete(again, USB_TRANSFER_COMPLETED, {55});
    send(*at_target, usb_redir_cancel_data_packet, 5);
    send(*at_target, usb_redir_get_configuration, 9);
    guest.received.clear();
    ASSERT_TRUE(read_packet(*at_target, guest, usb_redir_configuration_status));
    struct Seen {
        uint64_t id;
        uint8_t status;
        std::vector<uint8_t> data;
        bool operator==(const Seen& o) const { return id == o.id && status == o.status && data == o.data; }
    };
    std::vector<Seen> answers;
    for (const auto& p : guest.received) {
        if (p.type == usb_redir_bulk_packet) {
            answers.push_back({p.id, p.header[1], p.data});
        }
    }
    const std::vector<Seen> expected = {
        {5, usb_redir_cancelled, {}}, {6, usb_redir_cancelled, {}}, {5, usb_redir_success, {55}}};
    EXPECT_TRUE(answers == expected) << answers.size() << " answers";
    EXPECT_EQ(guest.received.back().id, 9u);
    EXPECT_EQ(ch->silent_links(), 0);
}

// A migration's target that says nothing once the channel is attached there (QEMU's usb-redir, made anew
// before its machine ran, never sends its hello): nothing of the old stream goes to it, and after the silence
// the channel links again, the session going on. The new link carries nothing of ours: a target whose
// machine does not run yet passes what every link sent to its usb-redir as one stream once it runs, where a
// second hello would break it. A target still silent (its machine paused, or its usb-redir made anew while
// it loaded, which never speaks on that link) gets further links, none carrying anything of ours either; the
// server's hello on the last one starts the stream anew, ours next, the device announced as a new one.
// Unmapped and mapped again meanwhile (the answer to its disconnection never came either), the device comes
// back the same way.
struct SilentTargetCase {
    const char* name;
    bool remap;
};

std::ostream& operator<<(std::ostream& out, const SilentTargetCase& c) {
    return out << c.name;
}

class UsbRedirSilentTargetTest : public UsbRedirTest,
                                 public ::testing::WithParamInterface<SilentTargetCase> {};

TEST_P(UsbRedirSilentTargetTest, GetsTheStreamAnewOnANewLink) {
    UsbRedirChannel::set_silence_ms(300);
    UsbRedirChannel* ch = add_channel(0);
    std::unique_ptr<Connection> conn;
    std::shared_ptr<FakeUsbScript> script;
    ASSERT_TRUE(redirect_device_7(0x1, &conn, &script));
    ParserEnd guest(false, 0xFF);
    ASSERT_TRUE(read_packet(*conn, guest, usb_redir_device_connect));
    ASSERT_TRUE(guest_reads(*conn, guest, *script));

    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    client.port = target.port();  // the client's server is the target from the move on
    Traces& traces = Traces::start();
    script->complete(script->first_submitted(0x82), USB_TRANSFER_COMPLETED, {1, 2, 3});
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return traces.has("before the move withheld"); }));
    Traces::stop();
    ch->connect_migration_target();
    if (GetParam().remap) {
        tray.command(7, 16);
        EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
        tray.command(7, 15);
        EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    }

    // Each link is read to its end (the channel leaves it for the next one): nothing of ours came on it.
    const auto nothing_of_ours = [](Connection& link) {
        fake_spice::Message m;
        while (link.read_message(&m)) {
            if (m.type == SPICE_MSGC_SPICEVMC_DATA || m.type == SPICE_MSGC_USBREDIR_COMPRESSED_DATA) {
                return false;
            }
        }
        return true;
    };
    std::unique_ptr<Connection> relinked = accept(0x1, nullptr, &target);
    ASSERT_TRUE(relinked);
    EXPECT_TRUE(nothing_of_ours(*at_target)) << "usbredir bytes went to the silent target";
    for (int link = 0; link < 2; link++) {
        if (link == 1) {
            UsbRedirChannel::set_silence_ms(
                UsbRedirChannel::SILENCE_MS);  // the last link waits for the hello
        }
        std::unique_ptr<Connection> next = accept(0x1, nullptr, &target);
        ASSERT_TRUE(next) << "not linked again for a target still silent";
        EXPECT_TRUE(nothing_of_ours(*relinked)) << "usbredir bytes went on link " << link;
        relinked = std::move(next);
    }
    EXPECT_GE(ch->quiet_links(), 3);
    ParserEnd fresh(false, 0xFF);
    relinked->send_message(SPICE_MSG_SPICEVMC_DATA, fresh.take_output());
    ASSERT_TRUE(read_packet(*relinked, fresh, usb_redir_device_connect));
    EXPECT_EQ(fresh.hellos, 1);
    EXPECT_EQ(fresh.received_types(),
              (std::vector<uint32_t>{usb_redir_interface_info, usb_redir_ep_info, usb_redir_device_connect}));
    EXPECT_EQ(ch->quiet_links(), 0);  // the new server spoke
    EXPECT_EQ(tray.pending(), 0);
    EXPECT_TRUE(ch->get_state() == RedChannel::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(UsbRedirTest, UsbRedirSilentTargetTest,
                         ::testing::Values(SilentTargetCase{"DeviceKept", false},
                                           SilentTargetCase{"UnmappedAndMappedAgain", true}),
                         [](const ::testing::TestParamInfo<SilentTargetCase>& info) {
                             return std::string(info.param.name);
                         });

// A target that stays silent (a machine kept paused for a day) is linked again every few seconds for as
// long: what those links log goes at its level for the first one and then at a pace (RELINK_LOG_PERIOD_MS),
// the rest at the debug level (the channel's own line, the new stream's trace, the connection's lines up to
// the link). Errors and the lines of the link made once the server has spoken keep their levels; the server's
// first word says how many links it took.
TEST_F(UsbRedirTest, LinksForATargetThatStaysSilentAreLoggedAtAPace) {
    UsbRedirChannel::set_silence_ms(60);
    UsbRedirChannel::set_target_silence_ms(20);
    const std::string log_path = registry_dir + "/ktwlog.log";
    FILE* log_file = fopen(log_path.c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    log_set_file(log_file);
    log_set_threshold(LOG_LEVEL_DEBUG);
    struct LogBack {
        ~LogBack() {
            log_close();
            log_set_threshold(LOG_LEVEL_INFO);
        }
    } log_back;
    // The lines written since `from` at the level given that hold the text.
    const auto lines = [&](size_t from, const char* level, const std::string& text) {
        std::ifstream in(log_path);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t n = 0;
        std::string line;
        std::istringstream rest(all.substr(std::min(from, all.size())));
        while (std::getline(rest, line)) {
            n += line.find(std::string("[") + level) != std::string::npos &&
                 line.find(text) != std::string::npos;
        }
        return n;
    };
    const auto log_size = [&] {
        std::ifstream in(log_path, std::ios::ate);
        return size_t(in.tellg());
    };

    UsbRedirChannel* ch = add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn));
    Server target;
    std::unique_ptr<Connection> link = leave_for(target, ch);
    ASSERT_TRUE(link);
    client.port = target.port();
    Traces& traces = Traces::start();
    const size_t moved = log_size();
    ch->connect_migration_target();
    link = accept(0x1, nullptr, &target);
    ASSERT_TRUE(link);
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return lines(moved, "INFO", "Usb Compress") == 1; }));
    const size_t first = log_size();
    const int kLinks = 24;
    for (int n = 1; n < kLinks; n++) {
        std::unique_ptr<Connection> next = accept(0x1, nullptr, &target);
        ASSERT_TRUE(next) << "link " << n;
        link = std::move(next);
    }
    UsbRedirChannel::set_silence_ms(UsbRedirChannel::SILENCE_MS);  // the last link waits for the hello
    ASSERT_TRUE(channel_test::wait_until(
        kWait, [&] { return lines(first, "DEBUG", "Usb Compress") >= size_t(kLinks - 1); }));
    EXPECT_EQ(lines(moved, "INFO", "linked again (1 times since it last spoke)"), 1u);
    EXPECT_EQ(lines(moved, "INFO", "links again"), 1u);
    // After the first link, nothing of the links goes at the information or warning level.
    EXPECT_EQ(lines(first, "INFO", "") + lines(first, "WARN", ""), 0u);
    EXPECT_GE(lines(first, "DEBUG", "linked again ("), size_t(kLinks - 1));
    EXPECT_GE(lines(first, "DEBUG", "links again"), size_t(kLinks - 1));
    EXPECT_EQ(traces.count("starts anew on a new link", USB_TRACE_I), 1u);
    EXPECT_GE(traces.count("starts anew on a new link"), size_t(kLinks));
    Traces::stop();

    ParserEnd fresh(false, 0xFF);
    link->send_message(SPICE_MSG_SPICEVMC_DATA, fresh.take_output());
    ASSERT_TRUE(read_packet(*link, fresh, usb_redir_device_connect));
    EXPECT_EQ(lines(moved, "INFO", "its server spoke after "), 1u);
    // The next silence's first link logs at its level again.
    UsbRedirChannel::set_silence_ms(60);
    tray.command(7, 16);
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    const size_t spoke = log_size();
    std::unique_ptr<Connection> next = accept(0x1, nullptr, &target);
    ASSERT_TRUE(next);
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return lines(spoke, "INFO", "Usb Compress") == 1u; }));
}

// A server that says nothing after the link (QEMU's usb-redir made while its machine still loads a
// migration never sends its hello): the channel links again until the server speaks, and the device waiting
// for it is redirected then. Where it never speaks, the redirection fails after MAX_SILENT_LINKS links and
// the tray hears it.
TEST_F(UsbRedirTest, SilentServerIsLinkedAgainUntilItSpeaksOrTheBound) {
    UsbRedirChannel::set_silence_ms(1000);
    add_channel(0);
    UsbRedirChannel* second = add_channel(1);
    library.plug(7);
    tray.command(7, 15);
    std::unique_ptr<Connection> silent = accept(0x1);
    ASSERT_TRUE(silent);
    // The next link gets the server's hello (once more on a later link, should the test be so slow that the
    // channel left that one first).
    std::unique_ptr<Connection> conn;
    int report = -1;
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] {
        conn = accept(0x1);
        if (conn) {
            conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
            report = tray.report(7, 2000);
        }
        return report != -1;
    }));
    EXPECT_EQ(report, UsbRedirectorManager::REDIRECTED);
    ParserEnd guest(false, 0xFF);
    EXPECT_TRUE(read_packet(*conn, guest, usb_redir_device_connect));

    UsbRedirChannel::set_silence_ms(100);
    library.plug(8, USB_SPEED_HIGH, 0x1d6b, 2);
    tray.command(8, 15);
    std::vector<std::unique_ptr<Connection>> links;
    for (int n = 0; n <= UsbRedirChannel::MAX_SILENT_LINKS; ++n) {
        links.push_back(accept(0x1));
        ASSERT_TRUE(links.back()) << n;
    }
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::MAP_FAILED);
    EXPECT_EQ(second->silent_links(), UsbRedirChannel::MAX_SILENT_LINKS + 1);
    EXPECT_FALSE(server.accept(300)) << "linked again past the bound";
}

// A new link whose server goes on with a stream of another link (QEMU's usb-redir made while its machine
// loaded a migration, which then took the source's stream): its first packet is no hello, nothing of it can
// be read here, and the channel links again; the next link's hello gets the device redirected.
TEST_F(UsbRedirTest, LinkWhoseFirstPacketIsNoHelloIsLinkedAgain) {
    add_channel(0);
    library.plug(7);
    tray.command(7, 15);
    std::unique_ptr<Connection> old_stream = accept(0x1);
    ASSERT_TRUE(old_stream);
    old_stream->send_message(SPICE_MSG_SPICEVMC_DATA, make_packet(usb_redir_reset, 0, {}, {}, true));
    std::unique_ptr<Connection> conn = accept(0x1);
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    ParserEnd guest(false, 0xFF);
    EXPECT_TRUE(read_packet(*conn, guest, usb_redir_device_connect));
    EXPECT_EQ(client.disconnects(), 0);  // the channel never ended
}

// The opening packet, a usbredir header {101, 0, 0} in a message of its own, is the first message the maker's
// server gets after the link. A standard one (QEMU's usb-redir reads it as a packet it cannot take) gets
// nothing before our hello, which follows its own.
struct OpeningCase {
    const char* name;
    uint32_t caps;
    bool opening;
};

std::ostream& operator<<(std::ostream& out, const OpeningCase& c) {
    return out << c.name;
}

class UsbRedirOpeningTest : public UsbRedirTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(UsbRedirOpeningTest, GoesToTheMakersServerOnly) {
    add_channel(0);
    library.plug(7);
    tray.command(7, 15);
    std::unique_ptr<Connection> conn = accept(GetParam().caps);
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    fake_spice::Message first;
    ASSERT_TRUE(conn->read_message(&first));
    EXPECT_EQ(first.type, SPICE_MSGC_SPICEVMC_DATA);
    ASSERT_GE(first.body.size(), 12u);
    if (GetParam().opening) {
        EXPECT_EQ(first.body, usbredir_header(101, 0, 0));
    } else {
        EXPECT_EQ(fake_spice::get32(first.body.data()), uint32_t(usb_redir_hello));
    }
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
}

INSTANTIATE_TEST_SUITE_P(UsbRedirTest, UsbRedirOpeningTest,
                         ::testing::Values(OpeningCase{"MakersServer", 0x401, true},
                                           OpeningCase{"StandardServer", 0x1, false}),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) {
                             return std::string(info.param.name);
                         });

// Moved from the maker's server (told by the acceleration its hello offered) to a standard target that
// stays silent, the channel links again there: that link's server has announced nothing of the maker's, and
// gets our hello first once it has sent its own, no opening packet.
TEST_F(UsbRedirTest, OpeningPacketFollowsTheServerOfEachLink) {
    UsbRedirChannel::set_silence_ms(300);
    // The acceleration the maker's hello offers is off here: its start would take the test device for a disk.
    const std::string config = registry_dir + "/usbacc.conf";
    std::ofstream(config)
        << "[usbacc]\nenable_acc=0\nfat32_limit_size=10240\nenable_compress=0\ncompress_type=1\n";
    usbacc_set_config_path(config.c_str());
    struct Reset {
        ~Reset() { usbacc_set_config_path(nullptr); }
    } reset;
    UsbRedirChannel* ch = add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn, nullptr, server_hello(0xFF | (1u << 30), true)));
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return ch->hello_from_maker(); }));
    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    client.port = target.port();
    ch->connect_migration_target();
    std::unique_ptr<Connection> relinked = accept(0x1, nullptr, &target);
    ASSERT_TRUE(relinked);
    relinked->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    fake_spice::Message first;
    ASSERT_TRUE(relinked->read_message(&first));
    EXPECT_EQ(first.type, SPICE_MSGC_SPICEVMC_DATA);
    ASSERT_GE(first.body.size(), 12u);
    EXPECT_EQ(fake_spice::get32(first.body.data()), uint32_t(usb_redir_hello));
    EXPECT_FALSE(ch->hello_from_maker());
}

// What the device sends while the channel moves waits for the target, within a bound: a bulk stream that
// goes on and on fills the channel's queue up to HELD_LIMIT, then its transfers wait (the device is asked
// for no more) instead of the queue growing for the whole move. At the target (whose usb-redir came with the
// machine, so the stream goes on) the held data goes out in order, none lost, once the target has spoken and
// before the answer to what it said, and the stream resumes.
TEST_F(UsbRedirTest, DeviceDataHeldForTheMoveIsBoundedAndGoesOnAtTheTarget) {
    Announced a;
    ASSERT_TRUE(announce_device_7(a));
    UsbRedirChannel* ch = a.ch;
    FakeUsbScript* script = a.script.get();
    ParserEnd& guest = a.guest;
    const uint32_t kChunk = 64 * 1024;
    ASSERT_TRUE(start_bulk_stream(a, kChunk));

    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    int filled = 0;
    ASSERT_TRUE(stream_to_the_bound(a, kChunk, &filled));
    EXPECT_LE(ch->held_bytes(), UsbRedirChannel::HELD_LIMIT + 8 * (kChunk + 1024));
    EXPECT_GE(ch->held_bytes(), UsbRedirChannel::HELD_LIMIT);

    ch->connect_migration_target();
    // The held data waits for the target's first word; the answer to that word comes after it.
    EXPECT_TRUE(at_target->stays_silent(200));
    guest.take_output();
    usbredirparser_queue(guest.parser, usb_redir_get_configuration, 77, nullptr, nullptr, 0);
    at_target->send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
    int received = 0;
    int answered_after = -1;  // the held packets received before the answer
    bool in_order = true;
    auto take = [&](int until) {
        while (received < until) {
            guest.received.clear();
            if (!read_packet(*at_target, guest, usb_redir_buffered_bulk_packet)) {
                return false;
            }
            for (const auto& p : guest.received) {
                if (p.type == usb_redir_buffered_bulk_packet) {
                    in_order &= p.data.size() == kChunk && p.data[0] == uint8_t(received);
                    received++;
                } else if (p.type == usb_redir_configuration_status) {
                    answered_after = received;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(take(filled));
    if (answered_after < 0) {
        guest.received.clear();
        ASSERT_TRUE(read_packet(*at_target, guest, usb_redir_configuration_status));
        answered_after = filled;
    }
    // Everything held when the target spoke went first; the completions that waited for room (at most the
    // stream's 4 transfers) were posted only after the answer.
    EXPECT_GE(answered_after, filled - 4);
    // The device is asked again.
    for (int more = 0; more < 8; ++more) {
        usb_transfer* transfer = nullptr;
        ASSERT_TRUE(channel_test::wait_until(
            kWait, [&] { return (transfer = script->first_submitted(0x82)) != nullptr; }));
        script->complete(transfer, USB_TRANSFER_COMPLETED,
                         std::vector<uint8_t>(kChunk, uint8_t(filled + more)));
        ASSERT_TRUE(take(filled + more + 1));
    }
    EXPECT_TRUE(in_order);
}

// The camera library sends on a thread of its own, which holds no lock of the channel's: while the channel
// moves, that sender waits for room beyond the bound, and what it sent goes out at the target in order.
TEST_F(UsbRedirTest, CameraLibrarySenderWaitsForRoomWhileTheChannelMoves) {
    UsbRedirChannel* ch = add_channel(3);
    ch->start();
    ch->connect();
    std::unique_ptr<Connection> conn = accept(0x1);
    ASSERT_TRUE(conn);
    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, ch);
    ASSERT_TRUE(at_target);
    const size_t kSize = 1 << 20;
    const int kMessages = int(3 * UsbRedirChannel::HELD_LIMIT / kSize);
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            camera.send(ch, std::vector<uint8_t>(kSize, uint8_t(i)));
            sent++;
        }
    });
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return ch->senders_waiting(); }));
    EXPECT_LT(sent.load(), kMessages);
    EXPECT_LE(ch->held_bytes(), UsbRedirChannel::HELD_LIMIT + kSize + RedChannel::OUTGOING_MESSAGE_COST);

    ch->connect_migration_target();
    int received = 0;
    bool in_order = true;
    while (received < kMessages) {
        fake_spice::Message m;
        if (!at_target->read_message(&m)) {
            break;
        }
        if (m.type == SPICE_MSGC_SPICEVMC_DATA && m.body.size() == kSize) {
            in_order &= m.body[0] == uint8_t(received) && m.body[kSize - 1] == uint8_t(received);
            received++;
        }
    }
    sender.join();
    EXPECT_EQ(received, kMessages);
    EXPECT_TRUE(in_order);
}

// A migration's target whose side of the stream came with the machine says its first word in it: the cancel
// of a request the host does not know, which it answers with nothing. What the channel held for the target
// goes from then on.
void target_speaks_in_the_old_stream(Connection& at_target, ParserEnd& guest) {
    guest.take_output();
    usbredirparser_queue(guest.parser, usb_redir_cancel_data_packet, 999, nullptr, nullptr, 0);
    at_target.send_message(SPICE_MSG_SPICEVMC_DATA, guest.take_output());
}

// Aborts the test's channels, then joins a thread that may be held by one of them (a tray command that waits
// on the channel ends with it).
struct EndChannelsThenJoin {
    std::function<void()> end_channels;
    std::thread& thread;
    ~EndChannelsThenJoin() {
        end_channels();
        thread.join();
    }
};

// A device mapped while its channel's queue is at its bound (a migration's move holds it). The attach, on the
// tray's thread, holds the device's lock and the usbredir parser's, which the channel's worker needs as soon
// as it attaches at the target: it never waits for room under them. The tray hears the device redirected
// while the move still holds the queue; the announcement waits behind the bound, and at the target it goes
// out after what was held, in order.
TEST_F(UsbRedirTest, DeviceMappedWhileTheQueueIsAtItsBoundIsAnnouncedAtTheTarget) {
    Announced a;
    // The server awaits no acknowledgement of a device's disconnection (its word lacks the capability): the
    // next device is announced at once.
    const uint32_t caps = 0xFF & ~(1u << usb_redir_cap_device_disconnect_ack);
    ASSERT_TRUE(announce_device_7(
        a, make_packet(usb_redir_hello, 0, std::vector<uint8_t>(64, 0), {uint8_t(caps), 0, 0, 0}, false)));
    tray.command(7, 16);
    ASSERT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    ASSERT_TRUE(read_packet(*a.conn, a.guest, usb_redir_device_disconnect));
    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, a.ch);
    ASSERT_TRUE(at_target);
    // The channel holds as much as its bound takes.
    const size_t kSize = 1 << 20;
    int held = 0;
    while (a.ch->held_bytes() < UsbRedirChannel::HELD_LIMIT) {
        a.ch->send_message(std::vector<uint8_t>(kSize, uint8_t(held)).data(), kSize);
        held++;
    }
    const size_t before = a.ch->held_bytes();

    library.plug(8);
    std::thread mapping([this] { tray.command(8, 15); });
    EndChannelsThenJoin end_then_join{[this] { destroy_channels(); }, mapping};
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::REDIRECTED) << "the attach waits for room";
    EXPECT_EQ(a.ch->held_bytes(), before) << "the announcement went past the bound";

    a.ch->connect_migration_target();
    target_speaks_in_the_old_stream(*at_target, a.guest);
    int received = 0;
    bool in_order = true;
    a.guest.received.clear();
    while (a.guest.received.empty() || a.guest.received.back().type != usb_redir_device_connect) {
        fake_spice::Message m;
        ASSERT_TRUE(at_target->read_message(&m)) << "the target got " << received << " of " << held;
        if (m.type != SPICE_MSGC_SPICEVMC_DATA) {
            continue;
        }
        if (m.body.size() == kSize) {
            in_order &= m.body[0] == uint8_t(received) && a.guest.received.empty();
            received++;
        } else {
            a.guest.feed(m.body);
            ASSERT_EQ(a.guest.read_all(), 0);
        }
    }
    EXPECT_EQ(received, held);
    EXPECT_TRUE(in_order);
    std::vector<uint32_t> types;
    for (const auto& p : a.guest.received) {
        types.push_back(p.type);
    }
    EXPECT_EQ(types,
              (std::vector<uint32_t>{usb_redir_interface_info, usb_redir_ep_info, usb_redir_device_connect}));
}

// An unmap while the channel's queue is at its bound (a stream held for a migration's move). The bound holds
// the device's completions back, but those of a detach answer nothing (their transfers are cancelled, what
// they read goes with the device): they run, so the device closes with nothing in flight and the tray hears
// it unmapped while the move still holds the queue. The device's disconnection waits behind the bound; at the
// target what the queue held goes out first, whole and in order, then the disconnection. The target takes
// the stream slower than the channel waits for its answer to the disconnection (here it reads nothing until
// that wait has run out): it is not silent before it has had the stream, and the channel goes on with it.
TEST_F(UsbRedirTest, UnmapWhileTheQueueIsAtItsBoundEndsTheTransfersAndWaitsForNoRoom) {
    Announced a;
    ASSERT_TRUE(announce_device_7(a));
    const uint32_t kChunk = 64 * 1024;
    ASSERT_TRUE(start_bulk_stream(a, kChunk));
    Server target;
    std::unique_ptr<Connection> at_target = leave_for(target, a.ch);
    ASSERT_TRUE(at_target);
    int filled = 0;
    ASSERT_TRUE(stream_to_the_bound(a, kChunk, &filled));
    const size_t before = a.ch->held_bytes();

    Traces& traces = Traces::start();
    std::thread unmapping([this] { tray.command(7, 16); });
    EndChannelsThenJoin end_then_join{[this] { destroy_channels(); }, unmapping};
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED) << "the unmap waits";
    Traces::stop();
    {
        std::lock_guard<std::recursive_mutex> g(a.script->lock);
        EXPECT_TRUE(a.script->closed);
    }
    EXPECT_FALSE(traces.has("still in flight at detach"));
    EXPECT_EQ(a.ch->held_bytes(), before) << "the disconnection went past the bound";

    UsbRedirChannel::set_silence_ms(100);
    UsbRedirChannel::set_target_silence_ms(100);
    target_speaks_in_the_old_stream(*at_target, a.guest);  // read first at the attach
    Traces& waits = Traces::start();
    a.ch->connect_migration_target();
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return waits.has("its silence counts again"); }));
    Traces::stop();
    a.guest.received.clear();
    ASSERT_TRUE(read_packet(*at_target, a.guest, usb_redir_device_disconnect));
    int received = 0;
    bool in_order = true;
    for (const auto& p : a.guest.received) {
        if (p.type == usb_redir_buffered_bulk_packet) {
            in_order &= p.data.size() == kChunk && p.data[0] == uint8_t(received);
            received++;
        }
    }
    // The stream's transfers had all completed, their completions held back by the bound.
    EXPECT_EQ(received, filled - kStreamTransfers);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(a.guest.received.back().type, uint32_t(usb_redir_device_disconnect));
}

// A server that starts its side of the stream anew in a loop (a second hello again and again) is served at
// every restart, each traced at D; what is printed of them (I and above) is paced as the network probe's link
// lines are: one restart's lines, then none before USBREDIRPARSER_RESTART_LOG_PERIOD_MS has passed.
TEST_F(UsbRedirTest, ServerThatStartsTheStreamAnewInALoopIsLoggedAtAPace) {
    Announced a;
    ASSERT_TRUE(announce_device_7(a));
    const std::vector<uint8_t> hello = server_hello();
    const int kRestarts = 1000;
    std::vector<uint8_t> hellos;
    for (int i = 0; i < kRestarts; ++i) {
        hellos.insert(hellos.end(), hello.begin(), hello.end());
    }
    // A restart ends with the device announced anew, its last write.
    auto announced_again = [&] {
        for (;;) {
            fake_spice::Message m;
            if (!a.conn->read_message(&m)) {
                return false;
            }
            uint32_t type = 0;
            if (m.type == SPICE_MSGC_SPICEVMC_DATA && m.body.size() >= 4) {
                memcpy(&type, m.body.data(), 4);
            }
            if (type == usb_redir_device_connect) {
                return true;
            }
        }
    };
    Traces& traces = Traces::start();
    a.conn->send_message(SPICE_MSG_SPICEVMC_DATA, hello);
    ASSERT_TRUE(announced_again());
    const size_t one = traces.count("", USB_TRACE_I);
    const uint64_t began = GetTickCount64();
    a.conn->send_message(SPICE_MSG_SPICEVMC_DATA, hellos);
    // The channel's own line, one a restart.
    const std::string kRestart = "the server started the usbredir stream anew, what was queued";
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return traces.count(kRestart) == kRestarts + 1u; }));
    const uint64_t periods = 1 + (GetTickCount64() - began) / USBREDIRPARSER_RESTART_LOG_PERIOD_MS;
    Traces::stop();
    EXPECT_GT(one, 0u);
    EXPECT_LE(traces.count("", USB_TRACE_I), one * (1 + periods));
    EXPECT_EQ(a.ch->m_state.load(), uint32_t(UsbRedirChannel::STATE_REDIRECTED));
    EXPECT_EQ(tray.pending(), 0);
}

// A host switch ends every channel and the new host's list makes them anew: a device the person had mapped
// goes back to the client with its channel (reported unmapped) and is redirected again on the new channel of
// the id it had, connected for it, where the free-channel search alone might take another. One unmapped
// while the channels are gone stays with the client.
TEST_F(UsbRedirTest, MappedDeviceIsRedirectedAgainOnTheChannelsMadeAnew) {
    add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn));
    // The free-channel search goes by the channels' places in memory, not by their ids.
    add_channel(1);
    add_channel(2);
    library.plug(8);
    tray.command(8, 15);  // channel 1 or 2
    std::unique_ptr<Connection> conn8 = accept(0x1);
    ASSERT_TRUE(conn8);
    conn8->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    ASSERT_EQ(tray.report(8), UsbRedirectorManager::REDIRECTED);

    destroy_channels();
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::UNMAPPED);
    tray.command(8, 16);
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::UNMAPPED);

    for (uint8_t id : {2, 1, 0}) {
        add_channel(id);
    }
    UsbRedirectorManager::ChannelsMade();
    LinkRequest link;
    std::unique_ptr<Connection> again = accept(0x1, &link);
    ASSERT_TRUE(again);
    EXPECT_EQ(link.channel_id, 0);
    again->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    ParserEnd guest(false, 0xFF);
    EXPECT_TRUE(read_packet(*again, guest, usb_redir_device_connect));
    // Device 8's request would have been made right behind 7's, and would wait for its channel.
    EXPECT_EQ(UsbRedirectorManager::instance().task_count(), 0u);
    EXPECT_EQ(UsbRedirectorManager::instance().GetDeviceChannel(8), nullptr);
}

// Failures of the first, lazy connection are reported and the next request starts over; a request with no
// channel of the id fails at once.
TEST_F(UsbRedirTest, FirstConnectionFailuresAreReported) {
    add_channel(1);
    library.plug(7);
    EXPECT_EQ(tray.command(7, 15), 1);  // no channel 0 at all
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::MAP_FAILED);
    EXPECT_EQ(UsbRedirectorManager::instance().pool_limit(), -1);

    tray.command(7, 15);  // channel 1 now
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    conn->close();  // the link never completes
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::MAP_FAILED);
    EXPECT_EQ(UsbRedirectorManager::instance().pool_limit(), -1);
    EXPECT_EQ(UsbRedirectorManager::instance().task_count(), 0u);
}

// The tray may call straight back into the manager from its report: a tray command that comes once the last
// channel is gone (its retry has no thread to run on and fails at once) is answered, and the map the tray
// sends back from inside that report is answered too, on the same thread, instead of waiting for ever on a
// lock the report was called under.
TEST_F(UsbRedirTest, TrayMayCallBackFromItsReport) {
    add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn));
    destroy_channels();  // the last channel: the retry thread stops
    tray.reset();

    tray.call_back_on_report(9, 9, 15);  // device 9 is unknown: each map of it is retried
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([tray = tray, returned]() mutable {
        tray.command(9, 15);
        *returned = true;
    }).detach();
    if (!channel_test::wait_until(kWait, [&] { return returned->load(); })) {
        // The manager's lock is held for good: nothing after this can run.
        fprintf(stderr, "the tray's command never returned: the call-back from its report is locked out\n");
        fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_EQ(tray.call_backs_done(), 1);
    EXPECT_EQ(tray.report(9), UsbRedirectorManager::MAP_FAILED);  // the call-back's own
    EXPECT_EQ(tray.report(9), UsbRedirectorManager::MAP_FAILED);
}

// A second request while the first channel connects is retried, at most 34 times, then reported failed;
// unplugging a redirected device detaches it and clears its mapping.
TEST_F(UsbRedirTest, RetriesToTheLimitAndUnplug) {
    add_channel(0);
    auto script = library.plug(7);
    library.plug(8);
    tray.command(7, 15);
    auto conn = accept(0x1);
    ASSERT_TRUE(conn);
    tray.command(8, 15);
    EXPECT_EQ(tray.report(8, 20000), UsbRedirectorManager::MAP_FAILED);

    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    ASSERT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    library.unplug(7);
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);
    EXPECT_EQ(UsbRedirectorManager::instance().GetDeviceChannel(7), nullptr);
    std::lock_guard<std::recursive_mutex> g(script->lock);
    EXPECT_TRUE(script->closed);
}

// A device that takes its time to open: the channel chosen for it ends meanwhile without waiting for the
// opening, which then finds the channel gone, closes the device unused and reports the map failed. (Under
// ASan, a touch of the freed channel would show.)
TEST_F(UsbRedirTest, ChannelEndsWhileItsDeviceOpensWithoutWaitingForIt) {
    add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn));
    tray.command(7, 16);
    ASSERT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);  // channel 0 is free again
    auto script = library.plug(8);
    {
        std::lock_guard<std::mutex> guard(library.lock);
        library.held.insert(8);
    }
    std::thread mapper([this] { tray.command(8, 15); });
    bool opening = channel_test::wait_until(kWait, [&] { return library.opening_began(8); });
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        destroy_channels();
        ended = true;
    });
    bool ended_meanwhile = opening && channel_test::wait_until(kWait, [&] { return ended.load(); });
    library.release(8);
    ender.join();
    mapper.join();
    ASSERT_TRUE(opening) << "the map never opened device 8";
    EXPECT_TRUE(ended_meanwhile) << "the channel's end waited for the device's opening";
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::MAP_FAILED);
    std::lock_guard<std::recursive_mutex> g(script->lock);
    EXPECT_TRUE(script->closed);
}

// A device whose opening on its channel's worker (at the channel's first data) does not return: the channel's
// end waits ten seconds for the worker, then goes on without it, and the manager forgets the channel, which
// is kept for the worker. When the opening returns at last, the worker closes the device unused, reports
// nothing, and stays in the manager instead of going back to its channel and the client. (Under ASan, a touch
// of the test's client or library after the worker came back would show.)
TEST_F(UsbRedirTest, ChannelEndLeavesItsWorkerHeldInTheLibrary) {
    Traces& traces = Traces::start();
    UsbRedirChannel* channel = add_channel(0);
    auto script = library.plug(8);
    {
        std::lock_guard<std::mutex> guard(library.lock);
        library.held.insert(8);
    }
    tray.command(8, 15);  // the first map: channel 0 connects, and its first data opens the device
    auto conn = accept(0x1);
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return library.opening_began(8); }));

    const uint64_t start = GetTickCount64();
    const bool ended = channel_test::wait_until(30000, [&] { return channel->abort(); });
    const uint64_t took = GetTickCount64() - start;
    if (!ended) {
        library.release(8);  // the channel can end and be destroyed now
    }
    ASSERT_TRUE(ended) << "the channel's end waits for its worker for good";
    const uint64_t bound = UsbRedirectorManager::WORKER_END_WAIT_MS;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + 5000);
    EXPECT_TRUE(channel->worker_left());
    EXPECT_TRUE(channel->abort());
    EXPECT_EQ(UsbRedirectorManager::instance().live_channels(), 0u);
    EXPECT_EQ(tray.gone(), 1);
    channels.back().release();  // kept for its worker, as the client keeps it
    channels.clear();

    library.release(8);
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return traces.has("stays here until the exit"); }));
    Traces::stop();
    EXPECT_TRUE(traces.has("device 8 was opened after its request was given up"));
    EXPECT_EQ(tray.report(8, 0), -1);
    std::lock_guard<std::recursive_mutex> g(script->lock);
    EXPECT_TRUE(script->closed);
}

// Channels whose end left them to a thread still in the USB library: never destroyed, as the client keeps
// them, and reachable for the leak check.
std::vector<UsbRedirChannel*>& left_channels() {
    static std::vector<UsbRedirChannel*>& left = *new std::vector<UsbRedirChannel*>;
    return left;
}

// A device whose attach does not return (its first interface's claim waits), on the tray's thread, to a
// channel already connected: no lock the session's end needs is held across it. The tray's commands are
// answered meanwhile, and the channel's disconnection ends its worker; the channel's end waits ten seconds
// for the attach, then goes on and leaves the channel to it. When the claim returns at last, the device is
// detached and closed, and its map is never reported. (Under ASan, a touch of a channel freed under the
// attach would show.)
TEST_F(UsbRedirTest, AttachThatDoesNotReturnHoldsNoLockTheEndNeeds) {
    UsbRedirChannel* channel = add_channel(0);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(redirect_device_7(0x1, &conn));
    tray.command(7, 16);
    ASSERT_EQ(tray.report(7), UsbRedirectorManager::UNMAPPED);  // channel 0 is free again
    auto script = library.plug(8);
    script->hold_claims = true;
    std::vector<std::thread> threads;
    struct EndAtEnd {
        FakeUsbScript& script;
        std::vector<std::thread>& threads;
        ~EndAtEnd() {
            script.release_claims();
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    } end_at_end{*script, threads};
    threads.emplace_back([this] { tray.command(8, 15); });
    ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return script->waiting_claims() > 0; }));

    threads.emplace_back([this] { tray.command(9, 16); });  // a device that is not redirected
    EXPECT_EQ(tray.report(9), UsbRedirectorManager::UNMAPPED) << "the tray's unmap waits for the attach";
    conn->close();
    const uint64_t start = GetTickCount64();
    const bool ended = channel_test::wait_until(30000, [&] { return channel->abort(); });
    const uint64_t took = GetTickCount64() - start;
    ASSERT_TRUE(ended) << "the channel's end waits for the attach for good";
    const uint64_t bound = UsbRedirectorManager::WORKER_END_WAIT_MS;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + 5000);
    EXPECT_TRUE(channel->worker_left());
    EXPECT_EQ(UsbRedirectorManager::instance().live_channels(), 0u);
    left_channels().push_back(channels.back().release());
    channels.clear();

    script->release_claims();
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] {
        std::lock_guard<std::recursive_mutex> g(script->lock);
        return script->closed;
    })) << "the device attached at last was not detached";
    EXPECT_EQ(tray.report(8, 0), -1);
}

// The client counts the bound of every channel's end, and of the retry thread's, from its own first abort:
// the channels are ended one after another, and one aborted for the first time once that bound is over gives
// up its worker held in the USB library at once, as the exit then gives up a retry held there.
TEST_F(UsbRedirTest, EndCountsFromTheClientsFirstAbort) {
    UsbRedirChannel* channel = add_channel(0);
    library.plug(8);
    {
        std::lock_guard<std::mutex> guard(library.lock);
        library.held.insert(8);
        library.held_finds[9] = 2;  // the tray's look-up and the request's pass, the retry's waits
    }
    Traces& traces = Traces::start();
    // The worker and the retry thread, given up, come back out of the test's library before it goes.
    struct ReleaseAtEnd {
        FakeLibrary& library;
        Traces& traces;
        ~ReleaseAtEnd() {
            library.release(8);
            library.release(9);
            EXPECT_TRUE(channel_test::wait_until(kWait, [&] {
                return traces.has("stays here until the exit") &&
                       traces.has("device 9 was looked up after its request was given up");
            }));
            Traces::stop();
        }
    } release_at_end{library, traces};
    tray.command(8, 15);  // the first map: channel 0 connects, and its first data opens the device
    tray.command(9, 15);  // while channel 0 connects: retried on the retry thread
    auto conn = accept(0x1);
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    ASSERT_TRUE(
        channel_test::wait_until(kWait, [&] { return library.opening_began(8) && library.findings() > 0; }));

    const uint64_t bound = UsbRedirectorManager::WORKER_END_WAIT_MS;
    client.end_began = GetTickCount64() - bound;
    uint64_t start = GetTickCount64();
    ASSERT_TRUE(channel_test::wait_until(30000, [&] { return channel->abort(); }));
    EXPECT_LT(GetTickCount64() - start, bound / 2) << "the channel's end counted from its own abort";
    EXPECT_TRUE(channel->worker_left());
    left_channels().push_back(channels.back().release());
    channels.clear();

    start = GetTickCount64();
    UsbRedirectorManager::EndRetryThreads();
    EXPECT_LT(GetTickCount64() - start, bound / 2) << "the exit counted from the channel's abort";
}

// The wait for stopped retry threads at exit looks at the list of them afresh after each wait, which lets go
// of the lock guarding it: channels made and ended meanwhile (each starts a retry thread and stops it) grow
// and shrink the list under it. (Under ASan, a walk of the list that the wait moved would show.)
TEST_F(UsbRedirTest, WaitForStoppedRetryThreadsWhileOthersStop) {
    // Two retry threads stopped while a retry of theirs is held in a device's look-up. A map connects the
    // next channel (0, then 1) when none is connected, and a map while it connects is retried; a map's first
    // two look-ups (the tray's and the request's) pass, the retry's waits.
    std::vector<uint32_t> held;
    struct ReleaseAtEnd {
        FakeLibrary& library;
        std::vector<uint32_t>& ids;
        ~ReleaseAtEnd() {
            for (uint32_t id : ids) {
                library.release(id);
            }
        }
    } release_at_end{library, held};
    for (uint8_t channel : {0, 1}) {
        add_channel(channel);
        const uint32_t first = 50 + 10 * channel;
        for (uint32_t id : {first, first + 1}) {
            {
                std::lock_guard<std::mutex> guard(library.lock);
                library.held_finds[id] = 2;
            }
            held.push_back(id);
            tray.command(id, 15);
        }
        ASSERT_TRUE(channel_test::wait_until(kWait, [&] { return library.findings() > channel; }));
        destroy_channels();
    }

    std::atomic<bool> started{false}, waited{false};
    std::thread reaper([&] {
        started = true;
        UsbRedirectorManager::EndRetryThreads();
        waited = true;
    });
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return started.load(); }));
    for (int i = 0; i < 50; i++) {
        add_channel(0);
        destroy_channels();
    }
    EXPECT_FALSE(waited.load()) << "the wait did not wait for the threads held";
    for (uint32_t id : held) {
        library.release(id);
    }
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return waited.load(); }));
    reaper.join();
}

// Bindings: a device on a port of a system hub (a Linux root hub here) takes slot 0 (full speed) or 5 (high
// speed), that is channel 4 or 9, kept in the registry for the next session.
TEST_F(UsbRedirTest, SystemHubPortsBindToTheirChannels) {
    for (uint8_t id : {0, 4, 9}) {
        add_channel(id);
    }
    library.plug(7, USB_SPEED_FULL, 0x1d6b, 3);
    library.plug(8, USB_SPEED_HIGH, 0x1d6b, 4);
    tray.command(7, 15);
    auto first = accept(0x1);  // channel 0, the first one
    ASSERT_TRUE(first);
    first->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    LinkRequest link;
    auto bound = accept(0x1, &link);
    ASSERT_TRUE(bound);
    EXPECT_EQ(link.channel_id, 4);
    bound->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);

    tray.command(8, 15);
    auto high = accept(0x1, &link);
    ASSERT_TRUE(high);
    EXPECT_EQ(link.channel_id, 9);
    high->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(8), UsbRedirectorManager::REDIRECTED);

    auto bindings = UsbRedirectorManager::instance().bindings();
    EXPECT_EQ(bindings[0], "USB\\VID_1D6B&PID_0002\\usb1:003:UHCI");
    EXPECT_EQ(bindings[5], "USB\\VID_1D6B&PID_0002\\usb1:004:EHCI");
    destroy_channels();
    UsbRedirectorManager::instance().reset_for_tests();  // a new session reads them back
    EXPECT_EQ(UsbRedirectorManager::instance().bindings(), bindings);
}

// Channels 13 and 14 are camera channels whatever they receive, and so is a channel whose first data is the
// camera announcement; their data goes to the camera library.
TEST_F(UsbRedirTest, CameraChannels) {
    UsbRedirChannel* ch = add_channel(3);
    uint32_t adds = camera.stat(1);
    ch->start();
    ch->connect();
    auto conn = accept(0x1);
    ASSERT_TRUE(conn);
    std::vector<uint8_t> announce = usbredir_header(102, 4, 1);
    put32(announce, 2);
    uint32_t before = camera.stat(5);
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, announce);
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return camera.stat(5) == before + 16; }));
    EXPECT_EQ(camera.stat(1), adds + 1);
    EXPECT_EQ(camera.stat(4), 3u);
    EXPECT_EQ(ch->m_is_camera.load(), 1u);
    conn->send_message(SPICE_MSG_USBREDIR_COMPRESSED_DATA, prefixed_lz4(announce));  // dropped
    conn->send_message(SPICE_MSG_SPICEVMC_DATA, {1, 2, 3});
    EXPECT_TRUE(channel_test::wait_until(kWait, [&] { return camera.stat(5) == before + 19; }));
}

// The first channel connected for a map turns out to be a camera channel: the request goes on with the next
// id, and the pool is counted from that one.
TEST_F(UsbRedirTest, FirstChannelIsACameraChannel) {
    add_channel(0);
    add_channel(1);
    library.plug(7);
    tray.command(7, 15);
    LinkRequest link;
    auto camera_conn = accept(0x1, &link);
    ASSERT_TRUE(camera_conn);
    EXPECT_EQ(link.channel_id, 0);
    std::vector<uint8_t> announce = usbredir_header(102, 4, 1);
    put32(announce, 2);
    camera_conn->send_message(SPICE_MSG_SPICEVMC_DATA, announce);
    auto device_conn = accept(0x1, &link);
    ASSERT_TRUE(device_conn);
    EXPECT_EQ(link.channel_id, 1);
    device_conn->send_message(SPICE_MSG_SPICEVMC_DATA, server_hello());
    EXPECT_EQ(tray.report(7), UsbRedirectorManager::REDIRECTED);
    EXPECT_EQ(UsbRedirectorManager::instance().pool_limit(), 5);
}

}  // namespace
