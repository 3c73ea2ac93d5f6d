// The composed layers reach the window on the X server, presented from shared memory.
#include "display/testing/screen_pixels.h"

TEST(ScreenX11Test, WindowShowsTheComposedLayers) {
    KTW_REQUIRE_XVFB();
    screen_pixels::check(true);
}
