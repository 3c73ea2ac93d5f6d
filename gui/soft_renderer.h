// The dialog layer's CEGUI renderer: textured, colour-tinted triangles rasterised with integer arithmetic
// into a fixed 640 x 480 frame buffer of 4 bytes a pixel (blue, green, red and a fourth byte the renderer
// never writes), rows top to bottom; textures are plain arrays of texels in memory (blue, green, red, alpha),
// filled from the embedded image files through the TGA reader or from memory (font glyph pages). Texture
// targets draw into such a texture instead of the frame buffer. Main thread only.
#pragma once

#include <CEGUI/GeometryBuffer.h>
#include <CEGUI/ImageCodec.h>
#include <CEGUI/Quaternion.h>
#include <CEGUI/Rect.h>
#include <CEGUI/RenderTarget.h>
#include <CEGUI/Renderer.h>
#include <CEGUI/Texture.h>
#include <CEGUI/TextureTarget.h>
#include <CEGUI/Vertex.h>

#include <cstdint>
#include <map>
#include <vector>

namespace CEGUI {

class SoftRenderer;

// Pixels the rasteriser draws into: 4 bytes a pixel in the order blue, green, red, alpha.
struct SoftSurface {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool has_alpha = false;  // false: the fourth byte is left alone
};

// Reads the embedded TGA images into textures (gui/tga_reader.h).
class TGAImageCodec : public ImageCodec {
public:
    TGAImageCodec();
    // The texture with the image loaded (as RGBA); null when the data is not an image the reader takes.
    Texture* load(const RawDataContainer& data, Texture* result) override;
};

class SoftTexture : public Texture {
public:
    // Sides above this are refused.
    static const uint32_t MAX_SIDE = 65535;

    SoftTexture(SoftRenderer& owner, const String& name);

    const String& getName() const override { return d_name; }
    const Sizef& getSize() const override { return d_size; }
    const Sizef& getOriginalDataSize() const override { return d_size; }
    const Vector2f& getTexelScaling() const override { return d_texelScaling; }
    // Throws RendererException "load from file failed" when the image reader does not take the bytes; the
    // resource provider throws for a name it does not hold.
    void loadFromFile(const String& filename, const String& resourceGroup) override;
    // PF_RGB (red, green, blue) and PF_RGBA (red, green, blue, alpha), rows top to bottom without padding.
    // Another format throws RendererException "invalid pixel format", the texture keeping its new size.
    void loadFromMemory(const void* buffer, const Sizef& buffer_size, PixelFormat pixel_format) override;
    // RGBA pixels (as loadFromMemory takes them) into the area; an area outside the texture throws
    // InvalidRequestException.
    void blitFromMemory(const void* sourceData, const Rectf& area) override;
    // The whole texture as RGBA pixels, rows top to bottom.
    void blitToMemory(void* targetData) override;
    bool isPixelFormatSupported(const PixelFormat fmt) const override;

    // Makes the texture width x height texels of transparent black. A side above MAX_SIDE throws
    // InvalidRequestException; a byte count that does not fit in 32 bits throws std::bad_alloc.
    void create(const Sizef& size);
    // Every texel transparent black.
    void clear();
    uint32_t width() const { return d_width; }
    uint32_t height() const { return d_height; }
    const uint8_t* texels() const { return d_texels.data(); }
    SoftSurface surface();

private:
    void allocate(const Sizef& size);

    SoftRenderer& d_owner;
    const String d_name;
    std::vector<uint8_t> d_texels;
    uint32_t d_width = 0;
    uint32_t d_height = 0;
    Sizef d_size;
    Vector2f d_texelScaling;
};

class SoftGeometryBuffer : public GeometryBuffer {
public:
    explicit SoftGeometryBuffer(SoftRenderer& owner);

    void draw() const override;
    void setTranslation(const Vector3f& v) override { d_translation = v; }
    void setRotation(const Quaternion& r) override { d_rotation = r; }
    void setPivot(const Vector3f& p) override { d_pivot = p; }
    void setClippingRegion(const Rectf& region) override { d_clipRect = region; }
    void appendVertex(const Vertex& vertex) override { appendGeometry(&vertex, 1); }
    void appendGeometry(const Vertex* const vbuff, uint vertex_count) override;
    void setActiveTexture(Texture* texture) override { d_activeTexture = texture; }
    void reset() override;
    Texture* getActiveTexture() const override { return d_activeTexture; }
    uint getVertexCount() const override { return uint(d_vertices.size()); }
    uint getBatchCount() const override { return uint(d_batches.size()); }
    void setRenderEffect(RenderEffect* effect) override { d_effect = effect; }
    RenderEffect* getRenderEffect() override { return d_effect; }
    void setClippingActive(const bool active) override { d_clippingActive = active; }
    bool isClippingActive() const override { return d_clippingActive; }

    // Where a vertex of this buffer lands on its target: rotation about the pivot, then the translation.
    Vector2f transform(const Vector3f& point) const;
    // The point of the buffer's plane (z 0) that lands on the target point; the point itself when the
    // rotation folds the plane flat.
    Vector2f untransform(const Vector2f& point) const;

private:
    struct Batch {
        Texture* texture;
        size_t first;
        size_t count;
        bool clip;
    };

    SoftRenderer& d_owner;
    std::vector<Vertex> d_vertices;
    std::vector<Batch> d_batches;
    Texture* d_activeTexture = nullptr;
    Vector3f d_translation{0, 0, 0};
    Quaternion d_rotation = Quaternion::IDENTITY;
    Vector3f d_pivot{0, 0, 0};
    Rectf d_clipRect{0, 0, 0, 0};
    bool d_clippingActive = true;
    RenderEffect* d_effect = nullptr;
};

// What the rasteriser needs of a target: its pixels and the area of the display they stand for.
class SoftTarget {
public:
    virtual ~SoftTarget() {}
    virtual SoftSurface surface() = 0;
    virtual const Rectf& targetArea() const = 0;
};

// The common part of the frame buffer's target and the texture targets.
template <typename Base>
class SoftTargetBase : public Base, public SoftTarget {
public:
    explicit SoftTargetBase(SoftRenderer& owner) : d_owner(owner) {}

    void draw(const GeometryBuffer& buffer) override { buffer.draw(); }
    void draw(const RenderQueue& queue) override;
    void setArea(const Rectf& area) override;
    const Rectf& getArea() const override { return d_area; }
    void activate() override;
    void deactivate() override;
    void unprojectPoint(const GeometryBuffer& buff, const Vector2f& p_in, Vector2f& p_out) const override;
    const Rectf& targetArea() const override { return d_area; }

protected:
    SoftRenderer& d_owner;
    Rectf d_area{0, 0, 0, 0};
};

// The frame buffer.
class SoftRenderTarget : public SoftTargetBase<RenderTarget> {
public:
    SoftRenderTarget(SoftRenderer& owner, const SoftSurface& frame);
    bool isImageryCache() const override { return false; }
    SoftSurface surface() override { return d_frame; }

private:
    SoftSurface d_frame;
};

// Draws into a texture of its own, which CEGUI then draws where the target's area is.
class SoftTextureTarget : public SoftTargetBase<TextureTarget> {
public:
    explicit SoftTextureTarget(SoftRenderer& owner);
    ~SoftTextureTarget() override;

    bool isImageryCache() const override { return true; }
    void clear() override { d_texture->clear(); }
    Texture& getTexture() const override { return *d_texture; }
    // Grows the texture (cleared) when it is smaller than the size.
    void declareRenderSize(const Sizef& sz) override;
    bool isRenderingInverted() const override { return false; }
    SoftSurface surface() override { return d_texture->surface(); }

private:
    SoftTexture* d_texture;
};

class SoftRenderer : public Renderer {
public:
    static const int WIDTH = 640;
    static const int HEIGHT = 480;

    // The frame buffer's rows must be WIDTH x 4 bytes apart; another stride throws InvalidRequestException.
    SoftRenderer(uint8_t* frame_buffer, int stride);
    ~SoftRenderer() override;

    // The image codec to create the CEGUI system with; owned by the renderer.
    ImageCodec& getImageCodec() { return d_imageCodec; }

    RenderTarget& getDefaultRenderTarget() override { return d_defaultTarget; }
    GeometryBuffer& createGeometryBuffer() override;
    void destroyGeometryBuffer(const GeometryBuffer& buffer) override;
    void destroyAllGeometryBuffers() override;
    TextureTarget* createTextureTarget() override;
    void destroyTextureTarget(TextureTarget* target) override;
    void destroyAllTextureTargets() override;
    // Names are unique: a taken name throws AlreadyExistsException.
    Texture& createTexture(const String& name) override;
    // Loaded at once; when loading throws, the texture goes and the exception passes on.
    Texture& createTexture(const String& name, const String& filename, const String& resourceGroup) override;
    // Texels for the size truncated to whole numbers; see SoftTexture::create for the limits.
    Texture& createTexture(const String& name, const Sizef& size) override;
    void destroyTexture(Texture& texture) override;
    void destroyTexture(const String& name) override;
    void destroyAllTextures() override;
    // UnknownObjectException when there is none of that name.
    Texture& getTexture(const String& name) const override;
    bool isTextureDefined(const String& name) const override;
    void beginRendering() override {}
    void endRendering() override {}
    // The frame buffer's size is fixed: the call changes nothing.
    void setDisplaySize(const Sizef& size) override {}
    const Sizef& getDisplaySize() const override { return d_displaySize; }
    const Vector2f& getDisplayDPI() const override { return d_displayDPI; }
    uint getMaxTextureSize() const override { return SoftTexture::MAX_SIDE; }
    const String& getIdentifierString() const override { return d_identifier; }

    // The target geometry is drawn to: the last one activated, else the frame buffer.
    void setActiveTarget(SoftTarget* target) { d_activeTarget = target; }
    // Draws the triangles of the vertices (transformed by the buffer) into the active target, clipped to the
    // rectangle when one is given.
    void drawTriangles(const SoftGeometryBuffer& buffer, const Vertex* vertices, size_t count,
                       Texture* texture, const Rectf* clip, BlendMode mode);

    // A texture name no texture has yet (for the texture targets' textures).
    String uniqueTextureName();

private:
    SoftRenderTarget d_defaultTarget;
    TGAImageCodec d_imageCodec;
    const Sizef d_displaySize{float(WIDTH), float(HEIGHT)};
    const Vector2f d_displayDPI{96, 96};
    const String d_identifier{"KTWSession software renderer"};
    std::vector<SoftGeometryBuffer*> d_geometryBuffers;
    std::vector<SoftTextureTarget*> d_textureTargets;
    std::map<String, SoftTexture*> d_textures;
    SoftTarget* d_activeTarget = nullptr;
    unsigned d_textureSerial = 0;
};

}  // namespace CEGUI
