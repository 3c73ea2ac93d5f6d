// The text of a key on the X server's keyboard layout: the key's symbol at the level the modifiers pick
// (XKB's key types), its Unicode character, and dead keys composed with the next key through the locale's
// compose table, the way Windows' layouts give characters to ToUnicode.
#include "x11/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/text_internal.h"
#include "winapi/winuser_display.h"
#include "x11/x11_connection.h"
#include "x11/x11_input_display.h"

namespace winapi_internal {
namespace {

// The server's keymap and the real modifiers its shift keys set; read again after a mapping change. GUI
// thread only.
struct Keymap {
    Display* display = nullptr;
    XkbDescPtr desc = nullptr;
    unsigned level3 = 0;    // the modifier ISO_Level3_Shift (AltGr) sets
    unsigned num_lock = 0;  // the modifier Num Lock locks
};

Keymap& keymap() {
    static Keymap value;
    return value;
}

// The keymap is ours to free; it uses nothing of the connection.
void drop_keymap() {
    Keymap& map = keymap();
    if (map.desc) {
        XkbFreeKeyboard(map.desc, 0, True);
        map.desc = nullptr;
    }
}

int xkb_event_base = -1;

const Keymap* current_keymap(Display* display) {
    Keymap& map = keymap();
    if (map.desc && map.display == display) {
        return &map;
    }
    if (map.display != display) {
        drop_keymap();
        x11_forget_on_close(display, [] {
            drop_keymap();
            keymap().display = nullptr;
            xkb_event_base = -1;
        });
        map.display = display;
    }
    int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkb_event_base, &error, &major, &minor)) {
        return nullptr;
    }
    static bool watching = false;
    if (!watching) {
        watching = true;
        x11_add_event_handler([](XEvent& event) {
            if (event.type == MappingNotify ||
                (xkb_event_base >= 0 && event.type == xkb_event_base &&
                 (reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbMapNotify ||
                  reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbNewKeyboardNotify))) {
                drop_keymap();
            }
            return false;
        });
    }
    const unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, changes, changes);
    map.desc = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!map.desc) {
        return nullptr;
    }
    map.level3 = XkbKeysymToModifiers(display, XK_ISO_Level3_Shift);
    map.num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
    return &map;
}

bool is_dead(KeySym symbol) {
    return symbol >= XK_dead_grave && symbol <= 0xfe93;  // the dead_* block
}

bool is_modifier(KeySym symbol) {
    return (symbol >= XK_Shift_L && symbol <= XK_Hyper_R) || (symbol >= 0xfe01 && symbol <= 0xfe0f) ||
           symbol == XK_Mode_switch || symbol == XK_Num_Lock || symbol == XK_Scroll_Lock ||
           symbol == XK_Multi_key;
}

// The spacing accent Windows' layouts give for a dead key.
uint32_t accent_of(KeySym dead) {
    static const struct {
        KeySym symbol;
        uint32_t accent;
    } accents[] = {
        {XK_dead_grave, 0x60},        {XK_dead_acute, 0xB4},     {XK_dead_circumflex, 0x5E},
        {XK_dead_tilde, 0x7E},        {XK_dead_macron, 0xAF},    {XK_dead_breve, 0x2D8},
        {XK_dead_abovedot, 0x2D9},    {XK_dead_diaeresis, 0xA8}, {XK_dead_abovering, 0x2DA},
        {XK_dead_doubleacute, 0x2DD}, {XK_dead_caron, 0x2C7},    {XK_dead_cedilla, 0xB8},
        {XK_dead_ogonek, 0x2DB},      {XK_dead_iota, 0x37A},
    };
    for (const auto& entry : accents) {
        if (entry.symbol == dead) {
            return entry.accent;
        }
    }
    return ' ';
}

// The character of a symbol as Windows gives it: the keypad's and the editing keys' without one.
uint32_t char_of(KeySym symbol) {
    if (symbol == XK_Delete || symbol == XK_KP_Delete) {
        return 0;
    }
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol));
}

// Control with a key: the control characters Windows' layouts give; 0 for none.
uint32_t control_char(KeySym symbol, uint32_t c) {
    if (symbol == XK_Return || symbol == XK_KP_Enter) {
        return 0x0A;
    }
    if (symbol == XK_BackSpace) {
        return 0x7F;
    }
    if (c == ' ') {
        return ' ';
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return c & 0x1F;
    }
    switch (c) {
        case '[':
        case '\\':
        case ']':
        case '^':
        case '_':
            return c & 0x1F;
        default:
            return 0;
    }
}

// The compose table of the locale; null when none can be read. GUI thread.
xkb_compose_table* compose_table() {
    static bool tried = false;
    static xkb_context* context = nullptr;
    static xkb_compose_table* table = nullptr;
    if (tried) {
        return table;
    }
    tried = true;
    context = xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) {
        return nullptr;
    }
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) {
        locale = "en_US.UTF-8";
    }
    table = xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (!table && locale != "en_US.UTF-8") {
        table = xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    }
    return table;
}

// Appends c as UTF-16; false when it does not fit.
bool put_char(uint32_t c, char16_t* out, int room, int* count) {
    if (c >= 0x10000) {
        if (*count + 2 > room) {
            return false;
        }
        c -= 0x10000;
        out[(*count)++] = static_cast<char16_t>(0xD800 + (c >> 10));
        out[(*count)++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        return true;
    }
    if (*count + 1 > room) {
        return false;
    }
    out[(*count)++] = static_cast<char16_t>(c);
    return true;
}

// The characters the compose table makes of the dead key and the symbol after it, in UTF-16; empty when they
// do not compose.
std::u16string compose(KeySym dead, KeySym next) {
    xkb_compose_table* table = compose_table();
    xkb_compose_state* state = table ? xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
    if (!state) {
        return {};
    }
    std::u16string result;
    xkb_compose_state_feed(state, static_cast<xkb_keysym_t>(dead));
    xkb_compose_state_feed(state, static_cast<xkb_keysym_t>(next));
    if (xkb_compose_state_get_status(state) == XKB_COMPOSE_COMPOSED) {
        char text[64] = {};
        int length = xkb_compose_state_get_utf8(state, text, sizeof(text));
        if (length > 0 && size_t(length) < sizeof(text)) {
            result = utf8_to_utf16(text, size_t(length));
        }
        if (result.empty()) {
            xkb_keysym_t symbol = xkb_compose_state_get_one_sym(state);
            char16_t units[2];
            int count = 0;
            if (uint32_t c = symbol != XKB_KEY_NoSymbol ? xkb_keysym_to_utf32(symbol) : 0) {
                put_char(c, units, 2, &count);
            }
            result.assign(units, size_t(count));
        }
    }
    xkb_compose_state_unref(state);
    return result;
}

// The dead key waiting for the next key; 0 for none. GUI thread.
KeySym pending_dead = 0;

// The X key code of the key ToUnicode names.
unsigned keycode_of(Display* display, UINT vk, UINT scan) {
    scan &= 0xFF;
    if (scan) {
        bool plain = scancode_to_vk(scan, false, false) == vk || scancode_to_vk(scan, false, true) == vk;
        bool extended = !plain && scancode_to_vk(scan, true) == vk;
        if (unsigned keycode = x11_scancode_to_key(display, scan, extended)) {
            return keycode;
        }
    }
    UINT mapped = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
    return mapped ? x11_scancode_to_key(display, mapped & 0xFF, (mapped & 0xFF00) == 0xE000) : 0;
}

}  // namespace

bool x11_right_alt_is_altgr(Display* display, unsigned group) {
    const Keymap* map = display ? current_keymap(display) : nullptr;
    unsigned keycode = map ? x11_scancode_to_key(display, 0x38, true) : 0;
    if (!keycode || keycode < map->desc->min_key_code || keycode > map->desc->max_key_code) {
        return false;
    }
    const unsigned groups = XkbKeyNumGroups(map->desc, keycode);
    if (groups == 0 || XkbKeyGroupsWidth(map->desc, keycode) == 0) {
        return false;
    }
    KeySym symbol = XkbKeySymEntry(map->desc, keycode, 0, group < groups ? group : 0);
    return symbol == XK_ISO_Level3_Shift || symbol == XK_Mode_switch;
}

int x11_key_text(Display* display, UINT vk, UINT scan, const BYTE* state, char16_t* out, int room,
                 bool keep_dead) {
    if (!display || !state || !out || room <= 0 || (scan & 0x8000)) {
        return 0;
    }
    const Keymap* map = current_keymap(display);
    unsigned keycode = map ? keycode_of(display, vk, scan) : 0;
    if (!keycode || keycode < map->desc->min_key_code || keycode > map->desc->max_key_code) {
        return 0;
    }
    auto down = [&](UINT key) { return (state[key] & 0x80) != 0; };
    const bool control = down(VK_CONTROL) || down(VK_LCONTROL) || down(VK_RCONTROL);
    const bool alt = down(VK_MENU) || down(VK_LMENU) || down(VK_RMENU);
    // Windows' layouts take AltGr for Control with Alt; the right Alt is AltGr on X.
    const bool altgr = down(VK_RMENU) || (control && alt);
    unsigned mods = 0;
    if (down(VK_SHIFT) || down(VK_LSHIFT) || down(VK_RSHIFT)) {
        mods |= ShiftMask;
    }
    if (state[VK_CAPITAL] & 0x01) {
        mods |= LockMask;
    }
    if (state[VK_NUMLOCK] & 0x01) {
        mods |= map->num_lock;
    }
    if (altgr) {
        mods |= map->level3;
    }
    XkbStateRec server_state{};
    unsigned group = XkbGetState(display, XkbUseCoreKbd, &server_state) == Success ? server_state.group : 0;
    unsigned consumed = 0;
    KeySym symbol = NoSymbol;
    if (!XkbTranslateKeyCode(map->desc, static_cast<KeyCode>(keycode), XkbBuildCoreState(mods, group),
                             &consumed, &symbol) ||
        symbol == NoSymbol || is_modifier(symbol)) {
        return 0;
    }
    if ((mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower, upper;
        XConvertCase(symbol, &lower, &upper);
        symbol = upper;
    }
    int count = 0;
    const KeySym dead = pending_dead;
    if (control && !altgr) {
        if (!keep_dead) {
            pending_dead = 0;
        }
        uint32_t c = control_char(symbol, char_of(symbol));
        return c && put_char(c, out, room, &count) ? count : 0;
    }
    if (!dead) {
        if (is_dead(symbol)) {
            if (!keep_dead) {
                pending_dead = symbol;
            }
            out[0] = static_cast<char16_t>(accent_of(symbol));
            return -1;
        }
        uint32_t c = char_of(symbol);
        return c && put_char(c, out, room, &count) ? count : 0;
    }
    if (!keep_dead) {
        pending_dead = 0;
    }
    const std::u16string composed = compose(dead, symbol);
    if (!composed.empty()) {
        size_t units = std::min(composed.size(), size_t(room));
        if (units < composed.size() && units > 0 && composed[units - 1] >= 0xD800 &&
            composed[units - 1] < 0xDC00) {
            units--;  // a surrogate pair is not split
        }
        std::copy_n(composed.begin(), units, out);
        return int(units);
    }
    // They do not compose: the accent, then what the key gives alone.
    put_char(accent_of(dead), out, room, &count);
    uint32_t c = is_dead(symbol) ? accent_of(symbol) : char_of(symbol);
    if (c) {
        put_char(c, out, room, &count);
    }
    return count;
}

}  // namespace winapi_internal
