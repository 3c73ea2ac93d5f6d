// GUI: the in-session dialog layer. One ScreenLayer (z-order 3, not opaque) that is also a KeyHandler while
// it is shown; it owns a 640 x 480 software pixmap, the CEGUI software renderer over it and the CEGUI system
// with the TaharezLook skin and the DejaVu Sans font, all served from the program's embedded files. Which
// dialog it shows is chosen by its dialog state, which stays 0: no dialog is built, so the application never
// shows the layer; it sets CEGUI up, runs CEGUI's time pulse every 33 ms and is torn down at exit. Main
// thread only.
#pragma once

#include "app/application_interface.h"
#include "app/input_handler.h"
#include "display/screen/screen_layer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace CEGUI {
class SoftRenderer;
}
class CEGUIResourceProvider;
class RedPixmapSw;
struct ApplicationParts;

class GUI : public ScreenLayer, public KeyHandler, public DialogLayer {
public:
    static const int Z_ORDER = 3;
    static const int WIDTH = 640;
    static const int HEIGHT = 480;

    // The base of the layer's dialogs.
    class Dialog {
    public:
        virtual ~Dialog() {}
    };

    // Milliseconds since system start, wrapping at 2^32 (GetTickCount).
    typedef std::function<uint32_t()> TickSource;

    // Builds the layer and sets CEGUI up; CEGUI's exceptions (a missing embedded file among them) pass to the
    // caller. CEGUI's log goes to "cegui.log" in the user's "ktwsession" application-data folder (created
    // when missing). There is one CEGUI system per process: one layer at a time.
    explicit GUI(ApplicationInterface& app, TickSource tick = nullptr);
    // Deletes the dialog, detaches the layer, then the CEGUI system, the renderer and the pixmap.
    ~GUI() override;

    // ---- DialogLayer ----
    bool is_attached() override { return screen() != nullptr; }
    bool has_dialog() override { return _dialog != nullptr; }
    // Builds the dialog of the dialog state; state 0 builds none.
    void create_dialog() override;
    // Attaches the layer to the screen (it becomes the key handler) or, with null, detaches it: the dialog
    // goes, and the key handler returns to the most recent earlier one when the layer was current.
    void set_screen(SessionScreen* screen) override;
    // The time pulse: the milliseconds since the previous pulse (a 32-bit difference, right across the tick
    // count's wrap) go to CEGUI; when CEGUI then wants a redraw, the layer's area is invalidated.
    void idle() override;
    KeyHandler& key_handler() override { return *this; }

    // ---- ScreenLayer (reached only while attached) ----
    void copy_pixels(const pixman_region32_t& region, RedDrawable& dest) override;
    bool pointer_test(int x, int y) override { return contains_point(x, y); }
    void on_pointer_enter(int x, int y, unsigned int buttons_state) override;
    void on_pointer_motion(int x, int y, unsigned int buttons_state) override;
    void on_pointer_leave() override;
    void on_mouse_button_press(int button, unsigned int buttons_state) override;
    void on_mouse_button_release(int button, unsigned int buttons_state) override;

    // ---- KeyHandler ----
    void on_key_down(int32_t key_code) override;
    void on_key_up(int32_t key_code) override;
    void on_char(uint32_t character) override;
    bool allows_focus_loss() override { return _letting_go; }

    int dialog_state() const { return _dialog_state; }
    CEGUI::SoftRenderer& renderer() { return *_renderer; }
    RedPixmapSw& pixmap() { return *_pixmap; }
    // Called after every time pulse with the step in milliseconds (for watching the pulse).
    void set_pulse_listener(std::function<void(uint32_t step_ms)> listener) { _pulse_listener = listener; }

private:
    void tear_down();

    ApplicationInterface& _app;
    TickSource _tick;
    const int _dialog_state = 0;
    std::unique_ptr<RedPixmapSw> _pixmap;
    CEGUI::SoftRenderer* _renderer = nullptr;
    CEGUIResourceProvider* _provider = nullptr;
    bool _system = false;
    Dialog* _dialog = nullptr;
    uint32_t _last_tick;
    bool _letting_go = false;
    bool _pulsed = false;
    std::function<void(uint32_t)> _pulse_listener;
};

// Sets the CEGUI system up with the layer's looks: the scheme "TaharezLook.scheme", its mouse arrow as the
// default cursor, its tooltip type, and the default font "DejaVuSans-10".
void load_dialog_looks();

// Installs the layer's factory into the application's parts.
void install_gui(ApplicationParts& parts);
