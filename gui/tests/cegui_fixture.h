// CEGUI over the software renderer with the layer's embedded looks, as the dialog layer sets it up, in an
// empty working folder with a private home; the resource provider records every name CEGUI asks it for.
#pragma once

#include <gtest/gtest.h>

#include "gui/embedded_files.h"
#include "gui/gui.h"
#include "gui/resource_provider.h"
#include "gui/soft_renderer.h"

#include <CEGUI/System.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

class RecordingProvider : public CEGUIResourceProvider {
public:
    void loadRawDataContainer(const CEGUI::String& filename, CEGUI::RawDataContainer& output,
                              const CEGUI::String& resourceGroup) override {
        asked.push_back(filename.c_str());
        CEGUIResourceProvider::loadRawDataContainer(filename, output, resourceGroup);
    }
    std::vector<std::string> asked;
};

class CeguiFixture : public testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        home = fs::temp_directory_path() / ("ktw_gui_test_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "work");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        old_folder = fs::current_path();
        fs::current_path(home / "work");
        frame.assign(size_t(CEGUI::SoftRenderer::WIDTH) * CEGUI::SoftRenderer::HEIGHT * 4, 0);
        renderer.reset(new CEGUI::SoftRenderer(frame.data(), CEGUI::SoftRenderer::WIDTH * 4));
        CEGUI::System::create(*renderer, &provider, nullptr, &renderer->getImageCodec(), nullptr, "",
                              (home / "cegui.log").c_str());
        load_dialog_looks();
    }
    void TearDown() override {
        CEGUI::System::destroy();
        renderer.reset();
        std::filesystem::current_path(old_folder);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // The frame buffer's pixel at (x, y): blue, green, red.
    uint32_t pixel(int x, int y) const {
        const uint8_t* p = &frame[(size_t(y) * CEGUI::SoftRenderer::WIDTH + x) * 4];
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }

    std::filesystem::path home;
    std::filesystem::path old_folder;
    std::vector<uint8_t> frame;
    RecordingProvider provider;
    std::unique_ptr<CEGUI::SoftRenderer> renderer;
};
