// The camera library's stand-in: keeps the call-back table, fills its receive entry and counts the calls.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Call-back table shared with the caller: CameraInit fills its recv entry, and camera_send calls
// its send entry.
struct Table {
    void (*send)(void* channel, const uint8_t* data, uint32_t size);
    void (*recv)(void* channel, const uint8_t* data, uint32_t size);
    void (*connect)(void* channel);
};
// Only black_count and, when config_count is nonzero, the config bytes are read.
struct Arg {
    uint32_t black_count;
    uint8_t* black;
    uint32_t config_count;
    uint8_t* config;
};
// Guards every counter, the table pointer and the received bytes; each entry point takes it.
std::mutex lock;
Table* table = nullptr;
int inits = 0, adds = 0, dels = 0, uninits = 0;
uint32_t last_add_id = 0;
std::vector<uint8_t> received;
std::vector<uint8_t> first_config;
uint32_t black_count = 0;

// Appends each call's bytes, so camera_stat(5) grows by each size and camera_received returns the
// bytes joined in order.
void on_receive(void*, const uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> guard(lock);
    received.insert(received.end(), data, data + size);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void CameraInit(Table* t, Arg* arg) {
    std::lock_guard<std::mutex> guard(lock);
    table = t;
    t->recv = on_receive;
    inits++;
    // A null arg leaves zero black list entries and keeps any earlier config.
    black_count = arg ? arg->black_count : 0;
    if (arg && arg->config_count) {
        // Copies a fixed number of config bytes whenever config_count is nonzero; the count does
        // not set the length.
        first_config.assign(arg->config, arg->config + 316);
    }
}

__attribute__((visibility("default"))) void CameraAddChannel(void*, uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    adds++;
    last_add_id = id;
}

__attribute__((visibility("default"))) void CameraDelChannel(void*) {
    std::lock_guard<std::mutex> guard(lock);
    dels++;
}

__attribute__((visibility("default"))) void CameraUnInit() {
    std::lock_guard<std::mutex> guard(lock);
    uninits++;
}

// counts: 0 inits, 1 adds, 2 dels, 3 uninits, 4 last added id, 5 bytes received, 6 black list entries
__attribute__((visibility("default"))) uint32_t camera_stat(int which) {
    std::lock_guard<std::mutex> guard(lock);
    switch (which) {
        case 0:
            return inits;
        case 1:
            return adds;
        case 2:
            return dels;
        case 3:
            return uninits;
        case 4:
            return last_add_id;
        case 5:
            return uint32_t(received.size());
        case 6:
            return black_count;
    }
    // Any other value of which gives 0.
    return 0;
}

// Sends to the server as the library does: through the session's send entry, on the caller's thread.
__attribute__((visibility("default"))) void camera_send(void* channel, const uint8_t* data, uint32_t size) {
    Table* t;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The table is read under the lock, but send is called after the lock is released, so a
        // send that reaches on_receive doesn't block on this non-recursive mutex.
        t = table;
    }
    // Nothing is sent before CameraInit, or when the table has no send entry.
    if (t && t->send) {
        t->send(channel, data, size);
    }
}

__attribute__((visibility("default"))) void camera_received(uint8_t* out, uint32_t room) {
    std::lock_guard<std::mutex> guard(lock);
    // Copies at most room bytes from the start; out past the received bytes is left as it was.
    memcpy(out, received.data(), std::min<size_t>(room, received.size()));
}
}
