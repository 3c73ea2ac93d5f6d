// The USB redirection's LZ4 data path: expanding the server's 102 bodies (bare blocks and the standard
// server's prefixed form) and compressing one write, for 4 KiB and 64 KiB of transfer-like data (half
// repetitive, half noise).
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <vector>

#include "devices/usb_redir_channel.h"

namespace {

// Builds repeatable input. The first half is a slow byte ramp, each value held for 64 bytes (bytes
// 0-63 are 0, 64-127 are 1). The second half comes from a fixed-seed Mersenne Twister, so every
// run gets the same data.
std::vector<uint8_t> sample(size_t size) {
    std::vector<uint8_t> data(size);
    std::mt19937 random(7);
    for (size_t i = 0; i < size; ++i) {
        data[i] = i < size / 2 ? uint8_t(i / 64) : uint8_t(random());
    }
    return data;
}

// Compresses data into one LZ4 block. With prefixed set, the block is preceded by a 1 byte and the
// uncompressed size as four little-endian bytes (4096 gives 1, 0, 16, 0, 0).
std::vector<uint8_t> block(const std::vector<uint8_t>& data, bool prefixed) {
    std::vector<uint8_t> out;
    if (prefixed) {
        uint32_t size = uint32_t(data.size());
        out = {1, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    }
    size_t at = out.size();
    // Reserves LZ4_compressBound bytes after any prefix, which is room enough for noise that does
    // not shrink; the vector is then trimmed to the n bytes written.
    out.resize(at + size_t(LZ4_compressBound(int(data.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(&out[at]), int(data.size()), int(out.size() - at));
    out.resize(at + size_t(n));
    return out;
}

void BM_ExpandBareBlock(benchmark::State& state) {
    std::vector<uint8_t> data = sample(size_t(state.range(0)));
    std::vector<uint8_t> body = block(data, false);
    // Declared outside the timed loop, so every iteration passes the same output vector.
    std::vector<uint8_t> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(UsbRedirChannel::expand_lz4(body.data(), body.size(), out));
    }
    // Counts uncompressed bytes, so the expand and compress rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ExpandPrefixedBlock(benchmark::State& state) {
    std::vector<uint8_t> data = sample(size_t(state.range(0)));
    std::vector<uint8_t> body = block(data, true);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(UsbRedirChannel::expand_lz4(body.data(), body.size(), out));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_CompressWrite(benchmark::State& state) {
    std::vector<uint8_t> data = sample(size_t(state.range(0)));
    // Sized once to the worst case before timing, so the loop measures only compression.
    std::vector<uint8_t> out(size_t(LZ4_compressBound(int(data.size()))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                                      reinterpret_cast<char*>(out.data()), int(data.size()),
                                                      int(out.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// Each benchmark runs at 4 KiB and 64 KiB.
BENCHMARK(BM_ExpandBareBlock)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ExpandPrefixedBlock)->Arg(4096)->Arg(65536);
BENCHMARK(BM_CompressWrite)->Arg(4096)->Arg(65536);
