/*
 * Builds and drives the in-session dialog layer on CEGUI. The constructor creates a software
 * pixmap, a SoftRenderer that draws straight into that pixmap's memory, the embedded-file resource
 * provider and the CEGUI system, then loads the looks. While the layer runs, idle feeds CEGUI its
 * time pulse and invalidates the layer whenever the default context is dirty. copy_pixels
 * re-renders on demand and copies the requested rectangles out of the pixmap. Pointer, button and
 * key events are translated into the default GUI context. tear_down releases the pieces in
 * dependency order, and both the destructor and a failing constructor go through it.
 */
#include "gui/gui.h"

#include "app/application.h"
#include "app/session_screen.h"
#include "display/screen/red_screen.h"
#include "canvas/red_drawable.h"
#include "gui/resource_provider.h"
#include "gui/soft_renderer.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "winapi/windows.h"

#include <CEGUI/Font.h>
#include <CEGUI/FontManager.h>
#include <CEGUI/GUIContext.h>
#include <CEGUI/MouseCursor.h>
#include <CEGUI/SchemeManager.h>
#include <CEGUI/System.h>

namespace {

const char* const SCHEME_FILE = "TaharezLook.scheme";
const char* const MOUSE_CURSOR = "TaharezLook/MouseArrow";
const char* const TOOLTIP_TYPE = "TaharezLook/Tooltip";
const char* const DEFAULT_FONT = "DejaVuSans-10";

// Valid only between System::create in the constructor and System::destroy in tear_down; every
// input and pulse call goes through here.
CEGUI::GUIContext& context() {
    return CEGUI::System::getSingleton().getDefaultGUIContext();
}

// Our key codes are the keyboard's scan codes, extended keys at 0x100 and up; CEGUI's are the same codes with
// the extended keys at 0x80 and up.
CEGUI::Key::Scan scan_of(int32_t key_code) {
    // Example: extended key 0x11C gives (0x11C & 0x7f) | 0x80 = 0x9C, and plain key 0x1E stays
    // 0x1E.
    return CEGUI::Key::Scan(key_code >= 0x100 ? ((key_code & 0x7f) | 0x80) : (key_code & 0xff));
}

// Only buttons 1 to 3 map to a CEGUI button; any other number returns false and the press or
// release is dropped.
bool mouse_button_of(int button, CEGUI::MouseButton& out) {
    switch (button) {
        case 1:
            out = CEGUI::LeftButton;
            return true;
        case 2:
            out = CEGUI::MiddleButton;
            return true;
        case 3:
            out = CEGUI::RightButton;
            return true;
        default:
            return false;
    }
}

}  // namespace

// The scheme is loaded first so that the cursor image and tooltip type named after it exist. An
// already defined font is reused rather than created again from its ".font" file.
void load_dialog_looks() {
    CEGUI::SchemeManager::getSingleton().createFromFile(SCHEME_FILE, "");
    context().getMouseCursor().setDefaultImage(MOUSE_CURSOR);
    context().setDefaultTooltipType(TOOLTIP_TYPE);
    CEGUI::FontManager& fonts = CEGUI::FontManager::getSingleton();
    CEGUI::Font& font = fonts.isDefined(DEFAULT_FONT)
                            ? fonts.get(DEFAULT_FONT)
                            : fonts.createFromFile(CEGUI::String(DEFAULT_FONT) + ".font");
    context().setDefaultFont(&font);
}

// _last_tick(_tick()) relies on _tick being declared before _last_tick, so the tick source is set
// when the first reading is taken.
GUI::GUI(ApplicationInterface& app, TickSource tick)
    : ScreenLayer(Z_ORDER, false),
      _app(app),
      _tick(tick ? tick : TickSource([] { return uint32_t(GetTickCount()); })),
      _pixmap(new RedPixmapSw(WIDTH, HEIGHT, RedDrawable::RGB32, true)),
      _last_tick(_tick()) {
    LOG_INFO("GUI::GUI");
    try {
        // The renderer writes into the pixmap's own buffer, so _pixmap has to outlive _renderer.
        _renderer = new CEGUI::SoftRenderer(_pixmap->get_data(), _pixmap->get_stride());
        std::string log_file = Platform::app_data_folder("ktwsession") + "/cegui.log";
        _provider = new CEGUIResourceProvider();
        // The provider and the renderer's image codec are passed in, but tear_down deletes them
        // itself after the system has been destroyed.
        CEGUI::System::create(*_renderer, _provider, nullptr, &_renderer->getImageCodec(), nullptr, "",
                              reinterpret_cast<const CEGUI::utf8*>(log_file.c_str()));
        // Set only once create has succeeded, so tear_down destroys the system only if it exists.
        _system = true;
        load_dialog_looks();
        create_dialog();
    } catch (...) {
        tear_down();
        throw;
    }
}

GUI::~GUI() {
    delete _dialog;
    _dialog = nullptr;
    if (is_attached()) {
        set_screen(nullptr);
    }
    // The dialog is deleted and the layer detached while CEGUI still exists; tear_down comes last.
    tear_down();
}

// Order matters: the system goes before the provider and renderer it uses, and the pixmap goes
// last because the renderer draws into it. Pointers are nulled and the flag cleared, so a second
// call does nothing.
void GUI::tear_down() {
    if (_system) {
        CEGUI::System::destroy();
        _system = false;
    }
    delete _provider;
    _provider = nullptr;
    delete _renderer;
    _renderer = nullptr;
    _pixmap.reset();
}

void GUI::create_dialog() {
    // Dialog state 0 has no dialog; no other state is ever set.
}

void GUI::set_screen(SessionScreen* screen) {
    if (screen) {
        // Attaching twice is a no-op; the layer becomes key handler only on the first attach.
        if (!is_attached()) {
            screen->attach_layer(*this);
            _app.set_key_handler(*this);
        }
        return;
    }
    if (is_attached()) {
        clear_area();
        this->screen()->detach_layer(*this);
        delete _dialog;
        _dialog = nullptr;
    }
    // While the layer is the current handler, _letting_go makes allows_focus_loss return true so
    // the switch to the front earlier handler (or the base one) is accepted. Afterwards the layer
    // is removed from the handler list whether or not it was current.
    if (_app.key_handler == this) {
        // The most recent earlier handler becomes current again; the layer lets go of the keys for that.
        KeyHandler& next =
            _app.key_handlers.empty() ? ApplicationInterface::base_key_handler() : *_app.key_handlers.front();
        _letting_go = true;
        _app.set_key_handler(next);
        _letting_go = false;
    }
    _app.remove_key_handler(*this);
}

void GUI::idle() {
    const uint32_t now = _tick();
    // Unsigned subtraction survives the wrap: last 0xFFFFFF00 and now 0x00000100 give 0x200, a
    // step of 512 ms.
    const uint32_t step = now - _last_tick;
    const float elapsed = step / 1000.0f;
    CEGUI::System::getSingleton().injectTimePulse(elapsed);
    context().injectTimePulse(elapsed);
    _last_tick = now;
    if (!_pulsed) {
        _pulsed = true;
        LOG_INFO("GUI time pulse running");
    }
    if (context().isDirty()) {
        invalidate();
    }
    if (_pulse_listener) {
        _pulse_listener(step);
    }
}

void GUI::copy_pixels(const pixman_region32_t& region, RedDrawable& dest) {
    // Rendering happens only when CEGUI marked the context dirty; otherwise the pixmap already
    // holds the last frame.
    if (context().isDirty()) {
        CEGUI::System::getSingleton().renderAllGUIContexts();
    }
    int count = 0;
    // pixman's accessor takes a non-const region but only reads it.
    const pixman_box32_t* boxes = pixman_region32_rectangles(const_cast<pixman_region32_t*>(&region), &count);
    for (int i = 0; i < count; i++) {
        // Each box is copied from the same coordinates in the pixmap, so the layer's pixels line
        // up with the destination.
        dest.copy_pixels(*_pixmap, boxes[i].x1, boxes[i].y1,
                         SpiceRect{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    }
}

void GUI::on_pointer_enter(int x, int y, unsigned int buttons_state) {
    context().injectMousePosition(float(x), float(y));
}

void GUI::on_pointer_motion(int x, int y, unsigned int buttons_state) {
    context().injectMousePosition(float(x), float(y));
}

void GUI::on_pointer_leave() {
    context().injectMouseLeaves();
}

void GUI::on_mouse_button_press(int button, unsigned int buttons_state) {
    CEGUI::MouseButton which;
    if (mouse_button_of(button, which)) {
        context().injectMouseButtonDown(which);
    }
}

void GUI::on_mouse_button_release(int button, unsigned int buttons_state) {
    CEGUI::MouseButton which;
    if (mouse_button_of(button, which)) {
        context().injectMouseButtonUp(which);
    }
}

void GUI::on_key_down(int32_t key_code) {
    context().injectKeyDown(scan_of(key_code));
}

void GUI::on_key_up(int32_t key_code) {
    context().injectKeyUp(scan_of(key_code));
}

void GUI::on_char(uint32_t character) {
    context().injectChar(CEGUI::String::value_type(character));
}

void install_gui(ApplicationParts& parts) {
    // The factory uses the default tick source, GetTickCount.
    parts.create_gui = [](Application& app) -> DialogLayer* { return new GUI(app); };
}
