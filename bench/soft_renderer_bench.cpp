// The dialog layer's rasteriser: textured, tinted quads blended into the 640 x 480 frame buffer, as CEGUI
// draws a skin (many small quads) and a window's cached texture (one large quad).
#include <benchmark/benchmark.h>

#include "gui/soft_renderer.h"

#include <vector>

namespace {

CEGUI::Vertex vertex(float x, float y, float u, float v) {
    CEGUI::Vertex out;
    out.position = CEGUI::Vector3f(x, y, 0);
    out.tex_coords = CEGUI::Vector2f(u, v);
    out.colour_val = CEGUI::Colour(1, 1, 1, 0.9f);
    return out;
}

void append_quad(CEGUI::GeometryBuffer& buffer, float x0, float y0, float x1, float y1) {
    CEGUI::Vertex v[6] = {vertex(x0, y0, 0, 0), vertex(x0, y1, 0, 1), vertex(x1, y1, 1, 1),
                          vertex(x1, y1, 1, 1), vertex(x1, y0, 1, 0), vertex(x0, y0, 0, 0)};
    buffer.appendGeometry(v, 6);
}

// state.range(0): the quad's side in pixels; the quads tile the frame once per iteration.
void BM_TexturedQuads(benchmark::State& state) {
    std::vector<uint8_t> frame(640 * 480 * 4, 0);
    CEGUI::SoftRenderer renderer(frame.data(), 640 * 4);
    CEGUI::Texture& texture = renderer.createTexture("skin");
    std::vector<uint8_t> rgba(256 * 256 * 4);
    for (size_t i = 0; i < rgba.size(); i++) {
        rgba[i] = uint8_t(i * 31 + 7);
    }
    texture.loadFromMemory(rgba.data(), CEGUI::Sizef(256, 256), CEGUI::Texture::PF_RGBA);
    CEGUI::GeometryBuffer& buffer = renderer.createGeometryBuffer();
    buffer.setActiveTexture(&texture);
    buffer.setClippingRegion(CEGUI::Rectf(0, 0, 640, 480));
    const int side = int(state.range(0));
    for (int y = 0; y < 480; y += side) {
        for (int x = 0; x < 640; x += side) {
            append_quad(buffer, float(x), float(y), float(x + side), float(y + side));
        }
    }
    for (auto _ : state) {
        buffer.draw();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_TexturedQuads)->Arg(16)->Arg(160)->Arg(480);

}  // namespace
