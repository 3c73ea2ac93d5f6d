// The focus notices of the session's helper windows: a window of a plug-in or of a helper program, found by
// its title (a name followed by this process's id), in this process or in another one.
#pragma once

#include "winapi/windows.h"

// Posts 0x600 (0, lparam) to the helper window titled `name` followed by this process's id, when there is
// one. The caller does not wait for it: finding a window may ask every other program on the Windows layer,
// and one that does not answer holds the asker for seconds. The notices are posted in order by a thread of
// their own; of two for the same helper not yet posted, the later one stands for both, as the helper follows
// the session's state.
void notify_helper_window_focus(const char* name, LPARAM lparam);
