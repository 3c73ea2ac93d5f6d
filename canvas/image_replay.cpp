/*
 * Keeps, per thread, the replay that a Scope installs and clears. While recording, each image
 * record keeps one reference to the first image fetched for it. A replaying find hands out a
 * further reference, which the caller must release. The destructor drops every kept reference.
 */
#include "canvas/image_replay.h"

#include "canvas/image_refs.h"

namespace {

thread_local ImageReplay* current_replay = nullptr;

}  // namespace

ImageReplay::~ImageReplay() {
    for (auto& entry : _images) {
        canvas_image_unref(entry.second);
    }
}

ImageReplay::Scope::Scope(ImageReplay& replay, bool replaying) {
    replay._replaying = replaying;
    current_replay = &replay;
}

ImageReplay::Scope::~Scope() {
    current_replay = nullptr;
}

ImageReplay* ImageReplay::current() {
    return current_replay;
}

void ImageReplay::record(const SpiceImage* image, pixman_image_t* surface) {
    // A null image or a record seen before keeps what is already stored, so a second fetch neither
    // replaces it nor adds a reference.
    if (!surface || _images.count(image)) {
        return;
    }
    _images[image] = canvas_image_ref(surface);
}

pixman_image_t* ImageReplay::find(const SpiceImage* image) const {
    auto it = _images.find(image);
    return it == _images.end() ? nullptr : canvas_image_ref(it->second);
}
