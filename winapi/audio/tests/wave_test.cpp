/*
 * Google Test cases that drive the waveOut and waveIn functions against ALSA devices named through
 * the KTW_WAVE_OUT_DEVICE and KTW_WAVE_IN_DEVICE environment variables, which DeviceVariable sets
 * for one scope. Headers are completed on another thread, so tests poll WHDR_DONE with done and
 * wait_done instead of blocking. Each test follows the order open, prepare, write or add, wait,
 * unprepare, close, and also checks the error codes returned when that order is broken. A raw file
 * device lets played samples be read back and compared, and the null device supplies silence and a
 * sink with no clock of its own.
 */
#include "winapi/mmeapi.h"
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A steady clock keeps timeouts and elapsed-time checks from being disturbed by wall-clock
// changes.
typedef std::chrono::steady_clock Clock;

// Points the default output or input at an ALSA device for one test.
class DeviceVariable {
public:
    // Overwrite is 1, so any earlier value is replaced; the destructor removes the variable
    // instead of restoring that earlier value.
    DeviceVariable(const char* variable, const std::string& device) : _variable(variable) {
        setenv(variable, device.c_str(), 1);
    }
    ~DeviceVariable() { unsetenv(_variable); }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* _variable;
};

// Builds 16-bit PCM from channels and rate: 2 channels at 48000 gives nBlockAlign 4 and
// nAvgBytesPerSec 192000; 0 channels or rate 0 leave both at 0, which the format cases rely on.
WAVEFORMATEX pcm_format(WORD channels, DWORD rate) {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = WORD(channels * 2);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.wBitsPerSample = 16;
    return format;
}

bool done(const WAVEHDR& header) {
    // An acquire load, because another thread sets WHDR_DONE; reads of the buffer or
    // dwBytesRecorded made after seeing the flag are ordered after this load.
    return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE;
}

// Polls every 2 ms and returns false once the deadline passes, so a caller can ASSERT instead of
// hanging; the default allows 5 seconds.
bool wait_done(const WAVEHDR& header, int timeout_ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(header)) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string temp_path(const char* name) {
    // The process id keeps test runs in separate processes from sharing one file.
    return std::string("/tmp/ktw_wave_") + std::to_string(getpid()) + "_" + name;
}

std::vector<int16_t> read_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses make this a variable, not a function declaration; the whole file is
    // read as bytes.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops an odd trailing byte, and memcpy copies only whole samples in host
    // byte order.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST(WaveOpenTest, NoDeviceFailsAsWithoutASoundCardAndBadFormatsAreRefused) {
    WAVEFORMATEX format = pcm_format(2, 48000);
    {
        // hw:97,0 names an ALSA card index the test expects to be absent, so both opens must
        // report MMSYSERR_NODRIVER.
        DeviceVariable out("KTW_WAVE_OUT_DEVICE", "hw:97,0");
        DeviceVariable in("KTW_WAVE_IN_DEVICE", "hw:97,0");
        HWAVEOUT wave_out = nullptr;
        EXPECT_EQ(waveOutOpen(&wave_out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
        HWAVEIN wave_in = nullptr;
        EXPECT_EQ(waveInOpen(&wave_in, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    }
    // With the null device a valid format would open, so each case below can fail only on its
    // format.
    DeviceVariable out("KTW_WAVE_OUT_DEVICE", "null");
    // Each lambda changes one field of a valid format, so each case breaks exactly one rule.
    struct Case {
        const char* what;
        WAVEFORMATEX format;
    } cases[] = {
        {"8-bit",
         [] {
             auto f = pcm_format(2, 48000);
             f.wBitsPerSample = 8;
             return f;
         }()},
        {"not PCM",
         [] {
             auto f = pcm_format(2, 48000);
             // Any tag other than WAVE_FORMAT_PCM.
             f.wFormatTag = 3;
             return f;
         }()},
        {"no channels", pcm_format(0, 48000)},
        {"block alignment",
         [] {
             auto f = pcm_format(2, 48000);
             // Two 16-bit channels need 4 bytes per frame, so 2 contradicts the other fields.
             f.nBlockAlign = 2;
             return f;
         }()},
        {"rate 0", pcm_format(2, 0)},
    };
    for (const Case& c : cases) {
        HWAVEOUT wave_out = nullptr;
        EXPECT_EQ(waveOutOpen(&wave_out, WAVE_MAPPER, &c.format, 0, 0, CALLBACK_NULL),
                  (MMRESULT)WAVERR_BADFORMAT)
            << c.what;
    }
    HWAVEOUT wave_out = nullptr;
    // Device id 5 is neither WAVE_MAPPER nor, by this expectation, a valid index.
    EXPECT_EQ(waveOutOpen(&wave_out, 5, &format, 0, 0, CALLBACK_NULL), (MMRESULT)MMSYSERR_BADDEVICEID);
    // The address of a local struct is not an open handle and must be rejected.
    EXPECT_EQ(waveOutClose(reinterpret_cast<HWAVEOUT>(&format)), (MMRESULT)MMSYSERR_INVALHANDLE);
}

// The samples played reach the device unchanged, in order, across buffers; the volume scales them.
TEST(WaveOutTest, PlaysEveryBufferInOrderIntoAFileDeviceAndAppliesTheVolume) {
    std::string path = temp_path("out.raw");
    DeviceVariable out("KTW_WAVE_OUT_DEVICE", "file:FILE=" + path + ",FORMAT=raw");
    WAVEFORMATEX format = pcm_format(2, 8000);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), (MMRESULT)MMSYSERR_NOERROR);

    const int kBuffers = 3;
    const int kSamples = 2 * 200;  // 200 frames, not a multiple of the device's chunk
    std::vector<std::vector<int16_t>> data(kBuffers, std::vector<int16_t>(kSamples));
    std::vector<int16_t> expected;
    WAVEHDR headers[kBuffers] = {};
    // Full volume on both channels first, so the first three buffers must come through unchanged.
    ASSERT_EQ(waveOutSetVolume(nullptr, 0xFFFFFFFF), (MMRESULT)MMSYSERR_NOERROR);
    for (int b = 0; b < kBuffers; b++) {
        for (int i = 0; i < kSamples; i++) {
            // Values rise by 37 per sample from -20000 at b 0, i 0 to 24363 at sample 1199,
            // staying inside int16, so any reordering or loss shows in the comparison.
            data[b][i] = int16_t((b * kSamples + i) * 37 - 20000);
        }
        expected.insert(expected.end(), data[b].begin(), data[b].end());
        headers[b].lpData = reinterpret_cast<char*>(data[b].data());
        headers[b].dwBufferLength = kSamples * 2;
        // Writing an unprepared header is refused before it is prepared and then written.
        EXPECT_EQ(waveOutWrite(device, &headers[b], sizeof(WAVEHDR)), (MMRESULT)WAVERR_UNPREPARED);
        ASSERT_EQ(waveOutPrepareHeader(device, &headers[b], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(device, &headers[b], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }
    for (int b = 0; b < kBuffers; b++) {
        // Waits in the order written, then checks each header left the queue before unpreparing
        // it.
        ASSERT_TRUE(wait_done(headers[b])) << b;
        EXPECT_FALSE(headers[b].dwFlags & WHDR_INQUEUE);
        EXPECT_EQ(waveOutUnprepareHeader(device, &headers[b], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }

    // Half volume on the left, none on the right.
    ASSERT_EQ(waveOutSetVolume(nullptr, 0x00008000), (MMRESULT)MMSYSERR_NOERROR);
    DWORD volume = 0;
    // The low word holds left and the high word right, so 0x00008000 reads back as written.
    EXPECT_EQ(waveOutGetVolume(nullptr, &volume), (MMRESULT)MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0x00008000u);
    std::vector<int16_t> loud(kSamples, 20000);
    WAVEHDR header = {};
    header.lpData = reinterpret_cast<char*>(loud.data());
    header.dwBufferLength = kSamples * 2;
    ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_done(header));
    EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    // Restores full volume before closing, so the setting made here does not carry into later
    // tests.
    waveOutSetVolume(nullptr, 0xFFFFFFFF);
    ASSERT_EQ(waveOutClose(device), (MMRESULT)MMSYSERR_NOERROR);

    std::vector<int16_t> written = read_samples(path);
    std::remove(path.c_str());
    // Three buffers of 400 samples plus one of 400 give 1600 samples.
    ASSERT_EQ(written.size(), expected.size() + kSamples);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
    // 20000 scaled by 0x8000/0xFFFF is about 10000.15, so a tolerance of 1 allows for rounding.
    EXPECT_NEAR(written[expected.size()], 10000, 1);
    // The next sample is the right channel of the same frame, at zero volume.
    EXPECT_EQ(written[expected.size() + 1], 0);
}

// Pause holds queued buffers, restart plays them, reset hands every queued buffer back at once; a queued
// buffer can be neither unprepared nor closed over.
TEST(WaveOutTest, PauseRestartResetAndQueuedBuffers) {
    DeviceVariable out("KTW_WAVE_OUT_DEVICE", "null");
    WAVEFORMATEX format = pcm_format(2, 48000);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), (MMRESULT)MMSYSERR_NOERROR);
    // Pausing before any write keeps the queued buffers from starting.
    ASSERT_EQ(waveOutPause(device), (MMRESULT)MMSYSERR_NOERROR);
    // 480 frames at 48 kHz is 10 ms; all three headers share this buffer, which is only read.
    std::vector<int16_t> samples(2 * 480);
    WAVEHDR headers[3] = {};
    for (WAVEHDR& header : headers) {
        header.lpData = reinterpret_cast<char*>(samples.data());
        header.dwBufferLength = DWORD(samples.size() * 2);
        ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }
    // A header already in the queue cannot be written again.
    EXPECT_EQ(waveOutWrite(device, &headers[0], sizeof(WAVEHDR)), (MMRESULT)WAVERR_STILLPLAYING);
    // 150 ms is fifteen buffer lengths, long enough for a device that ignored the pause to finish
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done(headers[0])) << "a paused device played";
    EXPECT_EQ(waveOutUnprepareHeader(device, &headers[0], sizeof(WAVEHDR)), (MMRESULT)WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(device), (MMRESULT)WAVERR_STILLPLAYING);

    ASSERT_EQ(waveOutRestart(device), (MMRESULT)MMSYSERR_NOERROR);
    // Waits only for the first buffer; the others may still be queued when reset runs.
    ASSERT_TRUE(wait_done(headers[0]));

    ASSERT_EQ(waveOutPause(device), (MMRESULT)MMSYSERR_NOERROR);
    // Reset must mark every queued header done and out of the queue, played or not.
    ASSERT_EQ(waveOutReset(device), (MMRESULT)MMSYSERR_NOERROR);
    for (WAVEHDR& header : headers) {
        EXPECT_TRUE(done(header));
        EXPECT_FALSE(header.dwFlags & WHDR_INQUEUE);
        EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }
    EXPECT_EQ(waveOutClose(device), (MMRESULT)MMSYSERR_NOERROR);
}

// A device without a clock of its own (null) still plays in real time: half a second of sound is not done
// long before half a second has passed.
TEST(WaveOutTest, PlaysAtTheDevicesRate) {
    DeviceVariable out("KTW_WAVE_OUT_DEVICE", "null");
    WAVEFORMATEX format = pcm_format(2, 48000);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), (MMRESULT)MMSYSERR_NOERROR);
    // 24000 frames at 48 kHz is half a second; the 350 ms bound allows slack for timers.
    std::vector<int16_t> samples(2 * 24000);
    WAVEHDR header = {};
    header.lpData = reinterpret_cast<char*>(samples.data());
    header.dwBufferLength = DWORD(samples.size() * 2);
    ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    auto start = Clock::now();
    ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_done(header));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350));
    waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(device), (MMRESULT)MMSYSERR_NOERROR);
}

// Records each callback under a lock, since calls arrive from another thread; data counts WIM_DATA
// messages.
struct Callbacks {
    std::mutex lock;
    std::vector<std::pair<UINT, WAVEHDR*>> seen;
    std::atomic<int> data{0};

    // instance is the Callbacks pointer passed at open; param1 is kept as a header pointer for
    // every message.
    static void CALLBACK proc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        Callbacks* self = reinterpret_cast<Callbacks*>(instance);
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back({message, reinterpret_cast<WAVEHDR*>(param1)});
        if (message == WIM_DATA) {
            self->data++;
        }
    }
};

// Capture from the null device (silence): buffers come back full, in order, with WIM_DATA; stop returns the
// partly filled one; reset returns the rest; open and close are announced.
TEST(WaveInTest, FillsBuffersInOrderAndStopAndResetReturnThem) {
    DeviceVariable in("KTW_WAVE_IN_DEVICE", "null");
    WAVEFORMATEX format = pcm_format(2, 8000);
    Callbacks callbacks;
    HWAVEIN device = nullptr;
    ASSERT_EQ(waveInOpen(&device, WAVE_MAPPER, &format, DWORD_PTR(&Callbacks::proc), DWORD_PTR(&callbacks),
                         CALLBACK_FUNCTION),
              (MMRESULT)MMSYSERR_NOERROR);
    const int kBuffers = 4;
    // 160 frames of 4 bytes is 20 ms at 8000 Hz; filling with 'x' makes captured silence show as
    // zero bytes.
    std::vector<std::vector<char>> data(kBuffers, std::vector<char>(4 * 160, 'x'));  // 20 ms each
    WAVEHDR headers[kBuffers] = {};
    for (int b = 0; b < kBuffers; b++) {
        headers[b].lpData = data[b].data();
        headers[b].dwBufferLength = DWORD(data[b].size());
        ASSERT_EQ(waveInPrepareHeader(device, &headers[b], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInAddBuffer(device, &headers[0], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(device, &headers[1], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(device), (MMRESULT)MMSYSERR_NOERROR);
    // Waiting on the second buffer relies on buffers being filled in order, so the first is
    // checked without waiting.
    ASSERT_TRUE(wait_done(headers[1]));
    EXPECT_EQ(headers[0].dwBytesRecorded, headers[0].dwBufferLength);
    EXPECT_EQ(data[0][0], 0) << "the null device captures silence";
    EXPECT_EQ(data[1].back(), 0);

    // Stopped: queued buffers stay queued; reset returns them.
    ASSERT_EQ(waveInStop(device), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(device, &headers[2], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(device, &headers[3], sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    // 100 ms is five buffer lengths, long enough for a stopped device that kept capturing to fill
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done(headers[2])) << "a stopped device captured";
    // Close is refused while buffers are still queued.
    EXPECT_EQ(waveInClose(device), (MMRESULT)WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInReset(device), (MMRESULT)MMSYSERR_NOERROR);
    EXPECT_TRUE(done(headers[2]) && done(headers[3]));
    // The buffer was returned by reset before any capture, so nothing was recorded into it.
    EXPECT_EQ(headers[2].dwBytesRecorded, 0u);
    for (WAVEHDR& header : headers) {
        EXPECT_EQ(waveInUnprepareHeader(device, &header, sizeof(WAVEHDR)), (MMRESULT)MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInClose(device), (MMRESULT)MMSYSERR_NOERROR);

    std::lock_guard<std::mutex> hold(callbacks.lock);
    // Six messages: open, four WIM_DATA in queue order, then close.
    ASSERT_EQ(callbacks.seen.size(), 6u);
    EXPECT_EQ(callbacks.seen.front().first, (UINT)WIM_OPEN);
    EXPECT_EQ(callbacks.seen[1], std::make_pair((UINT)WIM_DATA, &headers[0]));
    EXPECT_EQ(callbacks.seen[2], std::make_pair((UINT)WIM_DATA, &headers[1]));
    EXPECT_EQ(callbacks.seen[3], std::make_pair((UINT)WIM_DATA, &headers[2]));
    EXPECT_EQ(callbacks.seen[4], std::make_pair((UINT)WIM_DATA, &headers[3]));
    EXPECT_EQ(callbacks.seen.back().first, (UINT)WIM_CLOSE);
}

}  // namespace
