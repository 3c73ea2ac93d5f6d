// The dialog layer as the application runs it: created by the application's start-up, pulsed by its 33 ms
// timer on the main loop, never shown (it has no dialog), and torn down with the application.
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/testing/null_screen.h"
#include "gui/gui.h"
#include "runtime/testing/loop_helpers.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

class GuiLayerTest : public testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("ktw_gui_layer_test_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        unsetenv("DISPLAY");
        Application::parts() = ApplicationParts();
        Application::parts().create_screen = [](Application& app, int id, const std::string&, int, int) {
            return new NullScreen(id, &app);
        };
        install_gui(Application::parts());
    }
    void TearDown() override {
        Application::parts() = ApplicationParts();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The folder's files named so, anywhere below the home.
    std::vector<fs::path> find(const std::string& name) {
        std::vector<fs::path> found;
        for (auto& entry : fs::recursive_directory_iterator(home)) {
            if (entry.path().filename() == name) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    fs::path home;
};

TEST_F(GuiLayerTest, StartUpCreatesTheLayerWhichPulsesUntilExitAndIsNeverShown) {
    std::unique_ptr<Application> app(new Application());
    app->init_remainder();
    GUI* gui = dynamic_cast<GUI*>(app->gui);
    ASSERT_TRUE(gui);
    EXPECT_EQ(3, gui->z_order());
    EXPECT_FALSE(gui->is_opaque());
    EXPECT_EQ(0, gui->dialog_state());
    // CEGUI logs into the user's "ktwsession" folder, made for it.
    std::vector<fs::path> logs = find("cegui.log");
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("ktwsession", logs[0].parent_path().filename());

    // Showing finds no dialog: the layer stays off the screens and the key handler stays; hiding a layer that
    // was never shown changes nothing either.
    KeyHandler* handler = app->key_handler;
    app->show_gui();
    EXPECT_FALSE(gui->is_attached());
    EXPECT_FALSE(gui->has_dialog());
    EXPECT_EQ(handler, app->key_handler);
    app->hide_gui();
    EXPECT_EQ(handler, app->key_handler);

    // The 33 ms timer pulses it on the main loop; a deadline ends the wait should it not.
    int pulses = 0;
    gui->set_pulse_listener([&](uint32_t) {
        if (++pulses == 3) {
            app->quit();
        }
    });
    FunctionTimer* deadline = new FunctionTimer([&](AbstractProcessLoop&) { app->quit(); });
    app->arm_timer(deadline, 20000);
    app->run();
    app->disarm_timer(deadline);
    deadline->unref();
    EXPECT_EQ(3, pulses);
    EXPECT_FALSE(gui->is_attached());
    app.reset();
}

TEST_F(GuiLayerTest, PulseStepIsRightAcrossTheTickCountsWrap) {
    Application app;
    std::vector<uint32_t> ticks = {0xfffffff0u, 0x00000011u, 0x00000044u};
    size_t next = 0;
    std::unique_ptr<GUI> gui(new GUI(app, [&] { return ticks[std::min(next++, ticks.size() - 1)]; }));
    std::vector<uint32_t> steps;
    gui->set_pulse_listener([&](uint32_t step) { steps.push_back(step); });
    gui->idle();
    gui->idle();
    EXPECT_EQ(std::vector<uint32_t>({0x21, 0x33}), steps);
    // Hiding (as the application does before deleting it) leaves the key handler as it was.
    KeyHandler* handler = app.key_handler;
    gui->set_screen(nullptr);
    EXPECT_EQ(handler, app.key_handler);
    gui.reset();
}

TEST_F(GuiLayerTest, TakingTheLayerOffGivesTheKeysBackToTheEarlierHandler) {
    // The layer keeps the keys while it is up (it refuses to lose the focus); taken off, the handler before
    // it is current again, and the layer is in no list, so deleting it leaves nothing pointing at it.
    Application app;
    KeyHandler earlier;
    app.set_key_handler(earlier);
    std::unique_ptr<GUI> gui(new GUI(app));
    NullScreen* screen = new NullScreen(0);
    gui->set_screen(screen);
    ASSERT_EQ(gui.get(), app.key_handler);
    KeyHandler later;
    app.set_key_handler(later);
    EXPECT_EQ(gui.get(), app.key_handler);
    app.remove_key_handler(later);
    gui->set_screen(nullptr);
    EXPECT_EQ(&earlier, app.key_handler);
    for (KeyHandler* handler : app.key_handlers) {
        EXPECT_NE(gui.get(), handler);
    }
    gui.reset();
    screen->unref();
    app.set_key_handler(ApplicationInterface::base_key_handler());
}

}  // namespace
