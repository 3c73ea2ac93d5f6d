/*
 * Implements the token buckets, their refill timer and the two managers declared in the header. A
 * manager builds its bucket list at init and then arms a CFlowCtrlTimer, which on each tick turns
 * the performance-counter gap into milliseconds and calls RefillTokens. ConsumeTokens charges a
 * whole message under the bucket's lock, or waits on the bucket's event for a refill. _users_lock
 * guards _ending and the count of charges in progress, so Stop can wake the waiters and free the
 * buckets only after every charge has left.
 */
#include "dvc/flow_ctrl.h"

#include "platform/session_block.h"
#include "runtime/log.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

namespace {

// Clamps at the int64 limits instead of overflowing, so a budget near INT64_MAX plus a refill
// stays at INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
        return std::numeric_limits<int64_t>::max();
    }
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
        return std::numeric_limits<int64_t>::min();
    }
    return a + b;
}

// a - bytes, where a message may be as large as a 64-bit count.
int64_t saturating_charge(int64_t a, uint64_t bytes) {
    // The distance from INT64_MIN is taken in unsigned arithmetic so no signed overflow occurs: a
    // = 100 gives room = 2^63 + 100, and any charge of at least that much pins the budget at
    // INT64_MIN.
    const uint64_t room = (uint64_t)a - (uint64_t)std::numeric_limits<int64_t>::min();  // a - INT64_MIN >= 0
    if (bytes >= room) {
        return std::numeric_limits<int64_t>::min();
    }
    return (int64_t)((uint64_t)a - bytes);
}

// A failed read yields 0, which elapsed_ms treats as no reading, so that tick refills nothing.
int64_t performance_counter(void*) {
    LARGE_INTEGER value;
    if (!QueryPerformanceCounter(&value)) {
        return 0;
    }
    return value.QuadPart;
}

// Called only from Stop, after every charge has left, so no thread still holds the lock or waits
// on the event.
void free_bucket(FLOW_CTRL_TOKEN_BUCKET* bucket) {
    CloseHandle(bucket->event);
    DeleteCriticalSection(&bucket->lock);
    free(bucket->name);
    delete bucket;
}

}  // namespace

int InitFlowCtrlTokenBuckets(uint32_t rate, FLOW_CTRL_TOKEN_BUCKET* bucket, const char* name) {
    // On any failure the caller still owns the memory and deletes it; the lock is created only
    // once nothing else can fail.
    memset(bucket, 0, sizeof(*bucket));
    bucket->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!bucket->event) {
        LOG_ERROR("create token bucket event failed, error code = %u", (unsigned)GetLastError());
        return 0;
    }
    // A null name becomes an empty copy, so strcasecmp in find_bucket never sees null.
    bucket->name = strdup(name ? name : "");
    if (!bucket->name) {
        LOG_ERROR("out of memory allocate channel name");
        CloseHandle(bucket->event);
        bucket->event = nullptr;
        return 0;
    }
    InitializeCriticalSection(&bucket->lock);
    bucket->rate = rate;
    // One 50 ms tick of budget: rate 20000 gives 1000 bytes; a rate below 20 gives 0, so the first
    // charge waits for a refill.
    bucket->tokens = rate / 20;
    return 1;
}

// ---- CFlowCtrlTimer ----

CFlowCtrlTimer::CFlowCtrlTimer(CFlowMgrBase* manager)
    : _last(0),
      _current(0),
      _frequency(0),
      _manager(manager),
      _init_thread(0),
      _source(performance_counter),
      _source_opaque(nullptr) {
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency)) {
        _frequency = frequency.QuadPart;
    }
}

void CFlowCtrlTimer::set_counter_source(CounterSource source, void* opaque, int64_t frequency) {
    _source = source;
    _source_opaque = opaque;
    _frequency = frequency;
    _last = 0;
    _current = 0;
}

int64_t CFlowCtrlTimer::read_counter() {
    return _source(_source_opaque);
}

uint64_t CFlowCtrlTimer::elapsed_ms(int64_t last, int64_t current, int64_t frequency) {
    if (frequency <= 0 || last == 0 || current == 0 || current < last) {
        return 0;
    }
    const uint64_t ticks = (uint64_t)current - (uint64_t)last;
    const uint64_t f = (uint64_t)frequency;
    // ticks x 1000 / f without the product overflowing.
    return (ticks / f) * 1000 + (ticks % f) * 1000 / f;
}

void CFlowCtrlTimer::response(AbstractProcessLoop&) {
    tick();
}

void CFlowCtrlTimer::tick() {
    // On the first tick _last is still 0, so elapsed is 0 and refilling starts with the second
    // tick.
    _current = read_counter();
    const uint64_t elapsed = elapsed_ms(_last, _current, _frequency);
    _last = read_counter();
    if (_manager) {
        // Null after Stop has detached the timer, so a late tick touches no freed bucket.
        _manager->RefillTokens(0, elapsed);
    }
}

// ---- CFlowMgrBase ----

CFlowMgrBase::CFlowMgrBase(ProcessLoop& loop)
    : _loop(loop), _timer(new CFlowCtrlTimer(this)), _users(0), _ending(false) {}

CFlowMgrBase::~CFlowMgrBase() {
    // Stop disarms the timer and detaches it before the manager drops its own reference.
    Stop();
    _timer->unref();
}

void CFlowMgrBase::start_timer() {
    // Charges made on this thread return OWN_THREAD instead of waiting; if it is the loop's
    // thread, waiting there would stall the refills it waits for.
    _timer->set_init_thread(GetCurrentThreadId());
    _loop.arm_timer(_timer, TICK_MS);
}

void CFlowMgrBase::add_bucket(uint32_t rate, const char* name) {
    FLOW_CTRL_TOKEN_BUCKET* bucket = new FLOW_CTRL_TOKEN_BUCKET;
    if (!InitFlowCtrlTokenBuckets(rate, bucket, name)) {
        delete bucket;
        return;
    }
    _buckets.push_back(bucket);
}

int CFlowMgrBase::RefillTokens(uint32_t, uint64_t elapsed_ms) {
    if (elapsed_ms == 0) {
        return 0;
    }
    for (FLOW_CTRL_TOKEN_BUCKET* bucket : _buckets) {
        // rate x elapsed / 1000, at most the rate: elapsed past a second gives the rate.
        const uint64_t amount64 =
            elapsed_ms >= 1000 ? bucket->rate : (uint64_t)bucket->rate * elapsed_ms / 1000;
        const int64_t amount = (int64_t)amount64;
        EnterCriticalSection(&bucket->lock);
        const bool was_empty = bucket->tokens <= 0;
        const int64_t refilled = saturating_add(bucket->tokens, amount);
        // Taking the minimum replaces a positive budget and shrinks a debt: tokens 300 plus 1000
        // becomes 1000, tokens -2500 plus 1000 becomes -1500.
        bucket->tokens = refilled < amount ? refilled : amount;
        // The event is set only when the budget crosses from empty to positive, waking the waiting
        // senders once.
        if (was_empty && bucket->tokens > 0) {
            SetEvent(bucket->event);
        }
        LeaveCriticalSection(&bucket->lock);
    }
    return 0;
}

FLOW_CTRL_TOKEN_BUCKET* CFlowMgrBase::find_bucket(const char* name) {
    if (!name) {
        return nullptr;
    }
    // Holding _users_lock keeps the lookup from racing Stop's _ending flag.
    Lock guard(_users_lock);
    if (_ending) {
        return nullptr;
    }
    for (FLOW_CTRL_TOKEN_BUCKET* bucket : _buckets) {
        if (strcasecmp(bucket->name, name) == 0) {
            return bucket;
        }
    }
    return nullptr;
}

FLOW_CTRL_TOKEN_BUCKET* CFlowMgrBase::first_bucket() {
    Lock guard(_users_lock);
    return _ending || _buckets.empty() ? nullptr : _buckets.front();
}

CFlowMgrBase::ChargeResult CFlowMgrBase::ConsumeTokens(FLOW_CTRL_TOKEN_BUCKET* bucket, uint64_t bytes) {
    {
        Lock guard(_users_lock);
        if (_ending || !bucket) {
            return NO_BUCKET;
        }
        bool known = false;
        for (FLOW_CTRL_TOKEN_BUCKET* b : _buckets) {
            // Only a bucket of this manager is charged; raising _users under the same lock makes
            // Stop wait for this charge before freeing it.
            known = known || b == bucket;
        }
        if (!known) {
            return NO_BUCKET;
        }
        _users++;
    }

    ChargeResult result = GAVE_UP;
    for (int round = 0; round < CHARGE_ROUNDS; round++) {
        EnterCriticalSection(&bucket->lock);
        if (bucket->closing) {
            LeaveCriticalSection(&bucket->lock);
            result = NO_BUCKET;
            break;
        }
        if (bucket->tokens > 0) {
            // Any positive budget takes the whole message, so a large one leaves a debt: 100
            // tokens less 5000 bytes leaves -4900, which later refills pay back.
            bucket->tokens = saturating_charge(bucket->tokens, bytes);
            if (bucket->tokens <= 0) {
                ResetEvent(bucket->event);
            }
            LeaveCriticalSection(&bucket->lock);
            result = CHARGED;
            break;
        }
        if (GetCurrentThreadId() == _timer->init_thread()) {
            LeaveCriticalSection(&bucket->lock);
            result = OWN_THREAD;
            break;
        }
        // waiters counts the senders blocked now; each round waits at most one tick, so 20 rounds
        // give up after about a second with GAVE_UP.
        bucket->waiters++;
        LeaveCriticalSection(&bucket->lock);
        WaitForSingleObject(bucket->event, TICK_MS);
        EnterCriticalSection(&bucket->lock);
        bucket->waiters--;
        LeaveCriticalSection(&bucket->lock);
    }

    {
        Lock guard(_users_lock);
        _users--;
        // The last charge to leave wakes a Stop waiting on _users_gone.
        if (_users == 0) {
            _users_gone.notify_all();
        }
    }
    return result;
}

void CFlowMgrBase::Stop() {
    {
        Lock guard(_users_lock);
        if (_ending) {
            return;
        }
        // Set first, so finds and charges starting from now return null or NO_BUCKET.
        _ending = true;
    }
    // No tick runs past this point: a disarm from another thread waits for a tick under way to end.
    _loop.disarm_timer(_timer);
    _timer->detach();

    // Wake the waiting senders; they see closing and leave without charging.
    for (FLOW_CTRL_TOKEN_BUCKET* bucket : _buckets) {
        EnterCriticalSection(&bucket->lock);
        bucket->closing = true;
        SetEvent(bucket->event);
        LeaveCriticalSection(&bucket->lock);
    }
    {
        Lock guard(_users_lock);
        // The buckets are freed only once no charge still holds a pointer to one.
        _users_gone.wait(guard, [this] { return _users == 0; });
    }
    for (FLOW_CTRL_TOKEN_BUCKET* bucket : _buckets) {
        free_bucket(bucket);
    }
    _buckets.clear();
}

// ---- The two managers ----

bool CFlowCtrlMgr::FlowCtrlMgrInit() {
    const uint32_t clip_rate = SessionBlock::clip_rate();
    const uint32_t disk_rate = SessionBlock::disk_rate();
    LOG_INFO("[zub config] [FlowControl] rate limite (clip map = %d, disk map = %d)", (int)clip_rate,
             (int)disk_rate);
    // The list is complete before the timer first reads it.
    if (disk_rate != 0) {
        // A zero rate makes no bucket, so that channel is never capped.
        add_bucket(disk_rate, "KTW_DISK_CHANNEL");
    }
    if (clip_rate != 0) {
        add_bucket(clip_rate, "KTW_DYNVC_KTWCLIP");
    }
    start_timer();
    return true;
}

bool CUsbFlowCtrlMgr::UsbFlowCtrlMgrInit() {
    const uint32_t enable = SessionBlock::usb_limit_enable();
    const uint32_t up = SessionBlock::usb_limit_up();
    const uint32_t down = SessionBlock::usb_limit_down();
    LOG_INFO("[zub config] [FlowControl] rate limite (usb enable=%d, limit up =%d, limit down=%d)",
             (int)enable, (int)up, (int)down);
    if (enable != 0) {
        add_bucket(up, "KTW_DYNVC_USB");
    }
    start_timer();
    return true;
}

CFlowMgrBase::ChargeResult CUsbFlowCtrlMgr::UsbFlowCtrlConsumeTokens(uint64_t bytes) {
    // The USB manager has at most one bucket, so no name lookup is needed; no bucket means nothing
    // is charged.
    FLOW_CTRL_TOKEN_BUCKET* bucket = first_bucket();
    if (!bucket) {
        return NO_BUCKET;
    }
    return ConsumeTokens(bucket, bytes);
}
