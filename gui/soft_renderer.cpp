/*
 * A CEGUI software renderer. TGAImageCodec decodes images into SoftTextures, which keep B,G,R,A
 * texels. SoftGeometryBuffer groups appended vertices into batches by texture and clipping state.
 * On draw, each batch goes to SoftRenderer::drawTriangles, which draws on the active texture
 * target or the default 640 x 480 frame buffer: vertices are transformed, converted to fixed
 * point, clipped, then rasterised with a top-left fill rule, barycentric colour interpolation,
 * nearest-texel sampling and alpha blending. The renderer owns every buffer, target and texture it
 * creates and deletes what remains when it is destroyed.
 */
#include "gui/soft_renderer.h"

#include "gui/tga_reader.h"

#include <CEGUI/Exceptions.h>
#include <CEGUI/Logger.h>
#include <CEGUI/RenderEffect.h>
#include <CEGUI/RenderQueue.h>
#include <CEGUI/ResourceProvider.h>
#include <CEGUI/System.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace CEGUI {

namespace {

// Vertex positions are kept within +-32768 pixels and held in 28.4 fixed point, so that the edge products
// (41 bits) and the barycentric weights (16-bit fractions) stay inside 64 bits.
const float COORD_LIMIT = 32768.0f;
// Sixteen subpixels give 4 fractional bits; ONE = 65536 is 1.0 in the 16.16 weights and texture
// co-ordinates.
const int64_t SUBPIXEL = 16;
const int FRACTION_BITS = 16;
const int64_t ONE = int64_t(1) << FRACTION_BITS;

float finite_clamp(float value, float low, float high) {
    // NaN is the only value unequal to itself and maps to 0; infinities are clamped like any other
    // value.
    if (!(value == value)) {
        return 0;
    }
    return std::min(std::max(value, low), high);
}

int64_t to_fixed(float coordinate) {
    // Example: 10.3 becomes 10.3 * 16 = 164.8, rounded to 165 in 28.4.
    return std::llround(double(finite_clamp(coordinate, -COORD_LIMIT, COORD_LIMIT)) * SUBPIXEL);
}

// The first pixel whose centre is at or past the edge.
int pixel_edge(float edge) {
    // Example: an edge at 2.4 gives floor(2.9) = 2 (pixel 2's centre at 2.5 is past it), and an
    // edge at 2.6 gives 3.
    return int(std::floor(finite_clamp(edge, -COORD_LIMIT, COORD_LIMIT) + 0.5f));
}

int channel(float value) {
    // Example: 0.5 gives 127.5 + 0.5, truncated to 128.
    return int(finite_clamp(value, 0, 1) * 255 + 0.5f);
}

struct FixedVertex {
    int64_t x, y;  // 28.4, target pixels
    int64_t u, v;  // 16.16, texels
    int r, g, b, a;
};

int64_t edge(const FixedVertex& a, const FixedVertex& b, int64_t px, int64_t py) {
    // Twice the signed area of (a, b, p): the sign tells which side of a→b the point lies on, and
    // zero means on the line.
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Pixels whose centres lie exactly on a shared edge belong to one triangle only: the one for which the edge
// is a top or a left edge (with the winding made positive below).
bool top_left(const FixedVertex& a, const FixedVertex& b) {
    int64_t dy = b.y - a.y;
    // An edge counts when it runs upward (dy < 0) or is horizontal with x increasing.
    return dy < 0 || (dy == 0 && b.x > a.x);
}

int64_t floor_div(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    // Rounds toward minus infinity: floor_div(-17, 16) takes quotient -1 with remainder -1 and
    // signs that differ, giving -2.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

inline int mul255(int a, int b) {
    // Rounded product in 0..255: mul255(255, 255) = 255, and mul255(128, 255) = (32640 + 127) /
    // 255 = 128.
    return (a * b + 127) / 255;
}

struct Sampler {
    const uint8_t* texels;
    int64_t width;
    int64_t height;
};

void rasterise(const SoftSurface& surface, FixedVertex v0, FixedVertex v1, FixedVertex v2, int cx0, int cy0,
               int cx1, int cy1, const Sampler& sampler, BlendMode mode) {
    int64_t area = edge(v0, v1, v2.x, v2.y);
    // Degenerate triangles cover no pixel centre and are skipped. Swapping two vertices makes the
    // winding positive, so an inside point has all three weights non-negative.
    if (area == 0) {
        return;
    }
    if (area < 0) {
        std::swap(v1, v2);
        area = -area;
    }
    int64_t min_x = std::min({v0.x, v1.x, v2.x}), max_x = std::max({v0.x, v1.x, v2.x});
    int64_t min_y = std::min({v0.y, v1.y, v2.y}), max_y = std::max({v0.y, v1.y, v2.y});
    // The bounding box in whole pixels, limited to the clip rectangle [cx0, cx1) x [cy0, cy1).
    int x0 = int(std::max<int64_t>(cx0, floor_div(min_x, SUBPIXEL)));
    int x1 = int(std::min<int64_t>(cx1 - 1, floor_div(max_x, SUBPIXEL)));
    int y0 = int(std::max<int64_t>(cy0, floor_div(min_y, SUBPIXEL)));
    int y1 = int(std::min<int64_t>(cy1 - 1, floor_div(max_y, SUBPIXEL)));
    // A bias of -1 on edges that are not top-left turns a weight of exactly 0 negative, so a
    // centre on a shared edge is drawn by only one triangle.
    const int64_t bias0 = top_left(v1, v2) ? 0 : -1;
    const int64_t bias1 = top_left(v2, v0) ? 0 : -1;
    const int64_t bias2 = top_left(v0, v1) ? 0 : -1;
    for (int py = y0; py <= y1; py++) {
        // Samples are taken at pixel centres: px * 16 + 8 in 28.4.
        const int64_t sy = int64_t(py) * SUBPIXEL + SUBPIXEL / 2;
        uint8_t* row = surface.pixels + int64_t(py) * surface.stride;
        for (int px = x0; px <= x1; px++) {
            const int64_t sx = int64_t(px) * SUBPIXEL + SUBPIXEL / 2;
            int64_t w0 = edge(v1, v2, sx, sy);
            int64_t w1 = edge(v2, v0, sx, sy);
            int64_t w2 = edge(v0, v1, sx, sy);
            if (w0 + bias0 < 0 || w1 + bias1 < 0 || w2 + bias2 < 0) {
                continue;
            }
            // b2 takes the remainder so the three weights always add up to exactly ONE.
            const int64_t b0 = (w0 << FRACTION_BITS) / area;
            const int64_t b1 = (w1 << FRACTION_BITS) / area;
            const int64_t b2 = ONE - b0 - b1;
            // Without a texture the texel is opaque white, so the vertex colour alone decides the
            // pixel.
            int tb = 255, tg = 255, tr = 255, ta = 255;
            if (sampler.texels) {
                int64_t u = (b0 * v0.u + b1 * v1.u + b2 * v2.u) >> FRACTION_BITS;
                int64_t v = (b0 * v0.v + b1 * v1.v + b2 * v2.v) >> FRACTION_BITS;
                // u is texels in 16.16, so >> 16 gives the texel index; example: 3.7 texels gives
                // tx = 3. The index is clamped into the texture.
                int64_t tx = std::min(std::max<int64_t>(u >> FRACTION_BITS, 0), sampler.width - 1);
                int64_t ty = std::min(std::max<int64_t>(v >> FRACTION_BITS, 0), sampler.height - 1);
                const uint8_t* texel = sampler.texels + (ty * sampler.width + tx) * 4;
                tb = texel[0];
                tg = texel[1];
                tr = texel[2];
                ta = texel[3];
            }
            const int r = int((b0 * v0.r + b1 * v1.r + b2 * v2.r + ONE / 2) >> FRACTION_BITS);
            const int g = int((b0 * v0.g + b1 * v1.g + b2 * v2.g + ONE / 2) >> FRACTION_BITS);
            const int b = int((b0 * v0.b + b1 * v1.b + b2 * v2.b + ONE / 2) >> FRACTION_BITS);
            const int a = int((b0 * v0.a + b1 * v1.a + b2 * v2.a + ONE / 2) >> FRACTION_BITS);
            // Texels are stored B,G,R, the same order as the destination's bytes 0 to 2.
            const int src[3] = {mul255(tb, b), mul255(tg, g), mul255(tr, r)};
            const int sa = mul255(ta, a);
            // Fully transparent source pixels change nothing under straight alpha. Premultiplied
            // mode still adds the source colour.
            if (sa == 0 && mode != BM_RTT_PREMULTIPLIED) {
                continue;
            }
            uint8_t* dest = row + int64_t(px) * 4;
            for (int c = 0; c < 3; c++) {
                // Example for straight alpha with src 200, dest 100 and sa 128: (25600 + 12700 +
                // 127) / 255 = 150.
                int value = mode == BM_RTT_PREMULTIPLIED ? src[c] + mul255(dest[c], 255 - sa)
                                                         : (src[c] * sa + dest[c] * (255 - sa) + 127) / 255;
                dest[c] = uint8_t(std::min(value, 255));
            }
            // The frame buffer has no alpha byte to update; texture targets keep one.
            if (surface.has_alpha) {
                dest[3] = uint8_t(std::min(sa + mul255(dest[3], 255 - sa), 255));
            }
        }
    }
}

}  // namespace

// ---- TGAImageCodec ----

TGAImageCodec::TGAImageCodec() : ImageCodec("TGAImageCodec - KTWSession's TGA reader") {
    d_supportedFormat = "tga";
}

Texture* TGAImageCodec::load(const RawDataContainer& data, Texture* result) {
    TgaImage image;
    // A null target texture or bytes the reader rejects are logged, and nullptr is returned.
    if (!result || !read_tga(data.getDataPtr(), data.getSize(), image)) {
        Logger::getSingleton().logEvent("TGAImageCodec::load - not an image this reader takes", Errors);
        return nullptr;
    }
    // The reader's RGBA goes through loadFromMemory, which swaps it into the texture's B,G,R,A
    // order.
    result->loadFromMemory(image.rgba.data(), Sizef(float(image.width), float(image.height)),
                           Texture::PF_RGBA);
    return result;
}

// ---- SoftTexture ----

SoftTexture::SoftTexture(SoftRenderer& owner, const String& name)
    : d_owner(owner), d_name(name), d_size(0, 0), d_texelScaling(0, 0) {}

void SoftTexture::allocate(const Sizef& size) {
    // Reset first, so a throw below leaves an empty 0 x 0 texture.
    d_texels.clear();
    d_texels.shrink_to_fit();
    d_width = d_height = 0;
    d_size = Sizef(0, 0);
    d_texelScaling = Vector2f(0, 0);
    const float width = std::trunc(size.d_width);
    const float height = std::trunc(size.d_height);
    // The negated test also rejects NaN sizes.
    if (!(width >= 0 && height >= 0)) {
        throw InvalidRequestException("invalid texture size");
    }
    if (width > float(MAX_SIDE) || height > float(MAX_SIDE)) {
        throw InvalidRequestException("texture side above 65535");
    }
    // Computed in 64 bits so that the byte count cannot overflow before the comparison. Example:
    // 1000 x 500 needs 2,000,000 bytes.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    if (bytes > UINT32_MAX) {
        throw std::bad_alloc();
    }
    d_texels.assign(size_t(bytes), 0);
    d_width = uint32_t(width);
    d_height = uint32_t(height);
    d_size = Sizef(width, height);
    // A zero side gets a scaling of 0 instead of a division by zero; 1000 x 500 gives 0.001 and
    // 0.002.
    d_texelScaling = Vector2f(d_width ? 1.0f / d_width : 0, d_height ? 1.0f / d_height : 0);
}

void SoftTexture::create(const Sizef& size) {
    allocate(size);
}

void SoftTexture::clear() {
    std::fill(d_texels.begin(), d_texels.end(), 0);
}

// A view over the texels with stride width * 4; the pointer stays valid only until the next
// allocate.
SoftSurface SoftTexture::surface() {
    SoftSurface surface;
    surface.pixels = d_texels.data();
    surface.width = int(d_width);
    surface.height = int(d_height);
    surface.stride = int(d_width * 4);
    surface.has_alpha = true;
    return surface;
}

void SoftTexture::loadFromFile(const String& filename, const String& resourceGroup) {
    // Emptied first so that a failed load leaves no stale pixels.
    allocate(Sizef(0, 0));
    ResourceProvider* provider = System::getSingleton().getResourceProvider();
    RawDataContainer data;
    provider->loadRawDataContainer(filename, data, resourceGroup);
    Texture* loaded = nullptr;
    try {
        // The codec fills this texture through loadFromMemory. The container is unloaded on both
        // the throwing and the normal path.
        loaded = d_owner.getImageCodec().load(data, this);
    } catch (...) {
        provider->unloadRawDataContainer(data);
        throw;
    }
    provider->unloadRawDataContainer(data);
    if (!loaded) {
        throw RendererException("load from file failed");
    }
}

void SoftTexture::loadFromMemory(const void* buffer, const Sizef& buffer_size, PixelFormat pixel_format) {
    // The buffer must hold width * height pixels of 3 (PF_RGB) or 4 (PF_RGBA) bytes; PF_RGB pixels
    // get alpha 255.
    allocate(buffer_size);
    const size_t pixels = size_t(d_width) * d_height;
    if (pixels && !buffer) {
        throw InvalidRequestException("no pixels");
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint8_t* out = d_texels.data();
    switch (pixel_format) {
        case PF_RGB:
            for (size_t i = 0; i < pixels; i++, in += 3, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = 255;
            }
            break;
        case PF_RGBA:
            for (size_t i = 0; i < pixels; i++, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
            break;
        default:
            throw RendererException("invalid pixel format");
    }
}

void SoftTexture::blitFromMemory(const void* sourceData, const Rectf& area) {
    const float left = std::trunc(area.left()), top = std::trunc(area.top());
    const float width = std::trunc(area.getWidth()), height = std::trunc(area.getHeight());
    // Checked in float after truncation, so a NaN or negative area, or one past the texture, is
    // refused before any write.
    if (!(left >= 0 && top >= 0 && width >= 0 && height >= 0 && left + width <= float(d_width) &&
          top + height <= float(d_height))) {
        throw InvalidRequestException("blit area outside the texture");
    }
    const uint32_t x0 = uint32_t(left), y0 = uint32_t(top), w = uint32_t(width), h = uint32_t(height);
    if (!w || !h) {
        return;
    }
    if (!sourceData) {
        throw InvalidRequestException("no pixels");
    }
    const uint8_t* in = static_cast<const uint8_t*>(sourceData);
    for (uint32_t y = 0; y < h; y++) {
        // Each source row is written at row y0 + y, column x0 of the texture.
        uint8_t* out = d_texels.data() + (size_t(y0 + y) * d_width + x0) * 4;
        for (uint32_t x = 0; x < w; x++, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    }
}

// Writes the whole texture in R,G,B,A order; the target must hold width * height * 4 bytes.
void SoftTexture::blitToMemory(void* targetData) {
    uint8_t* out = static_cast<uint8_t*>(targetData);
    const uint8_t* in = d_texels.data();
    for (size_t i = 0, pixels = size_t(d_width) * d_height; i < pixels; i++, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
    }
}

bool SoftTexture::isPixelFormatSupported(const PixelFormat fmt) const {
    return fmt == PF_RGB || fmt == PF_RGBA;
}

// ---- SoftGeometryBuffer ----

SoftGeometryBuffer::SoftGeometryBuffer(SoftRenderer& owner) : d_owner(owner) {}

void SoftGeometryBuffer::draw() const {
    // Every pass draws all batches; the effect's post-render step runs once after the last pass.
    const int passes = d_effect ? d_effect->getPassCount() : 1;
    for (int pass = 0; pass < passes; pass++) {
        if (d_effect) {
            d_effect->performPreRenderFunctions(pass);
        }
        for (const Batch& batch : d_batches) {
            d_owner.drawTriangles(*this, d_vertices.data() + batch.first, batch.count, batch.texture,
                                  batch.clip ? &d_clipRect : nullptr, d_blendMode);
        }
    }
    if (d_effect) {
        d_effect->performPostRenderFunctions();
    }
}

void SoftGeometryBuffer::appendGeometry(const Vertex* const vbuff, uint vertex_count) {
    if (!vertex_count) {
        return;
    }
    // Consecutive appends with the same texture and clipping state extend the last batch. A change
    // in either starts a new batch at the current vertex count.
    if (d_batches.empty() || d_batches.back().texture != d_activeTexture ||
        d_batches.back().clip != d_clippingActive) {
        d_batches.push_back(Batch{d_activeTexture, d_vertices.size(), 0, d_clippingActive});
    }
    d_vertices.insert(d_vertices.end(), vbuff, vbuff + vertex_count);
    d_batches.back().count += vertex_count;
}

void SoftGeometryBuffer::reset() {
    // Clears vertices, batches and the active texture only; the other buffer settings are left as
    // they were.
    d_vertices.clear();
    d_batches.clear();
    d_activeTexture = nullptr;
}

namespace {

// The rotation matrix of a unit quaternion.
void rotation_matrix(const Quaternion& q, float m[3][3]) {
    const float w = q.d_w, x = q.d_x, y = q.d_y, z = q.d_z;
    m[0][0] = 1 - 2 * (y * y + z * z);
    m[0][1] = 2 * (x * y - w * z);
    m[0][2] = 2 * (x * z + w * y);
    m[1][0] = 2 * (x * y + w * z);
    m[1][1] = 1 - 2 * (x * x + z * z);
    m[1][2] = 2 * (y * z - w * x);
    m[2][0] = 2 * (x * z - w * y);
    m[2][1] = 2 * (y * z + w * x);
    m[2][2] = 1 - 2 * (x * x + y * y);
}

}  // namespace

Vector2f SoftGeometryBuffer::transform(const Vector3f& point) const {
    float m[3][3];
    rotation_matrix(d_rotation, m);
    const float x = point.d_x - d_pivot.d_x, y = point.d_y - d_pivot.d_y, z = point.d_z - d_pivot.d_z;
    // Rotation is about the pivot, followed by the translation; z is dropped, so the projection is
    // orthographic.
    return Vector2f(m[0][0] * x + m[0][1] * y + m[0][2] * z + d_pivot.d_x + d_translation.d_x,
                    m[1][0] * x + m[1][1] * y + m[1][2] * z + d_pivot.d_y + d_translation.d_y);
}

// Inverts transform for a source point with z = 0: the pivot, translation and z term are
// subtracted, then the upper-left 2 x 2 block is inverted. A near-zero determinant, such as a
// 90-degree turn about the x axis, returns the point unchanged.
Vector2f SoftGeometryBuffer::untransform(const Vector2f& point) const {
    float m[3][3];
    rotation_matrix(d_rotation, m);
    const float z = -d_pivot.d_z;
    const float rx = point.d_x - d_pivot.d_x - d_translation.d_x - m[0][2] * z;
    const float ry = point.d_y - d_pivot.d_y - d_translation.d_y - m[1][2] * z;
    const float det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    if (std::fabs(det) < 1e-6f) {
        return point;
    }
    return Vector2f((m[1][1] * rx - m[0][1] * ry) / det + d_pivot.d_x,
                    (m[0][0] * ry - m[1][0] * rx) / det + d_pivot.d_y);
}

// ---- Targets ----

template <typename Base>
void SoftTargetBase<Base>::draw(const RenderQueue& queue) {
    queue.draw();
}

template <typename Base>
void SoftTargetBase<Base>::setArea(const Rectf& area) {
    d_area = area;
    RenderTargetEventArgs args(this);
    // The event fires after d_area is updated, so handlers read the new area.
    this->fireEvent(RenderTarget::EventAreaChanged, args);
}

template <typename Base>
void SoftTargetBase<Base>::activate() {
    d_owner.setActiveTarget(this);
}

template <typename Base>
void SoftTargetBase<Base>::deactivate() {
    d_owner.setActiveTarget(nullptr);
}

template <typename Base>
void SoftTargetBase<Base>::unprojectPoint(const GeometryBuffer& buff, const Vector2f& p_in,
                                          Vector2f& p_out) const {
    const SoftGeometryBuffer* buffer = dynamic_cast<const SoftGeometryBuffer*>(&buff);
    // Buffers from any other renderer have no transform here, so the point passes through
    // unchanged.
    p_out = buffer ? buffer->untransform(p_in) : p_in;
}

// The member definitions live in this file, so both bases used are instantiated explicitly.
template class SoftTargetBase<RenderTarget>;
template class SoftTargetBase<TextureTarget>;

SoftRenderTarget::SoftRenderTarget(SoftRenderer& owner, const SoftSurface& frame)
    : SoftTargetBase<RenderTarget>(owner), d_frame(frame) {
    d_area = Rectf(0, 0, float(frame.width), float(frame.height));
}

SoftTextureTarget::SoftTextureTarget(SoftRenderer& owner)
    : SoftTargetBase<TextureTarget>(owner),
      d_texture(static_cast<SoftTexture*>(&owner.createTexture(owner.uniqueTextureName()))) {}

SoftTextureTarget::~SoftTextureTarget() {
    d_owner.destroyTexture(d_texture->getName());
}

void SoftTextureTarget::declareRenderSize(const Sizef& sz) {
    // Clamping to MAX_SIDE + 1 lets an oversized request reach allocate and throw there, and NaN
    // becomes 0. The texture only grows: at 100 x 50, a request for 80 x 120 recreates it as 100 x
    // 120, with its texels zeroed.
    const float width = std::ceil(finite_clamp(sz.d_width, 0, float(SoftTexture::MAX_SIDE) + 1));
    const float height = std::ceil(finite_clamp(sz.d_height, 0, float(SoftTexture::MAX_SIDE) + 1));
    if (width <= float(d_texture->width()) && height <= float(d_texture->height())) {
        return;
    }
    d_texture->create(
        Sizef(std::max(width, float(d_texture->width())), std::max(height, float(d_texture->height()))));
}

// ---- SoftRenderer ----

namespace {

SoftSurface frame_surface(uint8_t* frame_buffer, int stride) {
    SoftSurface surface;
    surface.pixels = frame_buffer;
    surface.width = SoftRenderer::WIDTH;
    surface.height = SoftRenderer::HEIGHT;
    surface.stride = stride;
    surface.has_alpha = false;
    return surface;
}

}  // namespace

SoftRenderer::SoftRenderer(uint8_t* frame_buffer, int stride)
    : d_defaultTarget(*this, frame_surface(frame_buffer, stride)) {
    // frame_surface only records the pointer, so the check can follow member construction; the
    // stride must be 640 * 4 = 2560.
    if (!frame_buffer || stride != WIDTH * 4) {
        throw InvalidRequestException("the frame buffer must be 640 x 480 pixels of 4 bytes");
    }
}

SoftRenderer::~SoftRenderer() {
    // Targets go before the remaining textures because each target's destructor reads its
    // texture's name.
    destroyAllGeometryBuffers();
    destroyAllTextureTargets();
    destroyAllTextures();
}

GeometryBuffer& SoftRenderer::createGeometryBuffer() {
    SoftGeometryBuffer* buffer = new SoftGeometryBuffer(*this);
    d_geometryBuffers.push_back(buffer);
    return *buffer;
}

void SoftRenderer::destroyGeometryBuffer(const GeometryBuffer& buffer) {
    // A buffer this renderer did not create is ignored.
    auto found = std::find(d_geometryBuffers.begin(), d_geometryBuffers.end(), &buffer);
    if (found != d_geometryBuffers.end()) {
        SoftGeometryBuffer* gone = *found;
        d_geometryBuffers.erase(found);
        delete gone;
    }
}

void SoftRenderer::destroyAllGeometryBuffers() {
    for (SoftGeometryBuffer* buffer : d_geometryBuffers) {
        delete buffer;
    }
    d_geometryBuffers.clear();
}

TextureTarget* SoftRenderer::createTextureTarget() {
    SoftTextureTarget* target = new SoftTextureTarget(*this);
    d_textureTargets.push_back(target);
    return target;
}

void SoftRenderer::destroyTextureTarget(TextureTarget* target) {
    auto found = std::find(d_textureTargets.begin(), d_textureTargets.end(), target);
    if (found != d_textureTargets.end()) {
        SoftTextureTarget* gone = *found;
        d_textureTargets.erase(found);
        // Clearing the active target makes drawTriangles fall back to the frame buffer.
        if (d_activeTarget == gone) {
            d_activeTarget = nullptr;
        }
        delete gone;
    }
}

void SoftRenderer::destroyAllTextureTargets() {
    // destroyTextureTarget erases the entry, so the front changes on each pass.
    while (!d_textureTargets.empty()) {
        destroyTextureTarget(d_textureTargets.front());
    }
}

Texture& SoftRenderer::createTexture(const String& name) {
    // Duplicate names throw, and the existing texture is kept.
    if (d_textures.count(name)) {
        throw AlreadyExistsException("a texture named '" + name + "' already exists");
    }
    SoftTexture* texture = new SoftTexture(*this, name);
    d_textures[name] = texture;
    return *texture;
}

Texture& SoftRenderer::createTexture(const String& name, const String& filename,
                                     const String& resourceGroup) {
    SoftTexture& texture = static_cast<SoftTexture&>(createTexture(name));
    try {
        texture.loadFromFile(filename, resourceGroup);
    } catch (...) {
        // A texture that failed to load is removed, so its name can be used again.
        destroyTexture(name);
        throw;
    }
    return texture;
}

Texture& SoftRenderer::createTexture(const String& name, const Sizef& size) {
    SoftTexture& texture = static_cast<SoftTexture&>(createTexture(name));
    try {
        texture.create(size);
    } catch (...) {
        destroyTexture(name);
        throw;
    }
    return texture;
}

void SoftRenderer::destroyTexture(Texture& texture) {
    auto found = d_textures.find(texture.getName());
    // Deletes only when the map entry is this exact object.
    if (found != d_textures.end() && found->second == &texture) {
        delete found->second;
        d_textures.erase(found);
    }
}

void SoftRenderer::destroyTexture(const String& name) {
    auto found = d_textures.find(name);
    if (found != d_textures.end()) {
        delete found->second;
        d_textures.erase(found);
    }
}

void SoftRenderer::destroyAllTextures() {
    for (auto& entry : d_textures) {
        delete entry.second;
    }
    d_textures.clear();
}

Texture& SoftRenderer::getTexture(const String& name) const {
    auto found = d_textures.find(name);
    if (found == d_textures.end()) {
        throw UnknownObjectException("no texture named '" + name + "'");
    }
    return *found->second;
}

bool SoftRenderer::isTextureDefined(const String& name) const {
    return d_textures.count(name) != 0;
}

String SoftRenderer::uniqueTextureName() {
    String name;
    do {
        // The serial counts up and skips names already taken, so the result is never an existing
        // texture's name.
        name = String("_ktw_soft_target_") + std::to_string(d_textureSerial++).c_str();
    } while (d_textures.count(name));
    return name;
}

void SoftRenderer::drawTriangles(const SoftGeometryBuffer& buffer, const Vertex* vertices, size_t count,
                                 Texture* texture, const Rectf* clip, BlendMode mode) {
    // Draws go to the active texture target if there is one, otherwise to the frame buffer.
    SoftTarget& target = d_activeTarget ? *d_activeTarget : static_cast<SoftTarget&>(d_defaultTarget);
    const SoftSurface surface = target.surface();
    if (!surface.pixels || surface.width <= 0 || surface.height <= 0) {
        return;
    }
    const Rectf& area = target.targetArea();
    // Positions are made relative to the target's area, so the target's top-left pixel is (0, 0).
    const float origin_x = area.left(), origin_y = area.top();
    int cx0 = 0, cy0 = 0, cx1 = surface.width, cy1 = surface.height;
    if (clip) {
        // Example: clip left 10.4 on an area at x 0 gives pixel_edge(10.4) = 10.
        cx0 = std::max(cx0, pixel_edge(clip->left() - origin_x));
        cy0 = std::max(cy0, pixel_edge(clip->top() - origin_y));
        cx1 = std::min(cx1, pixel_edge(clip->right() - origin_x));
        cy1 = std::min(cy1, pixel_edge(clip->bottom() - origin_y));
    }
    // An empty or inverted clip draws nothing.
    if (cx0 >= cx1 || cy0 >= cy1) {
        return;
    }
    Sampler sampler = {nullptr, 0, 0};
    SoftTexture* soft = dynamic_cast<SoftTexture*>(texture);
    // A texture of any other kind, or one with a zero side, is drawn untextured.
    if (soft && soft->width() && soft->height()) {
        sampler = Sampler{soft->texels(), soft->width(), soft->height()};
    }
    // Trailing vertices that do not make up a whole triangle are ignored.
    for (size_t i = 0; i + 3 <= count; i += 3) {
        FixedVertex fixed[3];
        for (int k = 0; k < 3; k++) {
            const Vertex& vertex = vertices[i + k];
            const Vector2f position = buffer.transform(vertex.position);
            FixedVertex& out = fixed[k];
            out.x = to_fixed(position.d_x - origin_x);
            out.y = to_fixed(position.d_y - origin_y);
            // Texture co-ordinates past the edges sample the edge texels: clamped to [-1, 2] they stay small.
            out.u = std::llround(double(finite_clamp(vertex.tex_coords.d_x, -1, 2)) * sampler.width * ONE);
            out.v = std::llround(double(finite_clamp(vertex.tex_coords.d_y, -1, 2)) * sampler.height * ONE);
            out.r = channel(vertex.colour_val.getRed());
            out.g = channel(vertex.colour_val.getGreen());
            out.b = channel(vertex.colour_val.getBlue());
            out.a = channel(vertex.colour_val.getAlpha());
        }
        // Each triangle is rasterised independently with the same clip, sampler and blend mode.
        rasterise(surface, fixed[0], fixed[1], fixed[2], cx0, cy0, cx1, cy1, sampler, mode);
    }
}

}  // namespace CEGUI
