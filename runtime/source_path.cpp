#include "runtime/source_path.h"

#include <cstring>

namespace {

// This file's own name tells how the build names the tree's files: what stands before "runtime/" is the tree.
size_t tree_prefix_length() {
    static const size_t length = [] {
        const char* self = __FILE__;
        const char* own = "runtime/source_path.cpp";
        const size_t self_length = strlen(self);
        const size_t own_length = strlen(own);
        return self_length >= own_length && strcmp(self + self_length - own_length, own) == 0
                   ? self_length - own_length
                   : 0;
    }();
    return length;
}

}  // namespace

const char* source_path(const char* file) {
    const size_t prefix = tree_prefix_length();
    if (!file || !prefix || strncmp(file, __FILE__, prefix) != 0) {
        return file;
    }
    return file + prefix;
}
