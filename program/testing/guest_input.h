// What the input guest (tools/input_guest) read from its keyboard controller, from its serial output: a line
// "kXX" per byte of the keyboard and "mXX" per byte of the mouse. The keyboard's set-1 bytes read as key
// events, named as QEMU names the keys ("a", "shift", "ctrl", "num_lock", ...): "+name" pressed, "-name" let
// go. Pause, which the guest gets as E1 1D 45 E1 9D C5 when it is pressed and as nothing when it is let go,
// is the one event "+pause". And the typing of a person, through the X server.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace guest_input {

// The bytes of one device ('k' the keyboard, 'm' the mouse) in the order the guest read them.
inline std::vector<uint8_t> bytes(const std::string& serial, char device) {
    std::vector<uint8_t> read;
    std::istringstream lines(serial);
    for (std::string line; std::getline(lines, line);) {
        unsigned value = 0;
        if (line.size() == 3 && line[0] == device && std::sscanf(line.c_str() + 1, "%2x", &value) == 1) {
            read.push_back(uint8_t(value));
        }
    }
    return read;
}

inline std::string key_name(uint8_t code, bool extended) {
    // clang-format off
    static const char* const kLetters[] = {  // 0x10 to 0x32
        "q", "w", "e", "r", "t", "y", "u", "i", "o", "p", nullptr, nullptr, nullptr, nullptr,
        "a", "s", "d", "f", "g", "h", "j", "k", "l", nullptr, nullptr, nullptr, nullptr, nullptr,
        "z", "x", "c", "v", "b", "n", "m",
    };
    // clang-format on
    if (!extended && code >= 0x10 && code <= 0x32 && kLetters[code - 0x10]) {
        return kLetters[code - 0x10];
    }
    struct Named {
        uint8_t code;
        bool extended;
        const char* name;
    };
    static const Named kNamed[] = {
        {0x2A, false, "shift"},    {0x36, false, "shift_r"},     {0x1D, false, "ctrl"},
        {0x1D, true, "ctrl_r"},    {0x38, false, "alt"},         {0x38, true, "alt_r"},
        {0x5B, true, "meta_l"},    {0x5C, true, "meta_r"},       {0x3A, false, "caps_lock"},
        {0x45, false, "num_lock"}, {0x46, false, "scroll_lock"}, {0x1C, false, "ret"},
        {0x39, false, "spc"},      {0x01, false, "esc"},
    };
    for (const Named& named : kNamed) {
        if (named.code == code && named.extended == extended) {
            return named.name;
        }
    }
    char name[16];
    std::snprintf(name, sizeof(name), extended ? "e0%02x" : "%02x", code);
    return name;
}

inline std::vector<std::string> key_events(const std::vector<uint8_t>& read) {
    static const uint8_t kPause[] = {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5};
    std::vector<std::string> events;
    for (size_t i = 0; i < read.size(); i++) {
        if (read[i] == 0xE1 && i + sizeof(kPause) <= read.size() &&
            std::equal(kPause, kPause + sizeof(kPause), read.begin() + long(i))) {
            events.push_back("+pause");
            i += sizeof(kPause) - 1;
            continue;
        }
        const bool extended = read[i] == 0xE0 && i + 1 < read.size();
        if (extended) {
            i++;
        }
        events.push_back(std::string(read[i] & 0x80 ? "-" : "+") + key_name(read[i] & 0x7F, extended));
    }
    return events;
}

// The key events of the guest's serial output.
inline std::vector<std::string> keys(const std::string& serial) {
    return key_events(bytes(serial, 'k'));
}

// Each key's last event in events: '+' down, '-' up, 0 when it has none.
inline char last_event(const std::vector<std::string>& events, const std::string& name) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->substr(1) == name) {
            return (*it)[0];
        }
    }
    return 0;
}

// The letters pressed in events from index from on, in order: lower case where Shift (either) was up, upper
// case where it was down.
inline std::string letters(const std::vector<std::string>& events, size_t from = 0) {
    std::string read;
    bool shift = false, shift_r = false;
    for (size_t i = 0; i < events.size(); i++) {
        const std::string& event = events[i];
        const std::string name = event.substr(1);
        if (name == "shift" || name == "shift_r") {
            (name == "shift" ? shift : shift_r) = event[0] == '+';
        } else if (i >= from && event[0] == '+' && name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
            read += shift || shift_r ? char(name[0] - 'a' + 'A') : name[0];
        }
    }
    return read;
}

// Each letter of the alphabet typed (pressed and let go) as a person types: a to t 120 ms apart, then u, v
// and w 0.5 s apart, then x, y and z 30 ms apart.
inline void type_alphabet(Display* display) {
    for (char letter = 'a'; letter <= 'z'; letter++) {
        const KeyCode code = XKeysymToKeycode(display, KeySym(XK_a + (letter - 'a')));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
        const int pause_ms = letter < 't' ? 120 : letter < 'x' ? 500 : 30;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
}

}  // namespace guest_input
