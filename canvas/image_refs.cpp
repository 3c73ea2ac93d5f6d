#include "canvas/image_refs.h"
#include "runtime/threads.h"

namespace {

// Never destroyed: images may be released by threads still running while the process exits.
Mutex& refs_lock = *new Mutex;

}  // namespace

pixman_image_t* canvas_image_ref(pixman_image_t* image) {
    Lock guard(refs_lock);
    return pixman_image_ref(image);
}

void canvas_image_unref(pixman_image_t* image) {
    if (!image) {
        return;
    }
    Lock guard(refs_lock);
    pixman_image_unref(image);
}
