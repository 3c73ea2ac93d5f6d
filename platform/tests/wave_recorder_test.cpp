#include "platform/platform.h"
#include "platform/wave_recorder.h"
#include "runtime/exception.h"
#include "winapi/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

class InputDevice {
public:
    explicit InputDevice(const char* name) { setenv("KTW_WAVE_IN_DEVICE", name, 1); }
    ~InputDevice() { unsetenv("KTW_WAVE_IN_DEVICE"); }
};

class Client : public Platform::RecordClient {
public:
    void add_event_source(EventSources::Trigger& trigger) override { triggers.push_back(&trigger); }
    void remove_event_source(EventSources::Trigger& trigger) override { removed.push_back(&trigger); }
    void push_frame(const uint8_t* frame, uint32_t size) override {
        sizes.push_back(size);
        for (uint32_t i = 0; i < size; i++) {
            nonzero += frame[i] != 0;
        }
    }

    std::vector<EventSources::Trigger*> triggers;
    std::vector<EventSources::Trigger*> removed;
    std::vector<uint32_t> sizes;
    size_t nonzero = 0;
};

TEST(WaveRecorderTest, RefusesWhatItCannotCaptureWithoutTouchingTheClient) {
    Client client;
    {
        InputDevice device("hw:97,0");
        try {
            Platform::create_recorder(client, 48000, 2, 480);
            FAIL() << "no device, no recorder";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "cannot open playback device");
        }
    }
    InputDevice device("null");
    // Below 512 Hz the ring had no buffer and the buffer index divided by zero.
    for (uint32_t rate : {0u, 511u, 7999u, 192001u}) {
        EXPECT_THROW(WaveRecorder(client, rate, 2, 480), Exception) << rate;
    }
    EXPECT_THROW(WaveRecorder(client, 48000, 2, 0), Exception);
    EXPECT_TRUE(client.triggers.empty());
}

// The null device captures silence at its rate: whole frames reach the client on the loop's turn, the
// recorder joins and leaves the client's loop, and a stop and a new start go on capturing.
TEST(WaveRecorderTest, HandsWholeFramesToTheClientBetweenStartAndStop) {
    InputDevice device("null");
    Client client;
    std::unique_ptr<WaveRecorder> recorder(new WaveRecorder(client, 8000, 2, 160));
    EXPECT_EQ(recorder->buffer_count(), 15u);
    ASSERT_EQ(client.triggers.size(), 1u);
    EXPECT_EQ(client.triggers[0], recorder.get());
    for (int round = 0; round < 2; round++) {
        client.sizes.clear();
        recorder->start();
        test_support::wait_until(
            10000, [&] { return client.sizes.size() >= 20; },
            [&] {
                recorder->on_event();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        recorder->stop();
        ASSERT_GE(client.sizes.size(), 20u) << round;
        for (uint32_t size : client.sizes) {
            EXPECT_EQ(size, 640u);
        }
    }
    EXPECT_EQ(client.nonzero, 0u);
    recorder.reset();
    ASSERT_EQ(client.removed.size(), 1u);
}

// A start or a close that came while the device's thread was dropping the stopped capture was never seen:
// the thread then waited for what had already been asked, so no frame came until the next stop, or the
// close waited for the thread for ever. The thread drops the capture at its first turn after the stop,
// within a chunk's time (10 ms): the next start, or the close, follows the stop after a pause swept over
// that time, with two threads keeping the cores busy so that the device's thread is also preempted
// anywhere. Every start brings frames, every close returns.
TEST(WaveRecorderTest, EveryStartAfterAStopCapturesAgainAndCloseReturns) {
    InputDevice device("null");
    Client client;
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; i++) {
        busy.emplace_back([&done] {
            while (!done) {
            }
        });
    }
    int silent = 0;
    uint32_t pause_us = 0;
    auto next_pause = [&pause_us] {
        pause_us = (pause_us + 37) % 12000;
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    };
    for (int round = 0; round < 100 && silent == 0; round++) {
        WaveRecorder recorder(client, 8000, 2, 160);
        for (int start = 0; start < 4 && silent == 0; start++) {
            client.sizes.clear();
            recorder.start();
            // The deadline is only a way out: frames come every 20 ms.
            test_support::wait_until(
                10000, [&] { return !client.sizes.empty(); },
                [&] {
                    recorder.on_event();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
            recorder.stop();
            if (client.sizes.empty()) {
                ADD_FAILURE() << "no frame after start " << start << " of round " << round;
                silent++;
            }
            next_pause();
        }
        // Leaving the round closes the device after its last stop and pause.
    }
    done = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
}

}  // namespace
