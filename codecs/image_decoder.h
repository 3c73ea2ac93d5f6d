// ImageDecoder: the one shape the canvas's image fetch sees of the whole-image decoders (QUIC, LZ, JPEG).
// The compressed bytes go in and the image's header comes out, checked against the size the caller expects;
// then the pixels go to a destination whose size the decoder checks; every call answers a status, and a
// failure leaves the decoder's message. The decoders keep their own interfaces (quic.h, lz.h,
// jpeg_decoder.h); these classes hold no state of their own beyond the image begun and are made per fetch.
//
// GLZ and zlib-wrapped GLZ images decode into the session's GLZ window, whose handler allocates the output:
// they are not of this shape (glz_decoder.h, zlib_decoder.h).
#pragma once

#include "codecs/jpeg_decoder.h"
#include "codecs/lz.h"
#include "codecs/quic.h"

#include <cstdint>

enum class DecodeStatus {
    OK,
    FAILED,  // the stream is refused; message() says why when the decoder said
};

struct ImageHeader {
    int type = 0;  // the decoder's image type (QuicImageType, LzImageType; 0 for JPEG)
    int width = 0;
    int height = 0;
    int pixels = 0;  // pixels of the stream's layout (LZ palette images count their padded rows)
    bool top_down = true;
};

struct ImageDestination {
    uint8_t* rows;   // the first row
    int stride;      // bytes from one row to the next (negative: rows go upwards)
    uint8_t* block;  // the lowest address of the destination
    uint64_t size;   // bytes from block
    int format;      // the decoder's output type (QuicImageType, LzImageType, JPEG bitmap format)
};

class ImageDecoder {
public:
    virtual ~ImageDecoder() {}
    // Reads the header of size bytes at data. expected_width and expected_height: the size the caller
    // expects; QUIC refuses any other size itself, LZ and JPEG give theirs for the caller to compare.
    virtual DecodeStatus begin(const uint8_t* data, uint64_t size, int expected_width, int expected_height,
                               ImageHeader* header) = 0;
    // Writes the image begun last into the destination.
    virtual DecodeStatus decode(const ImageDestination& destination) = 0;
    // The decoder's message of the last failure, "" when it gave none.
    virtual const char* message() const = 0;
};

// Over a QUIC context whose error call-back formats into message_buf (cleared before each call).
class QuicImageDecoder : public ImageDecoder {
public:
    QuicImageDecoder(QuicContext* quic, char* message_buf) : _quic(quic), _message(message_buf) {}
    DecodeStatus begin(const uint8_t* data, uint64_t size, int expected_width, int expected_height,
                       ImageHeader* header) override;
    DecodeStatus decode(const ImageDestination& destination) override;
    const char* message() const override { return _message; }

private:
    QuicContext* _quic;
    char* _message;
};

// Over an LZ context whose error call-back formats into message_buf (cleared before each call). The palette
// (palette images only) must outlive decode.
class LzImageDecoder : public ImageDecoder {
public:
    LzImageDecoder(LzContext* lz, char* message_buf, const SpicePalette* palette = nullptr)
        : _lz(lz), _message(message_buf), _palette(palette) {}
    DecodeStatus begin(const uint8_t* data, uint64_t size, int expected_width, int expected_height,
                       ImageHeader* header) override;
    DecodeStatus decode(const ImageDestination& destination) override;
    const char* message() const override { return _message; }

private:
    LzContext* _lz;
    char* _message;
    const SpicePalette* _palette;
};

// Over a JPEG decoder's face. Its failures carry no message.
class JpegImageDecoder : public ImageDecoder {
public:
    explicit JpegImageDecoder(SpiceJpegDecoder* jpeg) : _jpeg(jpeg) {}
    DecodeStatus begin(const uint8_t* data, uint64_t size, int expected_width, int expected_height,
                       ImageHeader* header) override;
    DecodeStatus decode(const ImageDestination& destination) override;
    const char* message() const override { return ""; }

private:
    SpiceJpegDecoder* _jpeg;
};
