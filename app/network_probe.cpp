/*
 * Measures the session's link for NetworkProbe. A timer-queue timer calls send_ping once per
 * period. Each tick either hands a numbered ping, stamped with the performance counter, to the
 * post_ping hook, or runs an ICMP echo through the icmp_ping hook. The echo runs when the server
 * takes no ping or when earlier pings are still outstanding. Echo results become a quality from 0
 * to 5, which is written into the process-wide network statistics under their lock and posted to
 * the navigation bar window. A second timer calls the stored guest-address request. stop, also run
 * by the destructor, deletes both queues and waits for running call-backs.
 */
#include "app/network_probe.h"

#include "platform/session_block.h"
#include "runtime/log.h"
#include "transport/channel/network_stats.h"

namespace {

// Shared by every probe in the process and written from any thread, so a launcher can set it
// before or after a probe exists.
std::atomic<HWND> nav_bar{nullptr};

// Posted as the delay when the echo failed or came back too late: one second in microseconds, the
// same cut that request_icmp_ping applies.
const uint32_t UNANSWERED_DELAY_US = 1000000;

}  // namespace

NetworkProbe::NetworkProbe(const Hooks& hooks)
    : _hooks(hooks), _ping_queue(nullptr), _guest_address_queue(nullptr), _ping_counter(0) {}

NetworkProbe::~NetworkProbe() {
    stop();
}

void NetworkProbe::set_nav_bar_window(HWND window) {
    nav_bar = window;
}

HWND NetworkProbe::nav_bar_window() {
    return nav_bar;
}

void NetworkProbe::notify_nav_bar(uint32_t quality, uint32_t delay_us) {
    // The atomic is loaded once, so the null check and the post use the same handle even if
    // another thread clears it in between.
    HWND window = nav_bar;
    if (!window) {
        return;
    }
    PostMessageW(window, WM_NETWORK_QUALITY, WPARAM(quality), LPARAM(delay_us));
}

// Each bound passed costs one step. For 35 ms: not under 10 gives 4, not under 20 gives 3, under
// 50 returns 3. Under 10 returns 5, and 150 or more falls through to 0.
uint32_t NetworkProbe::quality_of_round_trip(uint32_t round_trip_ms) {
    static const uint32_t kBounds[] = {10, 20, 50, 100, 150};
    uint32_t quality = 5;
    for (uint32_t bound : kBounds) {
        if (round_trip_ms < bound) {
            return quality;
        }
        quality--;
    }
    return 0;
}

// ---- Timers ----

void CALLBACK NetworkProbe::ping_routine(PVOID parameter, BOOLEAN) {
    // parameter is the probe's this, as passed to CreateTimerQueueTimer.
    if (!parameter) {
        LOG_ERROR("TimerPing lpParam is NULL");
        return;
    }
    static_cast<NetworkProbe*>(parameter)->send_ping();
}

void CALLBACK NetworkProbe::guest_address_routine(PVOID parameter, BOOLEAN) {
    if (!parameter) {
        LOG_ERROR("TimerRoutine lpParam is NULL");
        return;
    }
    NetworkProbe* probe = static_cast<NetworkProbe*>(parameter);
    // The request is stored before its timer is created, so the first tick, which is due at once,
    // already finds it.
    if (probe->_guest_address_request) {
        probe->_guest_address_request();
    }
}

void NetworkProbe::start_ping_timer() {
    // The statistics lock is made on first use, so the network dialog can read the record before any ping.
    { NetworkStatsLock touch; }
    Lock lock(_timers_lock);
    // A second start is a no-op, so one probe never runs two ping timers.
    if (_ping_queue) {
        return;
    }
    HANDLE queue = CreateTimerQueue();
    if (!queue) {
        LOG_ERROR("Create ping timer queue failed (%d)", int(GetLastError()));
        return;
    }
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, queue, ping_routine, this, 0, PING_PERIOD_MS, WT_EXECUTEDEFAULT)) {
        LOG_ERROR("CreateTimerQueue failed (%d)", int(GetLastError()));
        // The queue is dropped and _ping_queue stays null, so a later call can try again.
        DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
        return;
    }
    _ping_queue = queue;
}

void NetworkProbe::start_guest_address_timer(const std::function<void()>& request) {
    Lock lock(_timers_lock);
    if (_guest_address_queue) {
        return;
    }
    HANDLE queue = CreateTimerQueue();
    if (!queue) {
        LOG_ERROR("CreateTimerQueue failed (%d)", int(GetLastError()));
        return;
    }
    _guest_address_request = request;
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, queue, guest_address_routine, this, 0, GUEST_ADDRESS_PERIOD_MS,
                               WT_EXECUTEDEFAULT)) {
        LOG_ERROR("CreateTimerQueue failed (%d)", int(GetLastError()));
        DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
        return;
    }
    _guest_address_queue = queue;
}

bool NetworkProbe::ping_timer_running() {
    Lock lock(_timers_lock);
    return _ping_queue != nullptr;
}

void NetworkProbe::delete_queue(HANDLE& queue) {
    if (queue) {
        // INVALID_HANDLE_VALUE: returns once a running call-back has ended, so what it uses may go after.
        DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
        // Nulling the handle lets stop run twice, explicitly and from the destructor, without
        // deleting the queue again.
        queue = nullptr;
    }
}

void NetworkProbe::stop() {
    Lock lock(_timers_lock);
    delete_queue(_ping_queue);
    delete_queue(_guest_address_queue);
}

// ---- Ping and ICMP ----

void NetworkProbe::send_ping() {
    Lock tick(_ping_lock);
    // A missing hook counts as a server that takes pings.
    if (_hooks.server_takes_ping && !_hooks.server_takes_ping()) {
        // Nothing would ever answer a ping: the echo measures the link, and is what the dialog counts.
        bool answered = request_icmp_ping();
        NetworkStatsLock lock;
        lock.stats().pings_sent++;
        lock.stats().total_pings_sent++;
        if (answered) {
            lock.stats().pongs_received++;
        }
        return;
    }
    // With last_pong_id 4, id 6 triggers an echo (6 > 5), while id 5 does not.
    uint32_t id = _ping_counter;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint32_t last_answered;
    {
        NetworkStatsLock lock;
        last_answered = lock.stats().last_pong_id;
    }
    // Unsigned as the ids are: a ping before the last answered one is still outstanding.
    if (id > last_answered + 1) {
        request_icmp_ping();
    }
    // The id advances even when post_ping drops the ping because nothing is connected.
    _ping_counter = id + 1;
    if (_hooks.post_ping) {
        _hooks.post_ping(id, uint64_t(counter.QuadPart));
    }
    NetworkStatsLock lock;
    lock.stats().pings_sent++;
    lock.stats().total_pings_sent++;
}

bool NetworkProbe::link_state_to_log(uint32_t state) {
    const uint64_t now = _hooks.now_ms ? _hooks.now_ms() : GetTickCount64();
    return _link_log.due(state, now, LINK_LOG_PERIOD_MS);
}

bool NetworkProbe::request_icmp_ping() {
    double round_trip_ms = 0;
    bool answered = _hooks.icmp_ping && _hooks.icmp_ping(&round_trip_ms);
    // A 1200 ms echo is answered but not in time, so its quality is 0.
    const bool in_time = answered && round_trip_ms >= 0 && round_trip_ms / 1000 < 1.0;
    // The cast truncates: 9.7 ms becomes 9, which gives quality 5.
    const uint32_t quality = in_time ? quality_of_round_trip(uint32_t(round_trip_ms)) : 0;
    if (answered) {
        LOG_DEBUG("icmp %lf", round_trip_ms * 1000);
    }
    // Late and missing answers share LINK_UNANSWERED, so switching between them is not a change of
    // state.
    if (link_state_to_log(in_time ? quality : LINK_UNANSWERED)) {
        if (in_time) {
            LOG_INFO("icmp %lf: link quality %u", round_trip_ms * 1000, quality);
        } else if (answered) {
            LOG_INFO("icmp %lf: no answer within a second, link quality 0", round_trip_ms * 1000);
        } else {
            LOG_INFO("icmp: no answer, link quality 0");
        }
    }
    if (in_time) {
        uint32_t delay_us = uint32_t(round_trip_ms * 1000);
        {
            NetworkStatsLock lock;
            lock.stats().icmp_state = 1;
            lock.stats().delay_us = delay_us;
            lock.stats().quality = quality;
        }
        notify_nav_bar(quality, delay_us);
        return true;
    }
    {
        NetworkStatsLock lock;
        lock.stats().icmp_state = 0;
    }
    bool pc_in_one = _hooks.pc_in_one_mode && _hooks.pc_in_one_mode();
    // With probe notices off in PC-in-one mode, failures reach the bar no more, while answered
    // echoes above still do.
    if (SessionBlock::no_probe_notices() != 0 && pc_in_one) {
        return false;
    }
    notify_nav_bar(0, UNANSWERED_DELAY_US);
    return false;
}
