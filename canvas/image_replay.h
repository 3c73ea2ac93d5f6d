// Check drawing: a second canvas draws the command a first canvas has just drawn, to compare the two. The
// second draw must neither decode the command's images again (a GLZ image joins the session's window once)
// nor store them in the session's caches again. While the first draw runs under a recording scope, every
// image it fetches is kept under the image record it came from; the second draw, under a replaying scope,
// gets those same images and stores nothing in any cache.
//
// One thread: the scope is the calling thread's, and scopes do not nest.
#pragma once

#include <pixman.h>

#include <map>

struct SpiceImage;

class ImageReplay {
public:
    ImageReplay() = default;
    ~ImageReplay();  // releases the images kept
    ImageReplay(const ImageReplay&) = delete;
    ImageReplay& operator=(const ImageReplay&) = delete;

    class Scope {
    public:
        Scope(ImageReplay& replay, bool replaying);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // The calling thread's replay, null outside a scope.
    static ImageReplay* current();
    bool replaying() const { return _replaying; }

    // Recording: keeps a reference to the image fetched for the record (the first fetch of a record counts).
    void record(const SpiceImage* image, pixman_image_t* surface);
    // Replaying: a new reference to the image kept for the record, null when none was.
    pixman_image_t* find(const SpiceImage* image) const;

private:
    std::map<const SpiceImage*, pixman_image_t*> _images;
    bool _replaying = false;
};
