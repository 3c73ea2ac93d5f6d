#include "devices/usbredirhost/usb_trace.h"
#include "runtime/threads.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Never destroyed: threads still running at exit may take it.
Mutex& sink_lock = *new Mutex;
UsbTraceSink trace_sink;
void* trace_sink_opaque;
std::atomic<bool> output_enabled{true};
thread_local bool quiet_here = false;

int threshold() {
    static const int value = [] {
        const char* text = getenv("VORANTH_USB_DEBUG");
        int level = text ? atoi(text) : 2;
        return level > 3 ? 3 : level;
    }();
    return value;
}

}  // namespace

void usb_trace_set_output(bool enabled) {
    output_enabled = enabled;
}

UsbTraceQuiet::UsbTraceQuiet(bool quiet) : _was(quiet_here) {
    quiet_here = _was || quiet;
}

UsbTraceQuiet::~UsbTraceQuiet() {
    quiet_here = _was;
}

void usb_trace_set_sink(UsbTraceSink sink, void* opaque) {
    Lock guard(sink_lock);
    trace_sink = sink;
    trace_sink_opaque = opaque;
}

void usb_trace(const char* module, const char* function, int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (quiet_here && (level == USB_TRACE_I || level == USB_TRACE_W)) {
        level = USB_TRACE_D;
    }
    {
        Lock guard(sink_lock);
        if (trace_sink) {
            trace_sink(trace_sink_opaque, module, function, level, text);
        }
    }
    if (level < threshold() || !output_enabled) {
        return;
    }
    // On standard error each line ends with its own line feed, so that the next writer's line starts clean: a
    // line end the text brings with it (some end in "\r\n") is not doubled.
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        length--;
    }
    static const char letters[] = "?DIWE";
    fprintf(stderr, "[%s][%s][VDI][%c] %.*s\n", module, function,
            letters[level >= 1 && level <= 4 ? level : 0], int(length), text);
}
