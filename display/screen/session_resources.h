// The session window's resources: the dialog templates of the restart, restart-wait and network dialogs and
// the string table, handed to the Windows layer once (install_session_resources) before the first dialog,
// tooltip or string is made.
#pragma once

#include "winapi/windows.h"

#include <cstdint>
#include <string>
#include <vector>

enum SessionResource : WORD {
    IDS_RESTART_SENT = 125,
    IDS_RESTART_FAILED = 126,
    IDS_RESTART_QUESTION = 127,
    IDS_RESTARTING = 128,
    IDS_RESTORING = 129,
    IDS_RESTORE_SENT = 130,
    IDS_RESTORE_FAILED = 131,
    IDS_CONNECTED = 132,
    IDS_DISCONNECTED = 133,
    IDS_PIN = 134,

    IDD_RESTART = 108,
    IDD_RESTART_WAIT = 110,
    IDD_NETWORK = 126,

    IDB_WAIT_FAILED = 122,
    IDB_WAIT = 123,
    IDB_RESTART = 124,
    IDB_NETWORK_BACKGROUND = 128,
    IDB_NETWORK_BANNER = 129,
    IDI_REACHABLE = 131,
    IDI_UNREACHABLE = 132,
};

void install_session_resources();

// Builds a dialog template in the layout the layer reads (DLGTEMPLATE, DS_SETFONT, DWORD-aligned items).
class DialogTemplateWriter {
public:
    DialogTemplateWriter(DWORD style, short x, short y, short cx, short cy, const std::u16string& title,
                         WORD points, const std::u16string& face);
    // class_atom 0x0080 button, 0x0082 static.
    void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD class_atom,
              const std::u16string& text);
    // A picture static (SS_BITMAP, SS_ICON) showing resource `picture`, named by its ordinal.
    void picture(DWORD style, short x, short y, short cx, short cy, WORD id, WORD picture);
    const std::vector<uint8_t>& bytes() const { return _bytes; }

private:
    void word(uint16_t value);
    void dword(uint32_t value);
    void text(const std::u16string& value);

    std::vector<uint8_t> _bytes;
};
