// The files of the dialog layer's looks, compiled into the program: the TaharezLook skin (scheme, imageset,
// look'n'feel and its image as a TGA) and the DejaVu Sans face with its two font definitions. Constant data
// that lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct EmbeddedFile {
    const char* name;
    const uint8_t* data;
    size_t size;
};

// In the order the resource provider compares their names.
const std::vector<EmbeddedFile>& embedded_files();
