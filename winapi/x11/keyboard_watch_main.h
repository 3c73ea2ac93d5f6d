// The keyboard watch's entry (keyboard_watch_x11.cpp), which a program's main takes: an entry of the
// program's own, no call of the Windows API, so it is declared here and not among the API's headers.
#pragma once

#include "winapi/wintypes.h"

// The entry of the keyboard watch, the small process that gives the keyboard back for a thread that does not
// answer. The watch is this program started again with words of its own, so a program whose windows take the
// keyboard calls this first in main, before anything else, with main's own arguments: TRUE when this process
// was the watch, which has then done its work (main returns at once); FALSE for the program itself, which
// goes on (and whose grabs are watched from then on). Only the exact words the layer starts the watch with,
// its socket among them, make a process the watch.
BOOL WINAPI KtwKeyboardWatchMain(int argc, char** argv);
