/*
 * Turns recording files into lists of RecordedMessage. load_recording reads a file whole and hands
 * the bytes to parse_recording, which steps from record to record after the file header and checks
 * each declared size against the bytes still left. list_files finds the files to load.
 */
#include "transport/testing/recording.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Only these first eight bytes are compared; the other eight header bytes are skipped unread.
const char kMagic[8] = {'K', 'T', 'W', 'R', 'E', 'C', '1', '\0'};
const uint64_t kFileHeaderSize = 16;
// One byte of channel type, two of message type and four of body size.
const uint64_t kRecordHeaderSize = 7;

}  // namespace

bool parse_recording(const std::vector<uint8_t>& bytes, std::vector<RecordedMessage>* out,
                     std::string* error) {
    // On failure *out keeps the records decoded before the bad one.
    out->clear();
    if (bytes.size() < kFileHeaderSize || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        *error = "not a recording (bad header)";
        return false;
    }
    const uint64_t size = bytes.size();
    uint64_t at = kFileHeaderSize;
    while (at < size) {
        // at < size holds here, so size - at cannot wrap. Example: a 20-byte file leaves 4 bytes
        // at 16, fewer than 7, so it fails.
        if (size - at < kRecordHeaderSize) {
            *error = "record header cut short at byte " + std::to_string(at);
            return false;
        }
        const uint8_t* p = bytes.data() + at;
        RecordedMessage m;
        m.channel_type = p[0];
        m.type = uint16_t(p[1] | p[2] << 8);
        uint64_t body_size =
            uint64_t(p[3]) | uint64_t(p[4]) << 8 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 24;
        at += kRecordHeaderSize;
        // Comparing against the remainder means a huge declared size never has to be added to at.
        // Example: size 30, at 23 after the header, body 8 > 7 fails.
        if (body_size > size - at) {
            *error = "record body of " + std::to_string(body_size) + " bytes at byte " + std::to_string(at) +
                     " runs past the end";
            return false;
        }
        m.body.assign(bytes.begin() + long(at), bytes.begin() + long(at + body_size));
        at += body_size;
        out->push_back(std::move(m));
    }
    return true;
}

bool load_recording(const std::string& path, std::vector<RecordedMessage>* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    // Reads the whole file into memory before parsing.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    return parse_recording(bytes, out, error);
}

std::vector<std::string> list_files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> files;
    std::error_code ec;
    // When the error-code overload cannot open the directory, it yields no entries, so the result
    // is an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The size check keeps the compare position from wrapping. An empty suffix matches every
        // regular file.
        if (entry.is_regular_file() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            files.push_back(entry.path().string());
        }
    }
    // Sorts by full path, which within one directory orders by name.
    std::sort(files.begin(), files.end());
    return files;
}
