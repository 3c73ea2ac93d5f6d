// A dynamic-channel plug-in that faults on purpose, for the crash record's tests: the guest's request to
// open one of its channels faults on the thread that hands the request over (the main channel's worker).
//   "READY"             opens, so that a test knows the plug-in is loaded
//   "FAULT_WRITE"       writes to an address that is not mapped (SIGSEGV)
//   "FAULT_RECURSION"   recurses until the thread's stack runs out (SIGSEGV)
//   "FAULT_WILD_PC"     calls through a function pointer of 0x10 (SIGSEGV with the program counter there)
//   "FAULT_IN_HANDLER"  (x86-64) an illegal instruction (SIGILL) with the stack pointer on an unmapped page,
//                       so that the handler's stack walk faults as well
//   "FAULT_TWICE"       (x86-64) starts a second thread and executes an illegal instruction (SIGILL); the
//                       second thread writes to an unmapped address (SIGSEGV) once the file that
//                       KTW_TEST_SECOND_FAULT names exists
//   "FAULT_LATER"       opens, and starts a thread that writes to an unmapped address (SIGSEGV) once the
//                       file that KTW_TEST_SECOND_FAULT names exists
#include "dvc/dvc_plugin_api.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

volatile uintptr_t unmapped_address = 16;
void (*volatile wild_function)() = reinterpret_cast<void (*)()>(uintptr_t(16));
volatile int never = -1;

[[noreturn]] void bad_write() {
    *reinterpret_cast<volatile int*>(unmapped_address) = 1;
    abort();  // not reached
}

int recurse(int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    if (depth == never) {
        return 0;
    }
    return recurse(depth + 1) + frame[0];
}

// Faults once the file KTW_TEST_SECOND_FAULT names exists.
void* fault_when_told(void*) {
    const char* trigger = getenv("KTW_TEST_SECOND_FAULT");
    while (!trigger || access(trigger, F_OK) != 0) {
        usleep(5000);
    }
    bad_write();
}

}  // namespace

#if defined(__x86_64__)
extern "C" void ktw_test_broken_stack_fault();
// An illegal instruction with the stack pointer and the frame pointer on a page that is never mapped: an
// unwinder that follows them reads there and faults.
asm(".text\n"
    ".globl ktw_test_broken_stack_fault\n"
    ".type ktw_test_broken_stack_fault, @function\n"
    "ktw_test_broken_stack_fault:\n"
    ".cfi_startproc\n"
    "    mov $0x1000, %rsp\n"
    "    mov $0x1000, %rbp\n"
    "    ud2\n"
    ".cfi_endproc\n"
    ".size ktw_test_broken_stack_fault, .-ktw_test_broken_stack_fault\n");
#endif

namespace {

int ignore(DVC_INSTANCE*, const uint8_t*, uint32_t) {
    return 0;
}

void close_instance(DVC_INSTANCE* instance) {
    delete instance;
}

int create(DVC_LISTENER* listener, uint32_t, DVC_INSTANCE** out) {
    const char* name = listener->name;
    if (strcmp(name, "FAULT_WRITE") == 0) {
        bad_write();
    }
    if (strcmp(name, "FAULT_RECURSION") == 0) {
        recurse(0);
    }
    if (strcmp(name, "FAULT_WILD_PC") == 0) {
        wild_function();
    }
#if defined(__x86_64__)
    if (strcmp(name, "FAULT_IN_HANDLER") == 0) {
        ktw_test_broken_stack_fault();
    }
    if (strcmp(name, "FAULT_TWICE") == 0) {
        pthread_t thread;
        pthread_create(&thread, nullptr, fault_when_told, nullptr);
        __builtin_trap();
    }
#endif
    if (strcmp(name, "FAULT_LATER") == 0) {
        pthread_t thread;
        pthread_create(&thread, nullptr, fault_when_told, nullptr);
        pthread_detach(thread);
    }
    DVC_INSTANCE* instance = new DVC_INSTANCE();
    instance->recv_callback = ignore;
    instance->close_callback = close_instance;
    *out = instance;
    return 1;
}

DVC_LISTENER make_listener(const char* name) {
    DVC_LISTENER listener;
    memset(&listener, 0, sizeof(listener));
    listener.name = name;
    listener.create = create;
    return listener;
}

DVC_LISTENER g_listeners[] = {
    make_listener("READY"),         make_listener("FAULT_WRITE"),      make_listener("FAULT_RECURSION"),
    make_listener("FAULT_WILD_PC"), make_listener("FAULT_IN_HANDLER"), make_listener("FAULT_TWICE"),
    make_listener("FAULT_LATER")};

}  // namespace

extern "C" __attribute__((visibility("default"))) int dvc_plugin_init(DVC_MANAGER* manager,
                                                                      DVC_PLUGIN_ARGS*) {
    for (DVC_LISTENER& listener : g_listeners) {
        if (manager->listener_count >= DVC_MAX_LISTENERS) {
            return 0;
        }
        manager->listeners[manager->listener_count++] = &listener;
    }
    return 1;
}
