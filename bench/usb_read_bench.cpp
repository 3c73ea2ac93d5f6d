// The USB bulk read path: 1 MiB read from the tests' mass-storage stick in 32 KiB requests, each a command,
// its data and its status, one bulk transfer after the other as a firmware or a simple guest reads.
//   BM_DeviceAlone     the transfers submitted to the stick directly, each waited for: the device's floor
//   BM_ThroughChannel  the same reads by a guest-side usbredir parser in the benchmark, over a loopback SPICE
//                      server of the benchmark's, through the real usbredir channel and host with the stick
//                      behind them (raw data, as towards a standard server)
// Both in bytes per second; the channel's figure beside the device's is what the client's path costs. Each
// runs three ways (the argument): 0 where the machine puts it; 1 the benchmark's side (the guest, or the
// caller of the device alone) and the client's side (the channel's threads and the stick's) on the same two
// cores, 2 each on a core of its own; with a spinning process on each of those cores in 1 and 2, as on a busy
// machine. The counter "switches" is how often the client's threads gave up their core per bulk transfer.
// The process-wide threads the first run starts stay where that run put them: compare placements each in a
// run of its own (--benchmark_filter=/2).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb_redir_channel.h"
#include "devices/usbredirhost/testing/fake_storage_device.h"
#include "devices/usbredirhost/testing/parser_end.h"
#include "devices/usbredirhost/usb_library.h"
#include "platform/session_block.h"
#include "runtime/testing/cpu_placement.h"
#include "winapi/testing/thread_switches.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"

namespace {

const uint32_t kRequest = 32 * 1024;
const uint32_t kRead = 1024 * 1024;
const uint32_t kSectors = kRead / 512 + 1;
const uint8_t kIn = 0x81;
const uint8_t kOut = 0x02;
const uint32_t kWaitMs = 20000;
const uint32_t kTransfersPerRead = 3 * (kRead / kRequest);

// The placement of the argument; false (the benchmark skipped) when the machine has too few cores for it.
bool placement(benchmark::State& state, cpu_placement::Placement* out) {
    if (state.range(0) == 0) {
        *out = cpu_placement::unplaced();
        return true;
    }
    std::vector<cpu_placement::Placement> placements = cpu_placement::busy_placements();
    if (placements.size() < size_t(state.range(0))) {
        state.SkipWithError("fewer than two cores");
        return false;
    }
    *out = placements[size_t(state.range(0) - 1)];
    state.SetLabel(out->name);
    return true;
}

// The disk: dword n holds n.
std::vector<uint8_t> disk() {
    std::vector<uint8_t> image(size_t(kSectors) * 512);
    for (uint32_t n = 0; n < image.size() / 4; ++n) {
        memcpy(&image[size_t(n) * 4], &n, 4);
    }
    return image;
}

// A READ(10) command block wrapper for count sectors from lba.
std::vector<uint8_t> read_command(uint32_t tag, uint32_t lba, uint16_t count) {
    std::vector<uint8_t> w(31, 0);
    memcpy(&w[0], "USBC", 4);
    memcpy(&w[4], &tag, 4);
    uint32_t length = uint32_t(count) * 512;
    memcpy(&w[8], &length, 4);
    w[12] = 0x80;  // data in
    w[14] = 10;
    w[15] = 0x28;
    w[17] = uint8_t(lba >> 24);
    w[18] = uint8_t(lba >> 16);
    w[19] = uint8_t(lba >> 8);
    w[20] = uint8_t(lba);
    w[22] = uint8_t(count >> 8);
    w[23] = uint8_t(count);
    return w;
}

// ---- the device alone ----

// One bulk transfer, submitted and waited for; its actual length, or -1.
int transfer(UsbDevice& device, uint8_t endpoint, uint8_t* buffer, int length) {
    usb_transfer* t = usb_alloc_transfer(0);
    usb_fill_bulk_transfer(t, &device, endpoint, buffer, length, nullptr, nullptr, 0);
    int status = usb_submit_transfer_sync(t, kWaitMs);
    int actual = status == USB_TRANSFER_COMPLETED ? t->actual_length : -1;
    usb_free_transfer(t);
    return actual;
}

void BM_DeviceAlone(benchmark::State& state) {
    cpu_placement::Placement where;
    if (!placement(state, &where)) {
        return;
    }
    std::unique_ptr<FakeStorageDevice> made;
    {
        cpu_placement::PinnedScope client(where.client);
        made.reset(new FakeStorageDevice(disk()));
    }
    FakeStorageDevice& device = *made;
    cpu_placement::BusyCores busy(where.busy);
    cpu_placement::PinnedScope server(where.server);
    std::vector<uint8_t> data(kRequest);
    uint8_t status[13];
    uint32_t tag = 0;
    const uint64_t switches_before =
        test_support::thread_switches(getpid(), {test_support::this_thread_id()});
    for (auto _ : state) {
        for (uint32_t at = 0; at < kRead; at += kRequest) {
            std::vector<uint8_t> command = read_command(++tag, 1 + at / 512, uint16_t(kRequest / 512));
            if (transfer(device, kOut, command.data(), 31) != 31 ||
                transfer(device, kIn, data.data(), int(kRequest)) != int(kRequest) ||
                transfer(device, kIn, status, 13) != 13) {
                state.SkipWithError("a transfer failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRead);
    state.counters["switches"] =
        double(test_support::thread_switches(getpid(), {test_support::this_thread_id()}) - switches_before) /
        double(state.iterations() * kTransfersPerRead);
}

// ---- through the channel ----

// The USB library of the benchmark: it is only started and stopped; the stick is handed to the channel.
class NoDevices : public UsbLibrary {
public:
    bool init() override { return true; }
    void exit() override {}
    bool find(uint32_t, UsbDeviceDetails*) override { return false; }
    UsbDevice* open(uint32_t) override { return nullptr; }
    void set_removal_callback(RemovalCallback, void*) override {}
};

// The server's side: the loopback connection and the guest's usbredir parser.
class GuestEnd {
public:
    explicit GuestEnd(fake_spice::Connection& connection) : _connection(connection), _parser(false, 0xFF) {}

    void send_hello() { flush(); }

    void bulk(uint64_t id, uint8_t endpoint, uint32_t length, const std::vector<uint8_t>& out = {}) {
        usb_redir_bulk_packet_header header{endpoint, 0, uint16_t(length), 0, uint16_t(length >> 16)};
        usbredirparser_queue(_parser.parser, usb_redir_bulk_packet, id, &header,
                             out.empty() ? nullptr : out.data(), int(out.size()));
        flush();
    }

    // Reads the channel's messages until a packet of the type (and id, for bulk packets) has come; it is
    // taken out. False when the connection failed or stayed silent.
    bool wait(uint32_t type, uint64_t id, ReceivedPacket* packet) {
        for (;;) {
            for (auto it = _parser.received.begin(); it != _parser.received.end(); ++it) {
                if (it->type == type && (type != usb_redir_bulk_packet || it->id == id)) {
                    *packet = std::move(*it);
                    _parser.received.erase(it);
                    return true;
                }
            }
            fake_spice::Message message;
            if (!_connection.read_message(&message, kWaitMs)) {
                return false;
            }
            if (message.type == SPICE_MSGC_SPICEVMC_DATA) {
                _parser.feed(message.body);
                _parser.read_all();
            }
        }
    }

private:
    void flush() { _connection.send_message(SPICE_MSG_SPICEVMC_DATA, _parser.take_output()); }

    fake_spice::Connection& _connection;
    ParserEnd _parser;
};

void BM_ThroughChannel(benchmark::State& state) {
    cpu_placement::Placement where;
    if (!placement(state, &where)) {
        return;
    }
    char dir[] = "/tmp/ktw_usb_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no registry folder");
        return;
    }
    setenv("KTW_REGISTRY_DIR", dir, 1);
    SessionBlock::clear();
    SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);  // plain TCP
    NoDevices library;
    UsbLibrary::set_instance(&library);
    {
        fake_spice::Server server;
        channel_test::TestClient client;
        client.port = server.port();
        std::unique_ptr<UsbRedirChannel> channel(new UsbRedirChannel(client, 0));
        {
            cpu_placement::PinnedScope pinned(where.client);  // the channel's worker
            channel->start();
        }
        channel->connect();
        std::unique_ptr<fake_spice::Connection> connection = server.accept();
        fake_spice::Message opening;
        bool ready = connection &&
                     connection->accept_link(nullptr, {fake_spice::kCommonCapMiniHeader}, {0x1}) &&
                     connection->read_message(&opening);
        std::unique_ptr<GuestEnd> guest(ready ? new GuestEnd(*connection) : nullptr);
        if (guest) {
            guest->send_hello();
            // The host is made on the channel's first data; the stick is then redirected as the tray would.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (channel->m_state.load() != UsbRedirChannel::STATE_IDLE &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ReceivedPacket connected;
            FakeStorageDevice* stick;
            {
                cpu_placement::PinnedScope pinned(where.client);  // the stick's completion thread
                stick = new FakeStorageDevice(disk());
            }
            ready = channel->Redirect(stick, 0x46f4, 0x0001) == UsbRedirChannel::REDIRECTED &&
                    guest->wait(usb_redir_device_connect, 0, &connected);
        }
        if (!ready) {
            state.SkipWithError("the channel did not redirect the stick");
        } else {
            uint64_t id = 0;
            uint32_t tag = 0;
            cpu_placement::BusyCores busy(where.busy);
            cpu_placement::PinnedScope pinned(where.server);
            const uint64_t switches_before =
                test_support::thread_switches(getpid(), {test_support::this_thread_id()});
            for (auto _ : state) {
                for (uint32_t at = 0; at < kRead && ready; at += kRequest) {
                    uint32_t lba = 1 + at / 512;
                    ReceivedPacket command, data, status;
                    guest->bulk(++id, kOut, 31, read_command(++tag, lba, uint16_t(kRequest / 512)));
                    ready = guest->wait(usb_redir_bulk_packet, id, &command);
                    guest->bulk(++id, kIn, kRequest);
                    ready = ready && guest->wait(usb_redir_bulk_packet, id, &data);
                    guest->bulk(++id, kIn, 13);
                    ready = ready && guest->wait(usb_redir_bulk_packet, id, &status);
                    uint32_t first = 0;
                    if (ready && data.data.size() == kRequest) {
                        memcpy(&first, data.data.data(), 4);
                    }
                    ready = ready && first == lba * 128 && status.data.size() == 13;
                }
                if (!ready) {
                    state.SkipWithError("a read failed or read wrong data");
                    break;
                }
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * kRead);
            state.counters["switches"] =
                double(test_support::thread_switches(getpid(), {test_support::this_thread_id()}) -
                       switches_before) /
                double(state.iterations() * kTransfersPerRead);
        }
        connection.reset();
        while (!channel->abort()) {
        }
    }
    UsbLibrary::set_instance(nullptr);
    std::string remove = std::string("rm -rf ") + dir;
    if (system(remove.c_str()) != 0) {
        state.SkipWithError("the registry folder stayed");
    }
}

}  // namespace

BENCHMARK(BM_DeviceAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->DenseRange(0, 2);
BENCHMARK(BM_ThroughChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->DenseRange(0, 2);
