// Stand-in for the maker's core component: exports the lock-screen switch and lets tests choose its answer,
// and the tip function, which keeps the tips shown. Loaded by a program under test, where no test can ask it,
// it also appends each flag of the lock-screen switch as a line to the file KTW_CORE_STUB_LOCK_RECORD names.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::atomic<int> result{1};
std::atomic<int> last_flag{-1};
std::atomic<int> calls{0};
std::mutex tips_lock;
std::string tips;  // each tip followed by a line feed
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int DisableWindowLockScreen(int flag) {
    last_flag = flag;
    calls++;
    if (const char* record = std::getenv("KTW_CORE_STUB_LOCK_RECORD")) {
        if (FILE* file = std::fopen(record, "a")) {
            std::fprintf(file, "%d\n", flag);
            std::fclose(file);
        }
    }
    return result;
}

__attribute__((visibility("default"))) void stub_set_result(int value) {
    result = value;
}
__attribute__((visibility("default"))) int stub_last_flag() {
    return last_flag;
}
__attribute__((visibility("default"))) int stub_calls() {
    return calls;
}

__attribute__((visibility("default"))) int CSCM_ShowTipInfo(const char* text, uint32_t length) {
    std::lock_guard<std::mutex> guard(tips_lock);
    tips.append(text, length);
    tips += '\n';
    return 0;
}
// Copies the tips shown so far (at most room bytes) and gives their whole length.
__attribute__((visibility("default"))) size_t stub_tips(char* out, size_t room) {
    std::lock_guard<std::mutex> guard(tips_lock);
    size_t n = tips.size() < room ? tips.size() : room;
    std::memcpy(out, tips.data(), n);
    return tips.size();
}
}
