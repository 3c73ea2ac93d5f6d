// The composed layers reach the window on the X server without shared memory (XPutImage).
#include "display/testing/screen_pixels.h"

#include <cstdlib>

TEST(ScreenX11PlainTest, WindowShowsTheComposedLayers) {
    KTW_REQUIRE_XVFB();
    // Shared memory off for this test only: the tests after it in the same process present from it again.
    struct WithoutSharedMemory {
        WithoutSharedMemory() { setenv("KTW_X11_NO_SHM", "1", 1); }
        ~WithoutSharedMemory() { unsetenv("KTW_X11_NO_SHM"); }
    } without_shared_memory;
    screen_pixels::check(false);
}
