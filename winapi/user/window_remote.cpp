// Window messages between processes.
//
// A request is one SOCK_SEQPACKET record (RequestHeader), followed for WM_COPYDATA by the data in records of
// at most chunk_size bytes; the answer is one ReplyHeader record, for a window list followed by one record
// per window. Every connection carries one request. Whatever arrives is checked before use: the peer may be
// any program of this user.
#include "user/window_remote.h"

#include "kernel/event_fd.h"
#include "user/message_queue.h"
#include "kernel/runtime_folder.h"
#include "kernel/tick_clock.h"
#include "user/window_internal.h"
#include "x11/x11_connection.h"
#include "winapi/processthreadsapi.h"
#include "winapi/synchapi.h"
#include "winapi/sysinfoapi.h"
#include "kernel/signal_stack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace winapi_internal {
namespace {

constexpr uint32_t magic = 0x4B57534D;
constexpr uint32_t max_payload = 16u << 20;
constexpr size_t chunk_size = 32768;
constexpr size_t max_text = 1024;      // class names and titles in a window list, in UTF-16 units
constexpr uint32_t max_listed = 4096;  // windows one process may list
constexpr int max_connections = 64;
// Every answer, a window list too, comes from the process's listener, whatever its own threads do: only a
// stopped or stuck process is later than this, where a living one starved of the processor (a loaded
// machine) may well be later than a second.
constexpr int request_timeout_ms = 5000;

enum Kind : uint32_t { kind_post = 1, kind_send = 2, kind_list = 3, kind_query = 4 };

struct RequestHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t hwnd;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    uint64_t copy_data;  // dwData of WM_COPYDATA
    uint32_t payload_size;
    uint32_t flags;  // SMTO_*
};

struct ReplyHeader {
    uint32_t magic;
    uint32_t error;  // 0 or a Windows error code
    int64_t result;  // a window list: the answering process's desktop (desktop_key)
    uint32_t thread_id;
    uint32_t count;  // window records that follow
};

struct WindowEntry {
    uint32_t hwnd;
    uint32_t thread_id;
    uint32_t class_length;
    uint32_t title_length;
    // class name and title follow, UTF-16
};

std::atomic<int> connections{0};
// Signalled when a connection's thread ends. Never freed: detached threads may still end while the process
// exits.
std::mutex& connections_lock = *new std::mutex;
std::condition_variable& connections_ended = *new std::condition_variable;

void connection_ended() {
    std::lock_guard<std::mutex> guard(connections_lock);
    connections.fetch_sub(1);
    connections_ended.notify_all();
}

std::string socket_folder() {
    std::string base = runtime_folder();
    if (base.empty()) {
        return base;
    }
    std::string folder = base + "/windows";
    return make_private_folder(folder) ? folder : std::string();
}

bool socket_address(DWORD pid, sockaddr_un* address) {
    std::string folder = socket_folder();
    std::string path = folder + "/" + std::to_string(pid);
    if (folder.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void set_timeouts(int fd, int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_record(int fd, const void* data, size_t size) {
    ssize_t sent;
    do {
        sent = ::send(fd, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// One record; -1 on error or time-out, 0 when the peer closed. A longer record than `size` is an error.
ssize_t receive_record(int fd, void* data, size_t size) {
    ssize_t got;
    do {
        got = ::recv(fd, data, size, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    return got > static_cast<ssize_t>(size) ? -1 : got;
}

bool send_reply(int fd, DWORD error, LRESULT result = 0, DWORD thread_id = 0, uint32_t count = 0) {
    ReplyHeader reply{magic, error, result, thread_id, count};
    return send_record(fd, &reply, sizeof reply);
}

std::u16string clipped(const std::u16string& text) {
    return text.size() > max_text ? text.substr(0, max_text) : text;
}

// The desktop (X display) of this process as a 64-bit FNV-1a hash: windows are found only within it.
int64_t desktop_key() {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : x11_desktop_name()) {
        hash = (hash ^ c) * 0x100000001B3ull;
    }
    return static_cast<int64_t>(hash);
}

void answer_list(int fd) {
    std::vector<std::shared_ptr<WindowRecord>> windows = top_level_windows();
    windows.resize(std::min<size_t>(windows.size(), max_listed));
    if (!send_reply(fd, 0, desktop_key(), 0, static_cast<uint32_t>(windows.size()))) {
        return;
    }
    for (auto& window : windows) {
        std::u16string title;
        {
            std::lock_guard<std::mutex> guard(window_lock());
            title = clipped(window->text);
        }
        std::u16string class_name = clipped(window->window_class->name);
        WindowEntry entry{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window->hwnd)), window->thread_id,
                          static_cast<uint32_t>(class_name.size()), static_cast<uint32_t>(title.size())};
        std::vector<unsigned char> record(sizeof entry + (class_name.size() + title.size()) * 2);
        std::memcpy(record.data(), &entry, sizeof entry);
        std::memcpy(record.data() + sizeof entry, class_name.data(), class_name.size() * 2);
        std::memcpy(record.data() + sizeof entry + class_name.size() * 2, title.data(), title.size() * 2);
        if (!send_record(fd, record.data(), record.size())) {
            return;
        }
    }
}

void serve_connection(UniqueFd connection) {
    int fd = connection.get();
    set_timeouts(fd, request_timeout_ms);
    RequestHeader request;
    if (receive_record(fd, &request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        request.magic != magic) {
        return;
    }
    if (request.kind == kind_list) {
        answer_list(fd);
        return;
    }
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(request.hwnd));
    std::shared_ptr<WindowRecord> window = find_window(hwnd);
    if (!window || window->message_only) {
        send_reply(fd, ERROR_INVALID_WINDOW_HANDLE);
        return;
    }
    if (request.kind == kind_query) {
        send_reply(fd, 0, 0, window->thread_id);
        return;
    }
    if (DWORD refusal = remote_request_refusal(request.kind, request.message, request.payload_size)) {
        send_reply(fd, refusal);
        return;
    }
    if (request.kind == kind_post) {
        MSG msg{hwnd,
                request.message,
                static_cast<WPARAM>(request.wparam),
                static_cast<LPARAM>(request.lparam),
                GetTickCount(),
                POINT{0, 0}};
        send_reply(fd, window->queue->post(msg) ? 0 : GetLastError());
        return;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = request.message;
    sent->wparam = static_cast<WPARAM>(request.wparam);
    sent->lparam = static_cast<LPARAM>(request.lparam);
    if (request.message == WM_COPYDATA) {
        // Grown as the chunks arrive, so a size announced but never sent costs nothing.
        while (sent->data.size() < request.payload_size) {
            size_t filled = sent->data.size();
            size_t want = std::min<size_t>(chunk_size, request.payload_size - filled);
            sent->data.resize(filled + want);
            if (receive_record(fd, sent->data.data() + filled, want) != static_cast<ssize_t>(want)) {
                return;
            }
        }
        sent->copy = COPYDATASTRUCT{static_cast<ULONG_PTR>(request.copy_data), request.payload_size,
                                    request.payload_size ? sent->data.data() : nullptr};
        sent->lparam = reinterpret_cast<LPARAM>(&sent->copy);
    }
    if ((request.flags & SMTO_ABORTIFHUNG) && window->queue->hung()) {
        send_reply(fd, ERROR_TIMEOUT);
        return;
    }
    // The answer goes out when the window's thread has run the message, long after this thread is gone.
    auto kept = std::make_shared<UniqueFd>(std::move(connection));
    sent->done = [kept](bool delivered, LRESULT result) {
        send_reply(kept->get(), delivered ? 0 : ERROR_INVALID_WINDOW_HANDLE, result);
        kept->reset();
    };
    if (!window->queue->send(sent)) {
        send_reply(kept->get(), ERROR_INVALID_WINDOW_HANDLE);
    }
}

void listen_loop(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno != EINTR && errno != ECONNABORTED) {
                    ::usleep(100000);
                }
                continue;
            }
            return;
        }
        UniqueFd connection(fd);
        if (connections.fetch_add(1) >= max_connections) {
            connections.fetch_sub(1);
            continue;
        }
        start_layer_thread([c = std::move(connection)]() mutable {
            serve_connection(std::move(c));
            connection_ended();
        }).detach();
    }
}

std::string listening_path;  // set once by remote_listen

// At exit: no new connections, and the answers being written go out first (at most a second), so that a
// message that made this process end (posted to a window whose thread then quits) is still reported
// delivered to its sender.
void remove_socket() {
    if (!listening_path.empty()) {
        ::unlink(listening_path.c_str());
    }
    std::unique_lock<std::mutex> guard(connections_lock);
    connections_ended.wait_for(guard, std::chrono::seconds(1), [] { return connections.load() == 0; });
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the socket at `path` that refused a connection (`refused`: what the name held before the attempt),
// and only that one: a new process with the same id may have put its own socket under the name since, which
// must stay. The name is moved aside first, so that what is removed is exactly what was compared.
void remove_stale_socket(const char* path, const struct stat& refused) {
    struct stat now;
    if (::lstat(path, &now) != 0 || !same_file(now, refused)) {
        return;
    }
    static std::atomic<unsigned> removals{0};
    const std::string name = path;
    const size_t slash = name.rfind('/');
    const std::string aside = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".stale." +
                              std::to_string(GetCurrentProcessId()) + "." + std::to_string(removals++);
    if (::rename(path, aside.c_str()) != 0) {
        return;
    }
    struct stat moved;
    if (::lstat(aside.c_str(), &moved) == 0 && same_file(moved, refused)) {
        ::unlink(aside.c_str());
        return;
    }
    // A fresh socket took the name between the check and the move: it goes back (unless yet another one
    // took the name meanwhile, when it stays aside rather than be lost).
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path, RENAME_NOREPLACE);
}

// A connected socket to the process owning windows with ids of `pid`, or an invalid one with the last error
// set (a socket nobody listens on any more is removed). A blocking socket waits at most the request time-out
// for a listener whose queue of connections is full (a process that has not run for a while); a
// non-blocking one (`non_blocking`) does not wait for it at all.
UniqueFd connect_to(DWORD pid, bool non_blocking = false) {
    sockaddr_un address;
    if (!socket_address(pid, &address)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd.valid()) {
        SetLastError(kernel_error_from_errno(errno));
        return fd;
    }
    set_timeouts(fd.get(), request_timeout_ms);
    struct stat before;
    const bool found = ::lstat(address.sun_path, &before) == 0;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        if (errno == ECONNREFUSED && found) {
            remove_stale_socket(address.sun_path, before);
        }
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return UniqueFd();
    }
    return fd;
}

// Sends the request (and the data) and waits for the answer. False with the last error set.
bool exchange(HWND hwnd, RequestHeader request, const void* payload, UINT flags, uint64_t deadline,
              ReplyHeader* reply) {
    UniqueFd fd = connect_to(process_of_window(hwnd));
    if (!fd.valid()) {
        return false;
    }
    set_timeouts(fd.get(), request_timeout_ms);
    bool sent = send_record(fd.get(), &request, sizeof request);
    const auto* bytes = static_cast<const unsigned char*>(payload);
    for (size_t done = 0; sent && done < request.payload_size; done += chunk_size) {
        sent = send_record(fd.get(), bytes + done, std::min<size_t>(chunk_size, request.payload_size - done));
    }
    if (!sent) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!wait_serving(fd.get(), !(flags & SMTO_BLOCK), deadline)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (receive_record(fd.get(), reply, sizeof *reply) != static_cast<ssize_t>(sizeof *reply) ||
        reply->magic != magic) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (reply->error) {
        SetLastError(reply->error);
        return false;
    }
    return true;
}

// Whether the system shows the process stopped (by a signal or a debugger): it answers nothing until it is
// continued, so no search waits for it.
bool process_stopped(DWORD pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%lu/stat", static_cast<unsigned long>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    // "pid (name) state ...": the name is at most 16 bytes, and only numbers follow the state.
    char text[256];
    ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) {
        return false;
    }
    text[got] = 0;
    const char* name_end = std::strrchr(text, ')');
    return name_end && name_end[1] == ' ' && (name_end[2] == 'T' || name_end[2] == 't');
}

// The processes with a window socket, this one excluded.
std::vector<DWORD> other_processes() {
    std::vector<DWORD> pids;
    std::string folder = socket_folder();
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir) {
        return pids;
    }
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == 0 && pid > 0 && pid < (1ul << 22) &&
            pid != GetCurrentProcessId()) {
            pids.push_back(static_cast<DWORD>(pid));
        }
    }
    ::closedir(dir);
    return pids;
}

}  // namespace

bool crosses_processes(UINT message) {
    // WM_SYSCOMMAND carries two plain integers too: a second KTWSession posts its remote commands with it.
    // So does WM_WTSSESSION_CHANGE (the change and the session's id).
    return message >= WM_USER || message == WM_NULL || message == WM_CLOSE || message == WM_SYSCOMMAND ||
           message == WM_WTSSESSION_CHANGE || message == WM_COPYDATA;
}

DWORD remote_request_refusal(uint32_t kind, UINT message, uint32_t payload_size) {
    if ((kind != kind_post && kind != kind_send) || !crosses_processes(message) ||
        (kind == kind_post && message == WM_COPYDATA)) {
        return ERROR_ACCESS_DENIED;
    }
    if (payload_size > max_payload || (payload_size && message != WM_COPYDATA)) {
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

bool decode_window_entry(const unsigned char* record, size_t size, DWORD pid, RemoteWindow* out) {
    WindowEntry entry;
    if (size < sizeof entry) {
        return false;
    }
    std::memcpy(&entry, record, sizeof entry);
    uint64_t text_bytes = (static_cast<uint64_t>(entry.class_length) + entry.title_length) * 2;
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(entry.hwnd));
    // A process answers only for its own windows.
    if (sizeof entry + text_bytes != size || process_of_window(hwnd) != pid) {
        return false;
    }
    RemoteWindow window{hwnd, entry.thread_id, {}, {}};
    window.class_name.resize(entry.class_length);
    window.title.resize(entry.title_length);
    std::memcpy(&window.class_name[0], record + sizeof entry, entry.class_length * 2);
    std::memcpy(&window.title[0], record + sizeof entry + entry.class_length * 2, entry.title_length * 2);
    *out = std::move(window);
    return true;
}

bool remote_listen() {
    static std::mutex lock;
    static bool listening = false;
    std::lock_guard<std::mutex> guard(lock);
    if (listening) {
        return true;
    }
    sockaddr_un address;
    if (!socket_address(GetCurrentProcessId(), &address)) {
        return false;
    }
    // The socket is bound under a name no sender takes for a process, and given its own name only once it
    // listens: a sender that connected between the bind and the listen would be refused and remove it as a
    // stale socket, and this process could never be reached again. The rename also replaces a socket left
    // under this process id by a process that is gone.
    const std::string path = address.sun_path;
    const size_t slash = path.rfind('/');
    const std::string pending = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
    sockaddr_un pending_address = address;
    if (pending.size() >= sizeof pending_address.sun_path) {
        return false;
    }
    std::memcpy(pending_address.sun_path, pending.c_str(), pending.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return false;
    }
    ::unlink(pending.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&pending_address), sizeof pending_address) < 0) {
        return false;
    }
    if (::listen(fd.get(), 16) < 0 || ::rename(pending.c_str(), path.c_str()) < 0) {
        ::unlink(pending.c_str());
        return false;
    }
    listening_path = path;
    std::atexit(remove_socket);
    start_layer_thread([fd = fd.release()] { listen_loop(fd); }).detach();
    listening = true;
    return true;
}

bool remote_post(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (!crosses_processes(message)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    RequestHeader request{magic,   kind_post, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)),
                          message, wparam,    lparam,
                          0,       0,         0};
    ReplyHeader reply;
    return exchange(hwnd, request, nullptr, SMTO_BLOCK, monotonic_ns() + request_timeout_ms * 1000000ull,
                    &reply);
}

bool remote_send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                 LRESULT* result) {
    if (!crosses_processes(message)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    RequestHeader request{magic,   kind_send, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)),
                          message, wparam,    lparam,
                          0,       0,         flags};
    const void* payload = nullptr;
    if (message == WM_COPYDATA) {
        auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (!copy || (copy->cbData && !copy->lpData) || copy->cbData > max_payload) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        request.lparam = 0;
        request.copy_data = copy->dwData;
        request.payload_size = copy->cbData;
        payload = copy->lpData;
    }
    uint64_t deadline =
        timeout_ms == INFINITE ? UINT64_MAX : monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
    ReplyHeader reply;
    if (!exchange(hwnd, request, payload, flags, deadline, &reply)) {
        return false;
    }
    *result = static_cast<LRESULT>(reply.result);
    return true;
}

std::vector<RemoteWindow> remote_windows() {
    // Every process is asked at once and the answers are read as they come, within one time-out for the whole
    // search: a late process holds a search up once, not once more for each process asked after it. A process
    // the system shows stopped is not asked at all (Windows reads the titles of another process's windows
    // without asking it): it would hold up every search until it is continued.
    struct Asked {
        DWORD pid;
        UniqueFd fd;
        bool listed = false;     // the reply header came
        uint32_t remaining = 0;  // window records still to come
        std::vector<RemoteWindow> windows;
    };
    std::vector<Asked> asked;
    for (DWORD pid : other_processes()) {
        if (process_stopped(pid)) {
            continue;
        }
        UniqueFd fd = connect_to(pid, true);
        RequestHeader request{magic, kind_list, 0, 0, 0, 0, 0, 0, 0};
        if (fd.valid() && send_record(fd.get(), &request, sizeof request)) {
            asked.push_back(Asked{pid, std::move(fd)});
        }
    }
    const int64_t desktop = desktop_key();
    const uint64_t deadline = monotonic_ns() + request_timeout_ms * 1000000ull;
    std::vector<unsigned char> record(sizeof(WindowEntry) + 4 * max_text);
    // Reads what a process has sent so far; its connection is closed once its answer is complete or wrong.
    auto read_answer = [&](Asked& process) {
        while (process.fd.valid()) {
            errno = 0;  // a record longer than asked for fails without an error of its own
            ssize_t got = process.listed
                              ? receive_record(process.fd.get(), record.data(), record.size())
                              : receive_record(process.fd.get(), record.data(), sizeof(ReplyHeader));
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;  // the rest is still to come
            }
            if (!process.listed) {
                ReplyHeader reply;
                if (got != static_cast<ssize_t>(sizeof reply)) {
                    process.fd.reset();
                    return;
                }
                std::memcpy(&reply, record.data(), sizeof reply);
                if (reply.magic != magic || reply.error || reply.result != desktop) {
                    process.fd.reset();  // refused, or on another desktop
                    return;
                }
                process.listed = true;
                process.remaining = std::min(reply.count, max_listed);
            } else {
                RemoteWindow window;
                if (got < 0 ||
                    !decode_window_entry(record.data(), static_cast<size_t>(got), process.pid, &window)) {
                    process.fd.reset();
                    return;
                }
                process.windows.push_back(std::move(window));
                process.remaining--;
            }
            if (process.remaining == 0) {
                process.fd.reset();
            }
        }
    };
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Asked*> waiting_for;
        for (Asked& process : asked) {
            if (process.fd.valid()) {
                waiting.push_back(pollfd{process.fd.get(), POLLIN, 0});
                waiting_for.push_back(&process);
            }
        }
        const uint64_t now = monotonic_ns();
        if (waiting.empty() || now >= deadline) {
            break;
        }
        const int timeout_ms = static_cast<int>((deadline - now + 999999) / 1000000);
        if (::poll(waiting.data(), waiting.size(), timeout_ms) < 0 && errno != EINTR) {
            break;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents) {
                read_answer(*waiting_for[i]);
            }
        }
    }
    std::vector<RemoteWindow> out;
    for (Asked& process : asked) {
        for (RemoteWindow& window : process.windows) {
            out.push_back(std::move(window));
        }
    }
    return out;
}

DWORD remote_window_thread(HWND hwnd) {
    RequestHeader request{
        magic, kind_query, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)), 0, 0, 0, 0, 0, 0};
    ReplyHeader reply;
    if (!exchange(hwnd, request, nullptr, SMTO_BLOCK, monotonic_ns() + request_timeout_ms * 1000000ull,
                  &reply)) {
        return 0;
    }
    return reply.thread_id;
}

}  // namespace winapi_internal
