// CEGUI as the dialog layer runs it: started from the embedded files alone, and a TaharezLook frame window
// with a button drawn by the software renderer where the imageset places the skin's pieces.
#include "cegui_fixture.h"

#include "gui/tga_reader.h"

#include <CEGUI/BasicImage.h>
#include <CEGUI/Font.h>
#include <CEGUI/Window.h>
#include <CEGUI/widgets/Tooltip.h>
#include <CEGUI/GUIContext.h>
#include <CEGUI/ImageManager.h>
#include <CEGUI/WindowManager.h>

#include <algorithm>
#include <filesystem>

namespace {

TEST_F(CeguiFixture, StartsFromTheEmbeddedFilesAloneAskingOnlyForNamesItHolds) {
    std::vector<std::string> held;
    for (const EmbeddedFile& file : embedded_files()) {
        held.push_back(file.name);
    }
    for (const std::string& name : provider.asked) {
        EXPECT_NE(held.end(), std::find(held.begin(), held.end(), name)) << name;
    }
    for (const char* needed : {"TaharezLook.scheme", "TaharezLook.imageset", "TaharezLook.tga",
                               "TaharezLook.looknfeel", "DejaVuSans-10.font", "DejaVuSans.ttf"}) {
        EXPECT_NE(provider.asked.end(), std::find(provider.asked.begin(), provider.asked.end(), needed))
            << needed;
    }
    CEGUI::GUIContext& context = CEGUI::System::getSingleton().getDefaultGUIContext();
    EXPECT_EQ("DejaVuSans-10", std::string(context.getDefaultFont()->getName().c_str()));
    ASSERT_TRUE(context.getDefaultTooltipObject());
    EXPECT_EQ("TaharezLook/Tooltip", std::string(context.getDefaultTooltipObject()->getType().c_str()));
    const CEGUI::Image* arrow = context.getMouseCursor().getDefaultImage();
    ASSERT_TRUE(arrow);
    EXPECT_EQ("TaharezLook/MouseArrow", std::string(arrow->getName().c_str()));
    // The skin's image came through the renderer at its size; nothing was written to the working folder.
    ASSERT_TRUE(renderer->isTextureDefined("TaharezLook"));
    const CEGUI::Texture& skin = renderer->getTexture("TaharezLook");
    EXPECT_EQ(256.0f, skin.getSize().d_width);
    EXPECT_EQ(256.0f, skin.getSize().d_height);
    EXPECT_TRUE(std::filesystem::is_empty(home / "work"));
}

// The skin's texels (blue, green, red, alpha) as the TGA reader gives them.
struct Skin {
    Skin() {
        for (const EmbeddedFile& file : embedded_files()) {
            if (std::string(file.name) == "TaharezLook.tga") {
                EXPECT_TRUE(read_tga(file.data, file.size, image));
            }
        }
    }
    // 0xAARRGGBB
    uint32_t texel(int x, int y) const {
        const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
        return uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    TgaImage image;
};

TEST_F(CeguiFixture, DrawsAFrameWindowWithAButtonWhereTheImagesetPlacesItsPieces) {
    // One skin pixel to one frame pixel: the skin is made for a larger display and would be scaled down.
    CEGUI::ImageManager::ImageIterator images = CEGUI::ImageManager::getSingleton().getIterator();
    for (; !images.isAtEnd(); ++images) {
        if (CEGUI::BasicImage* image = dynamic_cast<CEGUI::BasicImage*>(images.getCurrentValue().first)) {
            image->setAutoScaled(CEGUI::ASM_Disabled);
        }
    }
    CEGUI::WindowManager& windows = CEGUI::WindowManager::getSingleton();
    CEGUI::GUIContext& context = CEGUI::System::getSingleton().getDefaultGUIContext();
    CEGUI::Window* root = windows.createWindow("DefaultWindow", "root");
    context.setRootWindow(root);
    CEGUI::Window* frame_window = windows.createWindow("TaharezLook/FrameWindow", "frame");
    frame_window->setPosition(CEGUI::UVector2(CEGUI::UDim(0, 100), CEGUI::UDim(0, 80)));
    frame_window->setSize(CEGUI::USize(CEGUI::UDim(0, 320), CEGUI::UDim(0, 200)));
    frame_window->setText("Session");
    root->addChild(frame_window);
    CEGUI::Window* button = windows.createWindow("TaharezLook/Button", "ok");
    button->setPosition(CEGUI::UVector2(CEGUI::UDim(0, 100), CEGUI::UDim(0, 300)));
    button->setSize(CEGUI::USize(CEGUI::UDim(0, 120), CEGUI::UDim(0, 16)));
    root->addChild(button);

    auto render = [&] {
        std::fill(frame.begin(), frame.end(), 0);
        context.markAsDirty();
        CEGUI::System::getSingleton().renderAllGUIContexts();
    };
    render();
    std::vector<uint8_t> without_text = frame;
    button->setText("OK");
    render();

    Skin skin;
    ASSERT_EQ(256u, skin.image.width);
    // Where each piece's opaque texels must land: (imageset x, y, width, height) -> frame (x, y).
    struct Piece {
        const char* name;
        int tx, ty, width, height;
        int fx, fy;
    };
    const Piece pieces[] = {
        {"ButtonLeftNormal (edge)", 68, 20, 12, 16, 100, 300},
        {"ButtonRightNormal (edge)", 96, 20, 12, 16, 100 + 120 - 12, 300},
        {"WindowBottomLeft (corner)", 2, 120, 5, 24, 100, 80 + 200 - 24},
        {"WindowBottomRight (corner)", 34, 120, 5, 24, 100 + 320 - 5, 80 + 200 - 24},
    };
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(piece.name);
        int opaque = 0;
        for (int y = 0; y < piece.height; y++) {
            for (int x = 0; x < piece.width; x++) {
                uint32_t texel = skin.texel(piece.tx + x, piece.ty + y);
                if (texel >> 24 != 0xff) {
                    continue;
                }
                opaque++;
                ASSERT_EQ(texel & 0xffffff, pixel(piece.fx + x, piece.fy + y)) << x << "," << y;
            }
        }
        EXPECT_GT(opaque, 0);
    }
    // The label is drawn in the button's text colour (white; the small glyphs' edges blend it with the dark
    // button into greys) in the button's middle, and only there.
    int light = 0, changed_outside = 0;
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            size_t at = (size_t(y) * 640 + x) * 4;
            bool changed = !std::equal(&frame[at], &frame[at] + 3, &without_text[at]);
            bool inside = x >= 100 + 12 && x < 100 + 120 - 12 && y >= 300 && y < 316;
            if (changed && !inside) {
                changed_outside++;
            }
            uint32_t value = pixel(x, y);
            bool light_grey = (value >> 16) == (value & 0xff) && ((value >> 8) & 0xff) == (value & 0xff) &&
                              (value & 0xff) >= 0xc0;
            if (changed && inside && light_grey) {
                light++;
            }
        }
    }
    EXPECT_GT(light, 5);
    EXPECT_EQ(0, changed_outside);
}

}  // namespace
