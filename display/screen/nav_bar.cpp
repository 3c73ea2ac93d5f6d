/*
 * Starts the navigation-bar process, hands it the session window and title, and restarts it
 * whenever it ends. CreateNavBar reads the program's folder from the registry and starts the
 * program suspended. It waits on a named ready event and then finds the bar's window by
 * enumeration, sending it a WM_COPYDATA block built by start_block. The atomics below record the
 * bar's window and process for window(), process_id() and forget(). NavBarWatch runs a thread that
 * calls CreateNavBar and then polls the recorded process, recreating the bar each time it exits,
 * until stopped or a restart fails.
 */
#include "display/screen/nav_bar.h"

#include "app/application_interface.h"
#include "app/network_probe.h"
#include "runtime/log.h"
#include "runtime/threads.h"

#include <cstdio>
#include <cstring>

namespace {

// Both are read and written from the watch thread and callers' threads alike; NO_PROCESS marks
// that no bar is recorded.
std::atomic<HWND> bar_window{nullptr};
std::atomic<DWORD> bar_process{nav_bar::NO_PROCESS};
// How long WaitForNavbarFinishInit waits for the ready event, adjustable through
// set_ready_wait_ms.
std::atomic<DWORD> ready_wait{nav_bar::READY_WAIT_MS};

// The bar's window, also where the network probe sends its quality notices (0x909).
void record_window(HWND window) {
    bar_window.store(window);
    NetworkProbe::set_nav_bar_window(window);
}

// The recorded bar's process, to be waited on: null when none is recorded, or (ERROR_INVALID_PARAMETER) when
// it has ended and is gone already.
HANDLE open_bar() {
    const DWORD id = bar_process.load();
    if (id == nav_bar::NO_PROCESS) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    return OpenProcess(SYNCHRONIZE, FALSE, id);
}

std::u16string cut_title(const std::u16string& title) {
    // Keeps at most TITLE_UNITS - 1 units and then drops everything from the first NUL on, so the
    // zero-filled block always has at least one zero unit after the title.
    std::u16string cut = title.substr(0, nav_bar::TITLE_UNITS - 1);
    size_t end = cut.find(u'\0');
    return end == std::u16string::npos ? cut : cut.substr(0, end);
}

struct FindBar {
    DWORD process_id;
    HWND session_window;
    const std::u16string* title;
    bool stopped = false;
    bool recorded = false;
};

BOOL CALLBACK offer_block(HWND window, LPARAM parameter) {
    auto* find = reinterpret_cast<FindBar*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Only a window of the started process that is also the first window FindWindowW finds for the
    // bar's class takes the block; every other window continues the enumeration.
    if (owner != find->process_id || FindWindowW(nav_bar::WINDOW_CLASS, nullptr) != window) {
        return TRUE;
    }
    auto block =
        nav_bar::start_block(ApplicationInterface::found_monitor_count, find->session_window, *find->title);
    // dwData is 0; the bar's reply in result is not read, and a timed-out send still records the
    // window.
    COPYDATASTRUCT copy{0, static_cast<DWORD>(block.size()), block.data()};
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(find->session_window),
                        reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, nav_bar::SEND_TIMEOUT_MS, &result);
    record_window(window);
    bar_process.store(owner);
    find->recorded = true;
    find->stopped = true;
    // Returning FALSE makes EnumWindows fail as well, so the last error is cleared, leaving
    // find.stopped as what tells a stop from a real failure.
    SetLastError(0);
    return FALSE;
}

}  // namespace

namespace nav_bar {

HWND window() {
    return bar_window.load();
}

DWORD process_id() {
    return bar_process.load();
}

void forget() {
    record_window(nullptr);
    bar_process.store(NO_PROCESS);
}

DWORD ready_wait_ms() {
    return ready_wait.load();
}

void set_ready_wait_ms(DWORD ms) {
    ready_wait.store(ms);
}

std::array<uint8_t, BLOCK_SIZE> start_block(uint32_t monitors, HWND session_window,
                                            const std::u16string& title) {
    std::array<uint8_t, BLOCK_SIZE> block{};
    // Layout, little-endian throughout: bytes 0-3 the monitor count, 4-7 the low 32 bits of the
    // handle, then the title as UTF-16 from byte 8; e.g. 2 monitors gives bytes 02 00 00 00.
    uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session_window));
    for (size_t i = 0; i < 4; ++i) {
        block[i] = static_cast<uint8_t>(monitors >> (8 * i));
        block[4 + i] = static_cast<uint8_t>(handle >> (8 * i));
    }
    std::u16string cut = cut_title(title);
    for (size_t i = 0; i < cut.size(); ++i) {
        block[8 + 2 * i] = static_cast<uint8_t>(cut[i]);
        block[8 + 2 * i + 1] = static_cast<uint8_t>(cut[i] >> 8);
    }
    return block;
}

}  // namespace nav_bar

using namespace nav_bar;

int WaitForNavbarFinishInit(HANDLE process, HANDLE thread, DWORD process_id, DWORD thread_id) {
    char name[64];
    // The event is named from the decimal process id followed by READY_EVENT_SUFFIX, and it is
    // created before the suspended process resumes, so it exists by the time the bar looks for it.
    std::snprintf(name, sizeof(name), "%lu%s", static_cast<unsigned long>(process_id), READY_EVENT_SUFFIX);
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, name);
    if (!ready) {
        LOG_ERROR("CreateEvent %s Failed.Err: %u", name, static_cast<unsigned>(GetLastError()));
        return 0;
    }
    // A failed resume is only logged; the wait below then simply times out.
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        LOG_ERROR("ResumeThread Failed.Err: %u", static_cast<unsigned>(GetLastError()));
    }
    DWORD waited = WaitForSingleObject(ready, ready_wait_ms());
    int result = 1;
    // An abandoned wait counts as ready, as a signalled one does; a timeout or failure gives 0.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        LOG_ERROR("WaitForSingleObject Failed.dwRe:%u Err: %u", static_cast<unsigned>(waited),
                  static_cast<unsigned>(GetLastError()));
        result = 0;
    }
    CloseHandle(ready);
    return result;
}

int CreateNavBar(HWND session_window, const std::u16string& title) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, REGISTRY_KEY, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        LOG_ERROR("Open reg RemoteAppClient path  failed!Err:%u", static_cast<unsigned>(status));
        return 0;
    }
    // The folder must be a terminated string within the buffer.
    WCHAR folder[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof(folder);
    status = RegQueryValueExW(key, REGISTRY_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    bool terminated = false;
    // Scans only the bytes RegQueryValueExW reported, looking for a NUL inside them, so a value
    // without one is rejected rather than read past its end.
    for (DWORD i = 0; status == ERROR_SUCCESS && i < size / sizeof(WCHAR) && !terminated; ++i) {
        terminated = folder[i] == 0;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !terminated) {
        LOG_ERROR("Query value(path) failed.Err:%u",
                  static_cast<unsigned>(status != ERROR_SUCCESS ? status : ERROR_INVALID_DATA));
        RegCloseKey(key);
        return 0;
    }
    WCHAR command[MAX_PATH] = {};
    // The folder is copied up to MAX_PATH - 1 units, so command stays NUL-terminated before
    // PathAppendW adds PROGRAM.
    std::u16string(folder).copy(command, MAX_PATH - 1);
    PROCESS_INFORMATION process{};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    int result = 0;
    if (!PathAppendW(command, PROGRAM) ||
        !CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, folder,
                        &startup, &process)) {
        LOG_ERROR("Start VoranthGNavBar Failed.Err: %u.", static_cast<unsigned>(GetLastError()));
    } else if (!WaitForNavbarFinishInit(process.hProcess, process.hThread, process.dwProcessId,
                                        process.dwThreadId)) {
        LOG_ERROR("WaitForNavbarFinishInit Failed.Err: %u", static_cast<unsigned>(GetLastError()));
        TerminateProcess(process.hProcess, 0);
    } else {
        FindBar find{process.dwProcessId, session_window, &title};
        EnumWindows(offer_block, reinterpret_cast<LPARAM>(&find));
        // offer_block sets stopped only together with recorded, so the final else is reached only
        // when bar_process was reset to NO_PROCESS, for example by forget(), after offer_block
        // stored it.
        if (!find.stopped) {
            result = 1;  // the bar shows no window: it runs, and nothing is recorded
        } else if (find.recorded && bar_process.load() != NO_PROCESS) {
            result = 1;
        } else {
            LOG_ERROR("Start EnumWindows Failed.Err: %u.", static_cast<unsigned>(GetLastError()));
            TerminateProcess(process.hProcess, 0);
        }
    }
    if (process.hThread) {
        CloseHandle(process.hThread);
    }
    if (process.hProcess) {
        CloseHandle(process.hProcess);
    }
    RegCloseKey(key);
    return result;
}

// What the watch thread uses, shared with the watch object so that the thread may outlive it.
struct NavBarWatch::State {
    // Cleared by stop() or by the thread itself when it ends; the other two fields are taken under
    // lock.
    std::atomic<bool> running{false};
    Mutex lock;
    HWND session_window = nullptr;  // lock
    std::u16string title;           // lock
};

NavBarWatch::NavBarWatch() : _state(std::make_shared<State>()) {}

// The thread is not joined: it keeps its own reference to the state and ends at its next poll.
NavBarWatch::~NavBarWatch() {
    stop();
    if (_thread) {
        CloseHandle(_thread);
    }
}

bool NavBarWatch::Start(HWND session_window, const std::u16string& title) {
    {
        Lock hold(_state->lock);
        _state->session_window = session_window;
        _state->title = cut_title(title);
    }
    // While a watch runs, the new window and title are stored but not picked up, because Run
    // copied them when it started.
    if (_state->running.exchange(true)) {
        return true;
    }
    if (_thread) {
        CloseHandle(_thread);  // an earlier watch that has ended
    }
    // The thread gets its own heap reference to the state; ThreadEntry takes ownership, and it is
    // deleted here if the thread never starts.
    auto* held = new std::shared_ptr<State>(_state);
    _thread = CreateThread(nullptr, 0, ThreadEntry, held, 0, nullptr);
    if (!_thread) {
        delete held;
        _state->running.store(false);
    }
    return _state->running.load();
}

void NavBarWatch::stop() {
    _state->running.store(false);
}

bool NavBarWatch::running() const {
    return _state->running.load();
}

DWORD WINAPI NavBarWatch::ThreadEntry(LPVOID parameter) {
    if (!parameter) {
        return 1;
    }
    std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(parameter));
    Run(**held);
    return 0;
}

void NavBarWatch::Run(State& state) {
    HWND session_window;
    std::u16string title;
    {
        Lock hold(state.lock);
        session_window = state.session_window;
        title = state.title;
    }
    if (!session_window) {
        LOG_ERROR("message window is null");
        return;
    }
    // An already recorded bar is watched as it is, not started again.
    if (bar_process.load() == NO_PROCESS && !CreateNavBar(session_window, title)) {
        LOG_ERROR("navbar init fail");
        return;
    }
    LOG_INFO("enter navbar monitor");
    HANDLE process = open_bar();
    // A bar that ended before the watch could open it is gone as one that ends under it.
    bool gone = !process && GetLastError() == ERROR_INVALID_PARAMETER;
    while (state.running.load() && (process || gone)) {
        // Any result other than a timeout, including a failed wait, is treated as the bar having
        // exited.
        if (process && WaitForSingleObject(process, WATCH_POLL_MS) == WAIT_TIMEOUT) {
            continue;
        }
        gone = false;
        LOG_INFO("navbar exit");
        record_window(nullptr);
        if (process) {
            CloseHandle(process);
            process = nullptr;
        }
        if (!state.running.load()) {
            break;
        }
        if (!CreateNavBar(session_window, title)) {
            LOG_INFO("create navbar fail");
            break;
        }
        LOG_INFO("recreate navbar success");
        process = open_bar();
        // If CreateNavBar succeeded without recording a process, open_bar fails with
        // ERROR_NOT_FOUND, gone stays false, and the loop ends.
        gone = !process && GetLastError() == ERROR_INVALID_PARAMETER;
    }
    bar_process.store(NO_PROCESS);
    // When the thread ended on its own rather than through stop(), the session window is told it
    // gave up; running is left false in both cases, so Start can begin a new watch.
    if (state.running.exchange(false)) {
        SendMessageW(session_window, MSG_GAVE_UP, 0, 0);
    }
    if (process) {
        CloseHandle(process);
    }
}
