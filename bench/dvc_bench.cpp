// The dynamic channels' data paths: a plug-in's message cut into PDUs on its way out, a guest's message
// reassembled from a DATA_FIRST and DATA PDUs on its way in, and one charge of a token bucket.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "devices/usbredirhost/usb_trace.h"
#include "dvc/plugin.h"
#include "dvc/spice_dvc.h"
#include "platform/session_block.h"
#include "runtime/log.h"

namespace {

// Host whose outgoing messages go nowhere: it only adds up their sizes, so the send benchmark
// times the cutting into PDUs and not any transport.
class CountingHost : public DvcHost {
public:
    void send_agent_raw_message(uint32_t, uint32_t size, const uint8_t*, uint32_t) override { bytes += size; }
    ProcessLoop& application_loop() override { return loop; }
    bool is_debug_mode() override { return false; }

    ProcessLoop loop{nullptr};
    uint64_t bytes = 0;
};

// The one instance that every call to create hands out; create zeroes it each time before setting
// its two callbacks.
DVC_INSTANCE g_instance;
// Total of the lengths handed to receive over all iterations; it is never reset.
uint64_t g_received = 0;

int receive(DVC_INSTANCE*, const uint8_t*, uint32_t length) {
    g_received += length;
    return 0;
}
void close_instance(DVC_INSTANCE*) {}
int create(DVC_LISTENER*, uint32_t, DVC_INSTANCE** out) {
    memset(&g_instance, 0, sizeof(g_instance));
    g_instance.recv_callback = receive;
    g_instance.close_callback = close_instance;
    *out = &g_instance;
    return 1;
}

// A manager with one open channel (id 1) served by an in-process listener.
struct OpenChannel {
    OpenChannel() {
        log_set_threshold(unsigned(-1));
        usb_trace_set_output(false);
        setenv("ProgramFiles", "/nonexistent", 1);
        SessionBlock::clear();
        DvcManager::Init(&host);
        DVC_MANAGER* manager = DvcManager::current_manager();
        memset(&listener, 0, sizeof(listener));
        listener.name = "BENCH";
        listener.create = create;
        // The listener goes straight into the manager's table before the request below is fed in,
        // and the request's bytes after its first two spell the listener's name with a terminating
        // zero.
        manager->listeners[manager->listener_count++] = &listener;
        const uint8_t request[] = {0x10, 1, 'B', 'E', 'N', 'C', 'H', 0};
        DvcManager::on_agent_data(request, sizeof(request));
    }
    // Uninit on destruction lets the next benchmark's OpenChannel start again from Init.
    ~OpenChannel() { DvcManager::Uninit(); }

    CountingHost host;
    DVC_LISTENER listener;
};

void BM_SendFragmented(benchmark::State& state) {
    OpenChannel channel;
    // The message is state.range(0) bytes: 1000, 65536 or 1048576 with the registrations below.
    std::vector<uint8_t> message(state.range(0), 0x5A);
    for (auto _ : state) {
        g_instance.send(&g_instance, 0, 0, message.data(), uint32_t(message.size()));
    }
    // Only the message bytes are counted; the PDU bytes the host sums in host.bytes are not
    // reported.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_SendFragmented)->Arg(1000)->Arg(64 << 10)->Arg(1 << 20);

void BM_ReceiveReassembled(benchmark::State& state) {
    OpenChannel channel;
    const uint32_t total = uint32_t(state.range(0));
    const uint32_t piece = 1600;
    std::vector<std::vector<uint8_t>> pdus;
    // Two header bytes, then the total in four bytes with the low byte first, then the first 1600
    // bytes. For a total of 65536 the loop below adds 40 more PDUs at sent = 1600 to 64000, and
    // the last one carries 65536 - 64000 = 1536 bytes, making 41 PDUs.
    std::vector<uint8_t> first = {
        0x28, 1, uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24)};
    first.resize(first.size() + piece, 0x33);
    pdus.push_back(first);
    for (uint32_t sent = piece; sent < total; sent += piece) {
        std::vector<uint8_t> data = {0x30, 1};
        data.resize(2 + std::min(piece, total - sent), 0x44);
        pdus.push_back(data);
    }
    // Each iteration feeds the whole set, so each one completes exactly one message of total
    // bytes.
    for (auto _ : state) {
        for (const std::vector<uint8_t>& pdu : pdus) {
            DvcManager::on_agent_data(pdu.data(), uint32_t(pdu.size()));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_ReceiveReassembled)->Arg(64 << 10)->Arg(1 << 20);

void BM_ChargeTokenBucket(benchmark::State& state) {
    ProcessLoop loop(nullptr);
    SessionBlock::clear();
    // The largest 32-bit value is set before the manager is built and initialised, and the bucket
    // is then looked up by its name.
    SessionBlock::set_u32(SessionBlock::DISK_RATE, 0xFFFFFFFFu);
    CFlowCtrlMgr manager(loop);
    manager.FlowCtrlMgrInit();
    FLOW_CTRL_TOKEN_BUCKET* bucket = manager.find_bucket("KTW_DISK_CHANNEL");
    for (auto _ : state) {
        // Refilled often enough that the charge never waits.
        manager.RefillTokens(0, 1000);
        benchmark::DoNotOptimize(manager.ConsumeTokens(bucket, 2048));
    }
    // Cleared so the rate set here is not seen by a later benchmark.
    SessionBlock::clear();
}
BENCHMARK(BM_ChargeTokenBucket);

}  // namespace
