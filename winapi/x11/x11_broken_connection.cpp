// The end of a broken connection's locking, for the exit handlers of the layer's own connections. It reaches
// into Xlib's display record (Xlibint.h), kept apart from the layer's other X code, whose names its macros
// would clash with.
#include "x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <cstdlib>

namespace winapi_internal {

void x11_drop_broken_display_locking(Display* display) {
    struct _XLockPtrs* functions = display->lock_fns;
    display->lock_fns = nullptr;
    // Xlib's own allocation, which closing the display would otherwise free.
    free(functions);
}

}  // namespace winapi_internal
