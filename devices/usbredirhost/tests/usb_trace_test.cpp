// The USB trace log on standard error: every line ends with its own line feed, so that whatever is written
// next starts on a line of its own, and a text's own line end is not doubled.
#include "devices/usbredirhost/usb_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(UsbTrace, EachLineEndsWithItsOwnLineFeed) {
    usb_trace_set_output(true);
    testing::internal::CaptureStderr();
    usb_trace("VUsb", "UsbRedirChannel::Redirect", USB_TRACE_E, "first %d", 1);
    usb_trace("camera", "RedClient::handle_channels", USB_TRACE_E, "[camera]usb channel counts %d\r\n", 2);
    usb_trace("UsbHOST", "parse", USB_TRACE_W, "ends in a line feed\n");
    fputs("the next writer's line\n", stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VUsb][UsbRedirChannel::Redirect][VDI][E] first 1\n"
              "[camera][RedClient::handle_channels][VDI][E] [camera]usb channel counts 2\n"
              "[UsbHOST][parse][VDI][W] ends in a line feed\n"
              "the next writer's line\n");
}

}  // namespace
