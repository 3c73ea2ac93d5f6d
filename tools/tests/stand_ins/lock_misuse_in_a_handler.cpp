// A misuse of one of our own locks inside a handler that a library call runs: a stand-in for libX11's
// XPending calls back into our code, which unlocks a mutex it does not hold. Built with ThreadSanitizer,
// which must report it whatever frames lie above the misuse.
#include <pthread.h>

#include <cstdio>

namespace {
pthread_mutex_t ours = PTHREAD_MUTEX_INITIALIZER;
void (*handler)() = nullptr;
void let_go_unheld() {
    pthread_mutex_unlock(&ours);
}
}  // namespace

extern "C" __attribute__((noinline)) int XPending(void*) {
    handler();
    return 0;
}

int main() {
    handler = let_go_unheld;
    XPending(nullptr);
    std::puts("ran");
    return 0;
}
