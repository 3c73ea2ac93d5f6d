/*
 * Implements the three whole-image decoders over their own libraries. Each begin reads the stream
 * header into an ImageHeader, and each decode writes the begun image to the destination; the
 * library's -1 or false becomes FAILED. decode passes no stream data, so it relies on the context
 * that the preceding begin filled. QUIC and LZ clear the shared message buffer before every call,
 * so message() gives only the text of the latest failure; JPEG has no message.
 */
#include "codecs/image_decoder.h"

#include <algorithm>
#include <climits>

namespace {

DecodeStatus status_of(bool ok) {
    return ok ? DecodeStatus::OK : DecodeStatus::FAILED;
}

// The product is taken in 64 bits and capped at INT_MAX. For example, 70000 x 70000 is 4.9e9, so
// the result is INT_MAX rather than a wrapped int.
int pixel_count(int width, int height) {
    return int(std::min<int64_t>(int64_t(width) * height, INT_MAX));
}

}  // namespace

DecodeStatus QuicImageDecoder::begin(const uint8_t* data, uint64_t size, int expected_width,
                                     int expected_height, ImageHeader* header) {
    _message[0] = '\0';
    QuicImageType type;
    int width;
    int height;
    // The library fills locals first, so a failed begin leaves the caller's header untouched.
    if (quic_decode_begin(_quic, data, size, expected_width, expected_height, &type, &width, &height) == -1) {
        return DecodeStatus::FAILED;
    }
    header->type = type;
    header->width = width;
    header->height = height;
    // The pixel count is computed here, while LZ reports its own count, which includes padded rows
    // for palette images.
    header->pixels = pixel_count(width, height);
    header->top_down = true;
    return DecodeStatus::OK;
}

DecodeStatus QuicImageDecoder::decode(const ImageDestination& destination) {
    _message[0] = '\0';
    return status_of(
        quic_decode(_quic, QuicImageType(destination.format), destination.rows, destination.stride) != -1);
}

DecodeStatus LzImageDecoder::begin(const uint8_t* data, uint64_t size, int, int, ImageHeader* header) {
    _message[0] = '\0';
    // lz_decode_begin takes an unsigned size, so a larger stream is refused instead of being
    // truncated.
    if (size > UINT_MAX) {
        return DecodeStatus::FAILED;
    }
    LzImageType type;
    int top_down;
    if (lz_decode_begin(_lz, data, unsigned(size), &type, &header->width, &header->height, &header->pixels,
                        &top_down, _palette) == -1) {
        return DecodeStatus::FAILED;
    }
    header->type = type;
    header->top_down = top_down != 0;
    return DecodeStatus::OK;
}

DecodeStatus LzImageDecoder::decode(const ImageDestination& destination) {
    _message[0] = '\0';
    // LZ is handed the whole destination block and its byte size, not the first row and the
    // stride.
    return status_of(lz_decode(_lz, LzImageType(destination.format), destination.block, destination.size) !=
                     -1);
}

DecodeStatus JpegImageDecoder::begin(const uint8_t* data, uint64_t size, int, int, ImageHeader* header) {
    if (size > UINT32_MAX) {
        return DecodeStatus::FAILED;
    }
    // JPEG reports only the width and height, so the type stays 0 and the pixel count is derived.
    if (!_jpeg->ops->begin_decode(_jpeg, data, uint32_t(size), &header->width, &header->height)) {
        return DecodeStatus::FAILED;
    }
    header->type = 0;
    header->pixels = pixel_count(header->width, header->height);
    header->top_down = true;
    return DecodeStatus::OK;
}

DecodeStatus JpegImageDecoder::decode(const ImageDestination& destination) {
    return status_of(_jpeg->ops->decode(_jpeg, destination.rows, destination.stride, destination.format));
}
