// The software renderer's textures and rasteriser, the embedded files as the resource provider hands them
// out, and the TGA reader.
#include <gtest/gtest.h>

#include "gui/embedded_files.h"
#include "gui/resource_provider.h"
#include "gui/soft_renderer.h"
#include "gui/tga_reader.h"

#include <CEGUI/Exceptions.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using CEGUI::SoftRenderer;
using CEGUI::SoftTexture;
using CEGUI::Texture;

struct Frame {
    // The stride of 2560 bytes is 640 pixels of 4 bytes each. The renderer refuses other strides,
    // as the end of TextureSizesAndNames shows.
    Frame()
        : pixels(size_t(SoftRenderer::WIDTH) * SoftRenderer::HEIGHT * 4, 0), renderer(pixels.data(), 2560) {}
    // blue, green, red
    uint32_t at(int x, int y) const {
        const uint8_t* p = &pixels[(size_t(y) * SoftRenderer::WIDTH + x) * 4];
        // Packs byte 2 highest, so the frame's blue, green, red bytes read as 0xRRGGBB. For
        // example, bytes {0x80, 0, 0} give 0x000080.
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    // Declared before renderer: members are built in declaration order, so the buffer exists by
    // the time its address is handed to the renderer.
    std::vector<uint8_t> pixels;
    SoftRenderer renderer;
};

// Returns the CEGUI exception's message, "bad_alloc" for an allocation failure, or an empty string
// when the call returns normally. Any other exception passes through to the test.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (CEGUI::Exception& e) {
        return e.getMessage().c_str();
    } catch (std::bad_alloc&) {
        return "bad_alloc";
    }
    return "";
}

TEST(SoftTextureTest, LoadsFromMemoryAndRoundTripsThroughBlits) {
    Frame frame;
    Texture& texture = frame.renderer.createTexture("t");
    // RGB stores blue, green, red, 255.
    const uint8_t rgb[] = {10, 20, 30, 40, 50, 60};
    // Each RGB triple is stored reversed with alpha 255 added: {10, 20, 30} becomes {30, 20, 10,
    // 255}.
    texture.loadFromMemory(rgb, CEGUI::Sizef(2, 1), Texture::PF_RGB);
    const uint8_t* texels = static_cast<SoftTexture&>(texture).texels();
    EXPECT_EQ(std::vector<uint8_t>({30, 20, 10, 255, 60, 50, 40, 255}),
              std::vector<uint8_t>(texels, texels + 8));

    // RGBA in, RGBA out; a blit into part of it changes just that part.
    std::vector<uint8_t> rgba(3 * 2 * 4);
    for (size_t i = 0; i < rgba.size(); i++) {
        // Every byte differs from the others, and the largest is 23 * 7 + 1 = 162, so none wraps.
        rgba[i] = uint8_t(i * 7 + 1);
    }
    texture.loadFromMemory(rgba.data(), CEGUI::Sizef(3, 2), Texture::PF_RGBA);
    EXPECT_EQ(CEGUI::Sizef(3, 2), texture.getSize());
    std::vector<uint8_t> out(rgba.size());
    texture.blitToMemory(out.data());
    EXPECT_EQ(rgba, out);
    const uint8_t patch[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Left 1, top 1, right 3, bottom 2: two texels of row 1, at columns 1 and 2, taking the eight
    // patch bytes.
    texture.blitFromMemory(patch, CEGUI::Rectf(1, 1, 3, 2));
    texture.blitToMemory(out.data());
    std::vector<uint8_t> expected = rgba;
    // Offset (1 * 3 + 1) * 4 = 16 is row 1, column 1 of the 3-wide texture, in RGBA as
    // blitToMemory gives it.
    memcpy(&expected[(1 * 3 + 1) * 4], patch, sizeof(patch));
    EXPECT_EQ(expected, out);
    // Areas reaching outside the texture are refused and change nothing.
    for (const CEGUI::Rectf& outside :
         {CEGUI::Rectf(2, 0, 4, 1), CEGUI::Rectf(-1, 0, 1, 1), CEGUI::Rectf(0, 1, 1, 3)}) {
        // Right edge 4 exceeds width 3; left edge -1 is negative; bottom edge 3 exceeds height 2.
        EXPECT_EQ("blit area outside the texture",
                  message_of([&] { texture.blitFromMemory(patch, outside); }));
    }
    texture.blitToMemory(out.data());
    EXPECT_EQ(expected, out);

    // An unknown format: the texture keeps its new size, the format is refused.
    EXPECT_EQ("invalid pixel format", message_of([&] {
                  texture.loadFromMemory(rgba.data(), CEGUI::Sizef(2, 2), Texture::PF_RGBA_4444);
              }));
    EXPECT_EQ(CEGUI::Sizef(2, 2), texture.getSize());
}

TEST(SoftRendererTest, TextureSizesAndNames) {
    Frame frame;
    EXPECT_EQ(CEGUI::Sizef(640, 480), frame.renderer.getDisplaySize());
    EXPECT_EQ(65535u, frame.renderer.getMaxTextureSize());
    // Fractional sides are cut down: 5.9 x 3.2 gives 5 x 3.
    Texture& made = frame.renderer.createTexture("sized", CEGUI::Sizef(5.9f, 3.2f));
    EXPECT_EQ(CEGUI::Sizef(5, 3), made.getSize());
    EXPECT_EQ(&made, &frame.renderer.getTexture("sized"));
    // A second texture under a name already in use throws.
    EXPECT_FALSE(message_of([&] { frame.renderer.createTexture("sized"); }).empty());
    // A side that does not fit in 16 bits is refused rather than wrapped; a texture whose bytes do not fit in
    // 32 bits is an allocation failure. Neither leaves a texture behind.
    EXPECT_EQ("texture side above 65535",
              message_of([&] { frame.renderer.createTexture("huge", CEGUI::Sizef(65536, 1)); }));
    // 40000 x 40000 x 4 is 6.4e9 bytes, above the 4294967296 that 32 bits reach, while each side
    // stays under 65536.
    EXPECT_EQ("bad_alloc",
              message_of([&] { frame.renderer.createTexture("huge", CEGUI::Sizef(40000, 40000)); }));
    EXPECT_FALSE(frame.renderer.isTextureDefined("huge"));
    frame.renderer.destroyTexture("sized");
    EXPECT_FALSE(frame.renderer.isTextureDefined("sized"));
    EXPECT_FALSE(message_of([&] { frame.renderer.getTexture("sized"); }).empty());
    // The frame buffer's rows must be 2560 bytes apart.
    std::vector<uint8_t> pixels(2564 * 480);
    // 2564 is not 640 x 4, so construction throws.
    EXPECT_FALSE(message_of([&] { SoftRenderer wrong(pixels.data(), 2564); }).empty());
}

CEGUI::Vertex vertex(float x, float y, float u, float v, const CEGUI::Colour& colour) {
    CEGUI::Vertex out;
    out.position = CEGUI::Vector3f(x, y, 0);
    out.tex_coords = CEGUI::Vector2f(u, v);
    out.colour_val = colour;
    return out;
}

// Two triangles of the rectangle, as CEGUI sends quads.
void append_quad(CEGUI::GeometryBuffer& buffer, float x0, float y0, float x1, float y1,
                 const CEGUI::Colour& colour) {
    // The two triangles share the diagonal from (x0, y0) to (x1, y1). The texture coordinates span
    // 0 to 1, so the whole texture stretches over the quad.
    CEGUI::Vertex v[6] = {vertex(x0, y0, 0, 0, colour), vertex(x0, y1, 0, 1, colour),
                          vertex(x1, y1, 1, 1, colour), vertex(x1, y1, 1, 1, colour),
                          vertex(x1, y0, 1, 0, colour), vertex(x0, y0, 0, 0, colour)};
    buffer.appendGeometry(v, 6);
}

TEST(SoftRendererTest, RasterisesTintedTexturedQuadsWithinTheClipAndTheFrame) {
    Frame frame;
    CEGUI::Texture& texture = frame.renderer.createTexture("checks");
    // In RGBA the texels are white top left, green top right, blue bottom left and black bottom
    // right.
    const uint8_t rgba[] = {255, 255, 255, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255};
    texture.loadFromMemory(rgba, CEGUI::Sizef(2, 2), CEGUI::Texture::PF_RGBA);
    // A new batch at every change of texture or clipping.
    CEGUI::GeometryBuffer& batches = frame.renderer.createGeometryBuffer();
    append_quad(batches, 0, 0, 1, 1, CEGUI::Colour());
    append_quad(batches, 0, 0, 1, 1, CEGUI::Colour());
    batches.setActiveTexture(&texture);
    append_quad(batches, 0, 0, 1, 1, CEGUI::Colour());
    batches.setClippingActive(false);
    append_quad(batches, 0, 0, 1, 1, CEGUI::Colour());
    // The first two quads share one batch; the texture change starts a second batch and switching
    // clipping off starts a third. Four quads of 6 vertices make 24. This buffer is never drawn,
    // so the frame stays black.
    EXPECT_EQ(3u, batches.getBatchCount());
    EXPECT_EQ(24u, batches.getVertexCount());

    // Half-transparent blue over black: the shared diagonal is drawn once, like every other pixel. And a
    // quad mostly off the frame's edge.
    CEGUI::GeometryBuffer& plain = frame.renderer.createGeometryBuffer();
    plain.setClippingActive(false);
    // Blue at alpha 0.5 over black gives about 0x80 in the blue byte. A diagonal pixel blended
    // twice would no longer read 0x80.
    append_quad(plain, 10, 10, 20, 20, CEGUI::Colour(0, 0, 1, 0.5f));
    // Only columns 630 to 639 and rows 470 to 479 fall inside the 640 x 480 frame; 173 to 175
    // check the corners.
    append_quad(plain, 630, 470, 700, 500, CEGUI::Colour(1, 1, 1, 1));
    plain.draw();
    // The 2 x 2 texture tinted half red, clipped to its top-left texel's quarter, moved by the translation.
    CEGUI::GeometryBuffer& moved = frame.renderer.createGeometryBuffer();
    moved.setActiveTexture(&texture);
    // The clip is in frame coordinates after the translation: 2 pixels wide by 4 high, starting at
    // (100, 100).
    moved.setClippingRegion(CEGUI::Rectf(100, 100, 102, 104));
    moved.setTranslation(CEGUI::Vector3f(100, 100, 0));
    // The quad lands at 100 to 108, so each of the 2 x 2 texels covers 4 x 4 pixels. The clip
    // keeps only columns 100 to 101 and rows 100 to 103, all inside the white texel. Red halved
    // gives 0x80, and green and blue stay 0xff.
    append_quad(moved, 0, 0, 8, 8, CEGUI::Colour(0.5f, 1, 1, 1));
    moved.draw();

    for (int y = 0; y < 30; y++) {
        for (int x = 0; x < 30; x++) {
            // Bounds are half-open: a quad from 10 to 20 covers pixels 10 to 19.
            bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
            ASSERT_EQ(inside ? 0x000080u : 0u, frame.at(x, y)) << x << "," << y;
        }
    }
    // The window reaches 4 pixels past the clip on each side, to catch any leak beyond it.
    for (int y = 96; y < 110; y++) {
        for (int x = 96; x < 110; x++) {
            bool inside = x >= 100 && x < 102 && y >= 100 && y < 104;
            // Top-left texel white tinted (half red): 0x80ffff.
            ASSERT_EQ(inside ? 0x80ffffu : 0u, frame.at(x, y)) << x << "," << y;
        }
    }
    EXPECT_EQ(0xffffffu, frame.at(639, 479));
    EXPECT_EQ(0xffffffu, frame.at(630, 470));
    EXPECT_EQ(0u, frame.at(629, 479));
    // The fourth byte of the frame buffer is never written.
    for (size_t i = 3; i < frame.pixels.size(); i += 4) {
        // Index 3 of each 4-byte pixel keeps the zero that Frame filled it with.
        ASSERT_EQ(0, frame.pixels[i]);
    }
}

TEST(SoftRendererTest, TextureTargetsKeepWhatIsDrawnIntoThem) {
    Frame frame;
    CEGUI::TextureTarget* target = frame.renderer.createTextureTarget();
    target->setArea(CEGUI::Rectf(50, 60, 54, 62));
    // The area (50, 60, 54, 62) is 4 x 2, the same as the declared render size.
    target->declareRenderSize(CEGUI::Sizef(4, 2));
    target->clear();
    CEGUI::GeometryBuffer& buffer = frame.renderer.createGeometryBuffer();
    buffer.setClippingActive(false);
    // The quad is in frame coordinates. Minus the area's left edge of 50, it covers target columns
    // 1 and 2 on both rows.
    append_quad(buffer, 51, 60, 53, 62, CEGUI::Colour(1, 0, 0, 1));
    target->activate();
    target->draw(buffer);
    target->deactivate();
    std::vector<uint8_t> rgba(4 * 2 * 4);
    target->getTexture().blitToMemory(rgba.data());
    // clear() leaves untouched texels all zero. Red at alpha 1 reads back as RGBA {255, 0, 0,
    // 255}.
    const std::vector<uint8_t> transparent = {0, 0, 0, 0}, red = {255, 0, 0, 255};
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 4; x++) {
            // The texel at (x, y) starts at byte (y * 4 + x) * 4 of the 4-wide RGBA copy.
            std::vector<uint8_t> texel(&rgba[(y * 4 + x) * 4], &rgba[(y * 4 + x) * 4] + 4);
            EXPECT_EQ(x == 1 || x == 2 ? red : transparent, texel) << x << "," << y;
        }
    }
    // Nothing reached the frame buffer.
    EXPECT_EQ(0u, frame.at(51, 60));
    frame.renderer.destroyTextureTarget(target);
}

TEST(ResourceProviderTest, HandsOutCopiesOfTheEmbeddedFilesByExactName) {
    CEGUIResourceProvider provider;
    CEGUI::RawDataContainer data;
    provider.loadRawDataContainer("TaharezLook.scheme", data, "");
    ASSERT_GT(data.getSize(), 100u);
    EXPECT_EQ(0, memcmp(data.getDataPtr(), "<?xml version=\"1.0\"", 19));
    const uint8_t* embedded = embedded_files()[0].data;
    // A different pointer shows the container holds a copy, not the embedded bytes.
    EXPECT_NE(embedded, data.getDataPtr());
    provider.unloadRawDataContainer(data);
    EXPECT_EQ(nullptr, data.getDataPtr());
    EXPECT_EQ(0u, data.getSize());
    // The same name again; the container frees this copy itself when it goes.
    provider.loadRawDataContainer("TaharezLook.scheme", data, "any group");
    EXPECT_EQ(embedded_files()[0].size, data.getSize());

    CEGUI::RawDataContainer image;
    provider.loadRawDataContainer("TaharezLook.tga", image, "");
    TgaImage decoded;
    ASSERT_TRUE(read_tga(image.getDataPtr(), image.getSize(), decoded));
    EXPECT_EQ(256u, decoded.width);
    // 262188 = 18 header bytes + 256 x 256 x 4 pixel bytes (262144) + a 26-byte footer.
    EXPECT_EQ(262188u, image.getSize());
    CEGUI::RawDataContainer face;
    provider.loadRawDataContainer("DejaVuSans.ttf", face, "");
    ASSERT_GT(face.getSize(), 4u);
    // A TrueType font begins with the version tag 0x00010000.
    EXPECT_EQ(0, memcmp(face.getDataPtr(), "\0\1\0\0", 4));

    // Matching is exact: a case difference, a trailing space, an empty name or another extension
    // each throws "failed" and leaves the container empty.
    for (const char* near_miss : {"taharezlook.scheme", "TaharezLook.scheme ", "", "TaharezLook.png"}) {
        CEGUI::RawDataContainer none;
        EXPECT_EQ("failed", message_of([&] { provider.loadRawDataContainer(near_miss, none, ""); }))
            << near_miss;
        EXPECT_EQ(nullptr, none.getDataPtr());
    }
    std::vector<CEGUI::String> fonts;
    // Two embedded names match the pattern *.font.
    EXPECT_EQ(2u, provider.getResourceGroupFileNames(fonts, "*.font", ""));
}

std::vector<uint8_t> tga(uint8_t type, uint8_t bits, uint8_t descriptor, uint16_t width, uint16_t height,
                         const std::vector<uint8_t>& pixels, uint8_t id_length = 0) {
    // The header's colour-map fields stay zero. An id field of id_length zero bytes follows the
    // 18-byte header, then the pixels.
    std::vector<uint8_t> out(18 + id_length, 0);
    out[0] = id_length;
    out[2] = type;
    // Width and height are little-endian 16-bit values at bytes 12 to 15.
    out[12] = uint8_t(width);
    out[13] = uint8_t(width >> 8);
    out[14] = uint8_t(height);
    out[15] = uint8_t(height >> 8);
    out[16] = bits;
    out[17] = descriptor;
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

TEST(TgaReaderTest, ReadsUncompressedTrueColourAndRefusesTheRest) {
    // 1 x 2, stored bottom row first, BGR(A).
    const std::vector<uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};
    TgaImage image;
    ASSERT_TRUE(read_tga(tga(2, 32, 8, 1, 2, bgra).data(), 18 + 8, image));
    // Descriptor 8 has no top-down bit, so the first stored pixel {1, 2, 3, 4} becomes the bottom
    // row. Each BGRA pixel becomes RGBA: {5, 6, 7, 8} turns into {7, 6, 5, 8}.
    EXPECT_EQ(std::vector<uint8_t>({7, 6, 5, 8, 3, 2, 1, 4}), image.rgba);
    // 0x28 sets the top-down bit 0x20, so the rows keep their stored order, and the 3-byte id
    // field is skipped.
    ASSERT_TRUE(read_tga(tga(2, 32, 0x28, 1, 2, bgra, 3).data(), 18 + 3 + 8, image));
    EXPECT_EQ(std::vector<uint8_t>({3, 2, 1, 4, 7, 6, 5, 8}), image.rgba);
    ASSERT_TRUE(read_tga(tga(2, 24, 0, 2, 1, {1, 2, 3, 4, 5, 6}).data(), 18 + 6, image));
    // 24-bit pixels get alpha 255.
    EXPECT_EQ(std::vector<uint8_t>({3, 2, 1, 255, 6, 5, 4, 255}), image.rgba);

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> colour_mapped = tga(2, 32, 8, 1, 1, {0, 0, 0, 0});
    colour_mapped[1] = 1;
    std::vector<uint8_t> long_id = tga(2, 32, 8, 1, 1, {1, 2, 3, 4});
    // An id length of 1 moves the pixels to offset 19, which needs 23 bytes, but only 22 are
    // present.
    long_id[0] = 1;
    const Case refused[] = {
        {"short header", std::vector<uint8_t>(17, 0)},
        {"one byte short", tga(2, 32, 8, 1, 2, {1, 2, 3, 4, 5, 6, 7})},
        {"id field eats the pixels", long_id},
        {"run-length", tga(10, 32, 8, 1, 1, {1, 2, 3, 4})},
        {"colour-mapped", colour_mapped},
        {"16 bits", tga(2, 16, 0, 1, 1, {1, 2})},
        {"no width", tga(2, 32, 8, 0, 1, {})},
        {"huge, no pixels", tga(2, 32, 8, 65535, 65535, {})},
    };
    for (const Case& c : refused) {
        TgaImage none;
        EXPECT_FALSE(read_tga(c.data.data(), c.data.size(), none)) << c.what;
    }
}

}  // namespace
