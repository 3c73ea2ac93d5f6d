// Token-bucket flow control: caps the rate at which the dynamic-channel plug-ins (disk mapping, clipboard)
// and the USB redirection send to the server. A bucket holds a byte budget refilled every 50 ms from its
// rate (bytes per second); each outgoing message is charged to it whole, and a sender whose bucket is
// exhausted waits on it (at most 20 x 50 ms, then the message goes anyway).
//
// Two managers hold the buckets: CFlowCtrlMgr for the dynamic channels (made per connection by
// DvcManager::Init, charged by RedClient::send_agent_raw_message) and CUsbFlowCtrlMgr for the USB
// redirection (made by the first rate-limited USB channel, charged by the channels). Both refill from a
// CFlowCtrlTimer armed on the application's main loop.
//
// Budgets and charges are 64-bit and saturate; ending a manager wakes the senders waiting on its buckets and
// waits until every charge has left before the buckets are freed.
#pragma once

#include "runtime/process_loop.h"
#include "runtime/threads.h"
#include "runtime/timer.h"
#include "winapi/windows.h"

#include <cstdint>
#include <list>
#include <string>

// One capped traffic class. The lock guards every field below it.
struct FLOW_CTRL_TOKEN_BUCKET {
    CRITICAL_SECTION lock;
    HANDLE event;      // manual reset: set when the budget turns positive, reset when a charge empties it
    uint32_t rate;     // bytes per second
    int64_t tokens;    // may go below zero: a debt the next refills pay back
    char* name;        // heap copy
    uint32_t waiters;  // senders waiting on the event now
    bool closing;      // the bucket is being ended: waiters leave without charging
};

// Zeroes the bucket, makes its lock and event and gives it 50 ms of budget (rate / 20). 1 on success; 0 (the
// failure logged, nothing left to free) otherwise.
int InitFlowCtrlTokenBuckets(uint32_t rate, FLOW_CTRL_TOKEN_BUCKET* bucket, const char* name);

class CFlowMgrBase;

// The refill tick, every 50 ms on the loop it is armed on. Reference counted (Timer): the manager holds one
// reference, the loop's timers queue another while it is armed.
class CFlowCtrlTimer : public Timer {
public:
    // The performance counter as the timer reads it; tests give their own clock.
    typedef int64_t (*CounterSource)(void* opaque);

    explicit CFlowCtrlTimer(CFlowMgrBase* manager);

    void response(AbstractProcessLoop& events_loop) override;
    // The same tick outside a loop (tests drive it with their clock).
    void tick();

    void set_counter_source(CounterSource source, void* opaque, int64_t frequency);
    void set_init_thread(DWORD thread_id) { _init_thread = thread_id; }
    DWORD init_thread() const { return _init_thread; }
    // The manager is gone: a tick that still runs does nothing.
    void detach() { _manager = nullptr; }

    // Milliseconds between two counter readings, truncated; 0 when the frequency or either reading is 0 or
    // the counter went backwards. Never overflows.
    static uint64_t elapsed_ms(int64_t last, int64_t current, int64_t frequency);

private:
    int64_t read_counter();

    int64_t _last;
    int64_t _current;
    int64_t _frequency;
    CFlowMgrBase* _manager;  // main-loop thread only
    DWORD _init_thread;
    CounterSource _source;
    void* _source_opaque;
};

class CFlowMgrBase {
public:
    static const uint32_t TICK_MS = 50;
    static const int CHARGE_ROUNDS = 20;

    enum ChargeResult {
        CHARGED = 0,     // the bucket had budget and the whole message was charged
        OWN_THREAD = 1,  // empty bucket on the init thread: not charged, not waited
        GAVE_UP = 2,     // 20 waits without budget: not charged, the message goes anyway
        NO_BUCKET = 3,   // nothing to charge (no bucket, or the manager is ending)
    };

    // loop: the application's main loop, where the refill timer runs.
    explicit CFlowMgrBase(ProcessLoop& loop);
    virtual ~CFlowMgrBase();

    CFlowMgrBase(const CFlowMgrBase&) = delete;
    CFlowMgrBase& operator=(const CFlowMgrBase&) = delete;

    // Refills every bucket of the list for the elapsed milliseconds: amount = rate x elapsed / 1000, at most
    // the rate; a positive budget is replaced by the amount, a debt is reduced by it. Returns 0.
    virtual int RefillTokens(uint32_t ignored, uint64_t elapsed_ms);

    // Charges bytes to the bucket (see ChargeResult). The bucket must belong to this manager. Any thread.
    ChargeResult ConsumeTokens(FLOW_CTRL_TOKEN_BUCKET* bucket, uint64_t bytes);

    // The first bucket whose name equals name without regard to case, or null.
    FLOW_CTRL_TOKEN_BUCKET* find_bucket(const char* name);
    FLOW_CTRL_TOKEN_BUCKET* first_bucket();

    // Deactivates the timer on the loop, wakes and waits out every sender still charging, and frees the
    // buckets. Later charges find nothing to charge. Safe to call more than once.
    void Stop();

    CFlowCtrlTimer* timer() { return _timer; }
    size_t bucket_count() const { return _buckets.size(); }

protected:
    // Arms the timer (50 ms) on the loop and records the calling thread as the one whose charges never wait.
    void start_timer();
    // Makes a bucket and appends it; a bucket that cannot be made is logged and left out.
    void add_bucket(uint32_t rate, const char* name);

private:
    ProcessLoop& _loop;
    CFlowCtrlTimer* _timer;
    std::list<FLOW_CTRL_TOKEN_BUCKET*> _buckets;  // built at init, changed again only by Stop

    Mutex _users_lock;
    Condition _users_gone;
    uint32_t _users;  // charges in progress
    bool _ending;
};

// The dynamic channels' buckets: "KTW_DISK_CHANNEL" (SessionBlock disk rate) and "KTW_DYNVC_KTWCLIP"
// (clipboard rate), each only when its rate is nonzero.
class CFlowCtrlMgr : public CFlowMgrBase {
public:
    explicit CFlowCtrlMgr(ProcessLoop& loop) : CFlowMgrBase(loop) {}
    bool FlowCtrlMgrInit();
};

// The USB redirection's bucket: "KTW_DYNVC_USB" with the session's upward limit as its rate, when the
// session's USB limit is enabled.
class CUsbFlowCtrlMgr : public CFlowMgrBase {
public:
    explicit CUsbFlowCtrlMgr(ProcessLoop& loop) : CFlowMgrBase(loop) {}
    bool UsbFlowCtrlMgrInit();
    // Charges the first bucket (none: returns at once). The USB channels call it for every data message
    // they send; it may wait up to about a second.
    ChargeResult UsbFlowCtrlConsumeTokens(uint64_t bytes);
};
