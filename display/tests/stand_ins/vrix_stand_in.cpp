// Stand-in of the 3D host-render plug-in, built beside the display tests under the name the wrapper loads
// ("voravad.dll" becomes voravad.so), and a second time without its cursor entry. It also plays the maker's
// core component's tip function, so the tests register this same file as the component.
//
// On init it keeps the block and, on a thread of its own, asks for the configured surface size and then
// reports the configured exception kind (0: none). Uninit waits for that thread.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "display/vrix_wrapper.h"

namespace {

std::mutex lock;
VrixInitBlock kept{};
int32_t want_width = 0;
int32_t want_height = 0;
uint32_t exception_kind = 0;
int resize_answer = -1;
int inits = 0;
int uninits = 0;
int cursor_records = 0;  // vrix_plugin_hw_cursor calls with a 36-byte record
std::string tips;
std::thread worker;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void stub_configure(int32_t width, int32_t height, uint32_t kind) {
    std::lock_guard<std::mutex> guard(lock);
    want_width = width;
    want_height = height;
    exception_kind = kind;
    resize_answer = -1;
    inits = uninits = cursor_records = 0;
    tips.clear();
}

// 0 inits, 1 uninits, 2 the resize call-back's answer (-1 before it returned), 3 cursor records.
__attribute__((visibility("default"))) int stub_count(int which) {
    std::lock_guard<std::mutex> guard(lock);
    return which == 0 ? inits : which == 1 ? uninits : which == 2 ? resize_answer : cursor_records;
}

__attribute__((visibility("default"))) void stub_block(VrixInitBlock* out) {
    std::lock_guard<std::mutex> guard(lock);
    *out = kept;
}

__attribute__((visibility("default"))) size_t stub_tips(char* out, size_t room) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = std::min(room, tips.size());
    std::memcpy(out, tips.data(), n);
    return tips.size();
}

__attribute__((visibility("default"))) int vrix_plugin_init(VrixInitBlock* block) {
    std::lock_guard<std::mutex> guard(lock);
    kept = *block;
    ++inits;
    if (worker.joinable()) {
        worker.join();
    }
    VrixInitBlock copy = *block;
    int32_t w = want_width, h = want_height;
    uint32_t kind = exception_kind;
    worker = std::thread([copy, w, h, kind] {
        if (w || h) {
            int answer = copy.resize_call_back(w, h);
            std::lock_guard<std::mutex> guard(lock);
            resize_answer = answer;
        }
        if (kind) {
            copy.exception_call_back(kind);
        }
    });
    return 0;
}

__attribute__((visibility("default"))) int vrix_plugin_uninit() {
    if (worker.joinable()) {
        worker.join();
    }
    std::lock_guard<std::mutex> guard(lock);
    ++uninits;
    return 0;
}

__attribute__((visibility("default"))) int vrix_plugin_send_data(const void*, uint32_t) {
    return 0;
}

#ifndef VRIX_WITHOUT_CURSOR
// Draws every cursor itself.
__attribute__((visibility("default"))) int vrix_plugin_hw_cursor(const void* record) {
    uint32_t size = 0;
    std::memcpy(&size, record, sizeof(size));
    std::lock_guard<std::mutex> guard(lock);
    cursor_records += size == 36;
    return 1;
}
#endif

__attribute__((visibility("default"))) int CSCM_ShowTipInfo(const char* text, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock);
    tips.append(text, length);
    tips += '\n';
    return 0;
}
}
