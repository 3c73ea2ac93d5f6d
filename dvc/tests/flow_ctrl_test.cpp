#include "dvc/flow_ctrl.h"
#include "platform/session_block.h"
#include "runtime/testing/loop_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

namespace {

// A performance counter that moves only when the test says so: one count per millisecond.
struct FakeClock {
    int64_t now = 1;
    static int64_t read(void* opaque) { return static_cast<FakeClock*>(opaque)->now; }
};

// A counter that moves 30 ms at every reading, for ticks that the loop runs.
struct SteppingClock {
    std::atomic<int64_t> now{1};
    static int64_t read(void* opaque) { return static_cast<SteppingClock*>(opaque)->now += 30; }
};

int64_t tokens_of(FLOW_CTRL_TOKEN_BUCKET* bucket) {
    EnterCriticalSection(&bucket->lock);
    const int64_t tokens = bucket->tokens;
    LeaveCriticalSection(&bucket->lock);
    return tokens;
}

uint32_t waiters_of(FLOW_CTRL_TOKEN_BUCKET* bucket) {
    EnterCriticalSection(&bucket->lock);
    const uint32_t waiters = bucket->waiters;
    LeaveCriticalSection(&bucket->lock);
    return waiters;
}

bool event_set(FLOW_CTRL_TOKEN_BUCKET* bucket) {
    return WaitForSingleObject(bucket->event, 0) == WAIT_OBJECT_0;
}

class SessionRates {
public:
    SessionRates(uint32_t clip, uint32_t disk, uint32_t usb_enable = 0, uint32_t usb_up = 0) {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::CLIP_RATE, clip);
        SessionBlock::set_u32(SessionBlock::DISK_RATE, disk);
        SessionBlock::set_u32(SessionBlock::USB_LIMIT_ENABLE, usb_enable);
        SessionBlock::set_u32(SessionBlock::USB_LIMIT_UP, usb_up);
    }
    ~SessionRates() { SessionBlock::clear(); }
};

// A dynamic-channel manager with a disk bucket of the given rate, its timer reading the test's clock.
struct DiskManager {
    explicit DiskManager(uint32_t rate) : rates(0, rate), manager(loop) {
        manager.timer()->set_counter_source(FakeClock::read, &clock, 1000);
        manager.FlowCtrlMgrInit();
        bucket = manager.find_bucket("KTW_DISK_CHANNEL");
    }
    // One tick ms milliseconds after the previous one (the first tick only starts the clock).
    void tick(int64_t ms) {
        clock.now += ms;
        manager.timer()->tick();
    }

    SessionRates rates;
    ProcessLoop loop{nullptr};  // never run: the test ticks
    FakeClock clock;
    CFlowCtrlMgr manager;
    FLOW_CTRL_TOKEN_BUCKET* bucket = nullptr;
};

TEST(FlowCtrlTest, ChargesAndRefillsKeepAtMostOneTicksBudget) {
    struct Case {
        const char* name;
        uint32_t rate;
        int64_t start;    // tokens set before the steps (INT64_MIN: leave the initial budget)
        uint64_t charge;  // charged first (0: none)
        int64_t tick_ms;  // then one tick this long (0: none)
        int64_t after_charge;
        int64_t after_tick;
        bool event_after;
    };
    const int64_t keep = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {"whole message charged past the budget, debt paid back", 20000, keep, 1500, 50, -500, 500, true},
        {"unused budget is replaced, not added to", 20000, 300, 0, 50, 300, 1000, false},
        {"a late tick brings at most one second's budget", 20000, -30000, 0, 3000, -30000, -10000, false},
        {"a debt paid exactly stays empty", 20000, -1000, 0, 50, -1000, 0, false},
        {"a 64-bit charge saturates instead of wrapping", 20000, 1, std::numeric_limits<uint64_t>::max(), 50,
         std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1000, false},
        {"the largest rate over a long stall does not overflow", 0xFFFFFFFFu, -1, 0, int64_t(1) << 40, -1,
         0xFFFFFFFEll, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskManager m(c.rate);
        ASSERT_NE(m.bucket, nullptr);
        EXPECT_EQ(tokens_of(m.bucket), int64_t(c.rate / 20));
        if (c.start != keep) {
            m.bucket->tokens = c.start;
        }
        m.tick(0);  // starts the clock; refills nothing
        if (c.charge) {
            EXPECT_EQ(m.manager.ConsumeTokens(m.bucket, c.charge), CFlowMgrBase::CHARGED);
            EXPECT_FALSE(event_set(m.bucket));
        }
        EXPECT_EQ(tokens_of(m.bucket), c.after_charge);
        if (c.tick_ms) {
            m.tick(c.tick_ms);
        }
        EXPECT_EQ(tokens_of(m.bucket), c.after_tick);
        EXPECT_EQ(event_set(m.bucket), c.event_after);
    }
}

TEST(FlowCtrlTest, ElapsedTimeIsZeroWithoutAReadingAndNeverOverflows) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(0, 5000, 1000), 0u);    // first tick
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(100, 5000, 0), 0u);     // no frequency
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(5000, 100, 1000), 0u);  // counter went back
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(1000, 1050, 1000), 50u);
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(1, 1000000000, 1000000000), 999u);
    EXPECT_EQ(CFlowCtrlTimer::elapsed_ms(1, max, 1000000000), uint64_t(max - 1) / 1000000);
}

TEST(FlowCtrlTest, BucketsFollowTheSessionsRates) {
    struct Case {
        const char* name;
        uint32_t clip, disk, usb_enable, usb_up;
        size_t dvc_buckets;
        size_t usb_buckets;
    };
    const Case cases[] = {
        {"no rates, no buckets", 0, 0, 0, 7000, 0, 0},
        {"disk only", 0, 4000, 0, 0, 1, 0},
        {"both, and usb", 2000, 4000, 1, 7000, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRates rates(c.clip, c.disk, c.usb_enable, c.usb_up);
        ProcessLoop loop(nullptr);
        CFlowCtrlMgr dvc(loop);
        ASSERT_TRUE(dvc.FlowCtrlMgrInit());
        EXPECT_EQ(dvc.bucket_count(), c.dvc_buckets);
        EXPECT_TRUE(dvc.timer()->is_armed());
        // Channel names match without regard to case.
        FLOW_CTRL_TOKEN_BUCKET* disk = dvc.find_bucket("ktw_disk_channel");
        FLOW_CTRL_TOKEN_BUCKET* clip = dvc.find_bucket("KTW_DYNVC_KtwClip");
        EXPECT_EQ(disk != nullptr, c.disk != 0);
        EXPECT_EQ(clip != nullptr, c.clip != 0);
        if (disk) {
            EXPECT_EQ(disk->rate, c.disk);
        }
        if (clip) {
            EXPECT_EQ(clip->rate, c.clip);
        }
        EXPECT_EQ(dvc.find_bucket("KTW_DYNVC_USB"), nullptr);

        CUsbFlowCtrlMgr usb(loop);
        ASSERT_TRUE(usb.UsbFlowCtrlMgrInit());
        EXPECT_EQ(usb.bucket_count(), c.usb_buckets);
        if (c.usb_buckets) {
            EXPECT_EQ(usb.first_bucket()->rate, c.usb_up);
            EXPECT_EQ(tokens_of(usb.first_bucket()), int64_t(c.usb_up / 20));
            EXPECT_EQ(usb.UsbFlowCtrlConsumeTokens(100), CFlowMgrBase::CHARGED);
        } else {
            EXPECT_EQ(usb.UsbFlowCtrlConsumeTokens(100), CFlowMgrBase::NO_BUCKET);
        }

        dvc.Stop();
        EXPECT_FALSE(dvc.timer()->is_armed());
        EXPECT_EQ(dvc.bucket_count(), 0u);
        EXPECT_EQ(dvc.find_bucket("KTW_DISK_CHANNEL"), nullptr);
    }
}

// A sender on its own thread puts messages on a counting wire, each charged first. Between two ticks the
// wire may carry the tick's budget and at most one message more (a message is charged whole).
TEST(FlowCtrlTest, RateCapHoldsOnTheWireWithinEachRefillPeriod) {
    const uint32_t rate = 20000;  // 1000 bytes per 50 ms tick
    const uint64_t message = 300;
    DiskManager m(rate);
    ASSERT_NE(m.bucket, nullptr);

    std::atomic<uint64_t> wire{0};
    std::atomic<bool> stop{false};
    std::atomic<int> uncharged{0};
    // A period starts with a tick. Its budget and the bytes sent before it are read with the bucket's lock
    // held from the tick on, so that no charge of the new period falls between the two readings.
    uint64_t before = 0;
    int64_t budget = 0;
    auto start_period = [&](int64_t ms) {
        EnterCriticalSection(&m.bucket->lock);
        m.tick(ms);
        before = wire;
        budget = m.bucket->tokens;
        LeaveCriticalSection(&m.bucket->lock);
    };
    start_period(0);
    std::thread sender([&] {
        while (!stop) {
            const CFlowMgrBase::ChargeResult result = m.manager.ConsumeTokens(m.bucket, message);
            if (result != CFlowMgrBase::CHARGED) {
                uncharged++;
                if (result == CFlowMgrBase::NO_BUCKET) {
                    return;
                }
            }
            wire += message;
        }
    });

    for (int period = 0; period < 8; period++) {
        SCOPED_TRACE(period);
        // The period ends when the sender has spent the budget and waits for the next tick.
        ASSERT_TRUE(eventually([&] { return waiters_of(m.bucket) == 1 && tokens_of(m.bucket) <= 0; }));
        const uint64_t sent = wire - before;
        EXPECT_LE(sent, uint64_t(budget > 0 ? budget : 0) + message - 1);
        if (budget > 0) {
            EXPECT_GE(sent, uint64_t(budget));
        }
        start_period(CFlowMgrBase::TICK_MS);
    }
    EXPECT_EQ(uncharged, 0);  // every message went through a charge, none by giving up
    stop = true;
    m.manager.Stop();  // wakes the sender
    sender.join();
}

TEST(FlowCtrlTest, ZeroRateMeansNoCap) {
    SessionRates rates(0, 0);
    ProcessLoop loop(nullptr);
    CFlowCtrlMgr manager(loop);
    manager.FlowCtrlMgrInit();
    EXPECT_EQ(manager.find_bucket("KTW_DISK_CHANNEL"), nullptr);
    EXPECT_EQ(manager.find_bucket("KTW_DYNVC_KTWCLIP"), nullptr);
    // Nothing to charge: a thread other than the init thread sends without ever waiting or ticking.
    auto done = std::async(std::launch::async, [&] {
        int charged = 0;
        for (int i = 0; i < 1000; i++) {
            charged += manager.ConsumeTokens(manager.find_bucket("KTW_DISK_CHANNEL"), 1 << 20) !=
                       CFlowMgrBase::NO_BUCKET;
        }
        return charged;
    });
    EXPECT_EQ(done.get(), 0);
}

TEST(FlowCtrlTest, EmptyBucketWaitsElsewhereButNotOnTheInitThread) {
    DiskManager m(20000);
    m.bucket->tokens = 0;
    // The init thread (the main loop's, which also ticks) never waits.
    EXPECT_EQ(m.manager.ConsumeTokens(m.bucket, 10), CFlowMgrBase::OWN_THREAD);
    EXPECT_EQ(tokens_of(m.bucket), 0);
    // Another thread waits its 20 rounds and then sends uncharged.
    auto result = std::async(std::launch::async, [&] { return m.manager.ConsumeTokens(m.bucket, 10); });
    EXPECT_EQ(result.get(), CFlowMgrBase::GAVE_UP);
    EXPECT_EQ(tokens_of(m.bucket), 0);
}

TEST(FlowCtrlTest, TickOnTheLoopReleasesAWaitingSender) {
    SessionRates rates(20000, 0);
    SteppingClock clock;
    LoopThread loop_thread;
    CFlowCtrlMgr manager(loop_thread.loop);
    manager.timer()->set_counter_source(SteppingClock::read, &clock, 1000);
    manager.FlowCtrlMgrInit();  // this thread is the init thread; the sender below is not
    FLOW_CTRL_TOKEN_BUCKET* bucket = manager.find_bucket("KTW_DYNVC_KTWCLIP");
    ASSERT_NE(bucket, nullptr);
    bucket->tokens = -1;
    auto result = std::async(std::launch::async, [&] { return manager.ConsumeTokens(bucket, 10); });
    ASSERT_TRUE(eventually([&] { return waiters_of(bucket) == 1; }));
    loop_thread.start();
    EXPECT_EQ(result.get(), CFlowMgrBase::CHARGED);
    manager.Stop();
}

// Ending a manager while a sender waits on its bucket: the sender is woken and leaves before the bucket is
// freed (the sanitizer build sees any use after free), and later charges find nothing.
TEST(FlowCtrlTest, StopQuiescesWaitingSendersBeforeFreeingBuckets) {
    DiskManager m(20000);
    m.bucket->tokens = -1000000;
    std::vector<std::future<CFlowMgrBase::ChargeResult>> senders;
    for (int i = 0; i < 3; i++) {
        senders.push_back(
            std::async(std::launch::async, [&] { return m.manager.ConsumeTokens(m.bucket, 10); }));
    }
    ASSERT_TRUE(eventually([&] { return waiters_of(m.bucket) == 3; }));
    FLOW_CTRL_TOKEN_BUCKET* stale = m.bucket;
    m.manager.Stop();
    for (auto& sender : senders) {
        EXPECT_EQ(sender.get(), CFlowMgrBase::NO_BUCKET);
    }
    EXPECT_EQ(m.manager.ConsumeTokens(stale, 10), CFlowMgrBase::NO_BUCKET);
}

}  // namespace
