// The session window's watermark: the VDI user name, the guest's addresses, a time and a free text, drawn
// rotated, semi-transparent and outlined (once in the middle or tiled) into a 32-bit picture of the session
// window's client size. The picture reaches the screen through the session screen's watermark layer (graphic
// types 0, 1 and 3, unless the registry disables it) or, otherwise, through a layered, click-through pop-up
// window owned by the session window. Drawn with cairo and pango.
//
// Every call comes from the main thread; each drawing holds the watermark's lock, and the layer's readers
// reach the picture only through WatermarkLayer::set_watermark, so the old picture goes only once no reader
// holds it.
#pragma once

#include "platform/parent_blocks.h"
#include "runtime/threads.h"
#include "winapi/windows.h"

#include <cstdint>
#include <string>

class WaterMark {
public:
    // What the settings block decodes to.
    struct Decoded {
        int font_size = 30;  // type face, clamped to 30 ... 150
        uint8_t red = 0, green = 0, blue = 0, alpha = 0;
        uint8_t shown = 0;  // low byte of the settings word
        int rotation = 0;   // degrees, clockwise
        bool tiled = false;
        uint8_t outline_alpha = 0, outline_red = 0, outline_green = 0, outline_blue = 0;
        uint32_t outline_width = 0;
    };
    enum : uint32_t { SHOW_ON = 1, SHOW_USER = 2, SHOW_IP = 4, SHOW_MAC = 8, SHOW_TIME = 0x10, TILED = 0x20 };

    static WaterMark& instance();

    // Stores the 320-byte block (the parent's 0x209).
    void SaveWaterMarkSettingInfo(const ParentBlocks::Watermark* block);
    // Starts the watermark over the session window: its window, its first picture and its redraw timer.
    bool Create(HWND owner);
    static bool UseWatermarkLayer();
    // Draws the picture anew and shows it; false when not created or the picture cannot be made.
    bool UpdateWaterMark();
    bool WriteWaterMarkSettingInfo2File(DWORD* error);
    // The guest's addresses changed (main thread).
    void set_guest_addresses(const std::string& ip, const std::string& mac);
    // The session window was shown: so is the watermark window, unless the layer shows the watermark.
    void owner_shown();
    // The session window was hidden (the restart wait): the watermark window goes with it, as with a
    // minimized owner.
    void owner_hidden();
    // The session window was moved from outside (the window manager): the shown watermark window goes along.
    void follow_owner();

    bool created() const { return _created; }
    HWND window() const { return _window; }
    HDC memory_dc();
    // Gone: window, timer and picture (process exit, tests).
    void Destroy();

    // Pure pieces, for the drawing and the tests.
    static Decoded ParseSettings(const ParentBlocks::Watermark& block);
    // The items in order (user, IP, MAC, time, content), each in the system code page, joined by " \n ".
    static std::u16string ComposeText(uint8_t shown, const std::string& user, const std::string& ip,
                                      const std::string& mac, const std::string& time,
                                      const std::string& content);
    // The font size for a client area on a virtual screen: the type face scaled, 30 ... 150 pixels.
    static int ScaledFontSize(int width, int height, int screen_width, int screen_height, uint32_t type_face);
    // Draws into premultiplied 32-bit pixels (top-down rows).
    static void Draw(uint32_t* pixels, int width, int height, int stride_bytes, const Decoded& settings,
                     int font_size, const std::u16string& text);

private:
    WaterMark() = default;
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    std::u16string compose();

    Mutex _lock;
    ParentBlocks::Watermark _settings{};
    bool _has_settings = false;
    Decoded _decoded;
    std::string _ip;
    std::string _mac;
    HWND _owner = nullptr;
    HWND _window = nullptr;
    bool _created = false;
    bool _timer = false;
    bool _hidden_with_owner = false;
    HDC _dc = nullptr;          // _lock
    HBITMAP _bitmap = nullptr;  // _lock
    HGDIOBJ _old_bitmap = nullptr;
};
