#pragma once

// The USB trace log: one line per message, "[module][function][VDI][L] text" and a line feed (a line end of
// the text's own is not repeated), written to standard error when the level is at least VORANTH_USB_DEBUG
// (default 2, values above 3 count as 3).
enum UsbTraceLevel { USB_TRACE_D = 1, USB_TRACE_I = 2, USB_TRACE_W = 3, USB_TRACE_E = 4 };

void usb_trace(const char* module, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Receives every trace line that passes the level filter as well (tests look at what was logged); none by
// default.
typedef void (*UsbTraceSink)(void* opaque, const char* module, const char* function, int level,
                             const char* text);
void usb_trace_set_sink(UsbTraceSink sink, void* opaque);

// Standard error output on or off (fuzzers turn it off); the sink still sees every line.
void usb_trace_set_output(bool enabled);

// While one that is quiet lives on a thread, the information and warning lines of that thread are traced at
// D: what they tell is repeated in a loop (a peer that starts its stream anew again and again) and goes to
// standard error at a pace only. Errors stay errors. Nested ones are undone in reverse order.
class UsbTraceQuiet {
public:
    explicit UsbTraceQuiet(bool quiet);
    ~UsbTraceQuiet();
    UsbTraceQuiet(const UsbTraceQuiet&) = delete;
    UsbTraceQuiet& operator=(const UsbTraceQuiet&) = delete;

private:
    bool _was;
};

#define USBHOST_TRACE(level, ...) usb_trace("UsbHOST", __func__, (level), __VA_ARGS__)
