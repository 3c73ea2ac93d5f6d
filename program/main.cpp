// KTWSession: the argument vector becomes the Windows command line, and WinMain runs the session. The same
// program started again by the Windows layer as its keyboard watch does that work instead, and nothing else.
#include "program/win_main.h"
#include "winapi/x11/keyboard_watch_main.h"

int main(int argc, char** argv) {
    if (KtwKeyboardWatchMain(argc, argv)) {
        return 0;
    }
    std::string command_line = make_command_line(argc, argv);
    return WinMain(GetModuleHandleW(nullptr), nullptr, &command_line[0], SW_SHOWNORMAL);
}
