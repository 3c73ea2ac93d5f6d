// Draws the program's dialog pictures and icons as BMP files into a folder:
//   bitmap122.bmp  restart timed out: a red disc with a white cross (40 x 40)
//   bitmap123.bmp  restart under way: a blue disc with a white hourglass (40 x 40)
//   bitmap124.bmp  restart question: a blue disc with a white question mark (40 x 40)
//   bitmap128.bmp  network status panel: white with a soft border (360 x 305)
//   bitmap129.bmp  network status banner: a blue band with lighter stripes (405 x 65)
//   icon5.bmp      the program: a blue rounded square with a white screen (48 x 48, with alpha)
//   icon131.bmp    reachable: a green disc with a white tick (32 x 32, with alpha)
//   icon132.bmp    not reachable: a grey disc with a red cross (32 x 32, with alpha)
// Bitmaps are 24-bit, icons 32-bit with straight alpha; rows bottom-up.
//
//   draw_dialog_images FOLDER
//
// Exit code 0 when every file was written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Colour {
    double r, g, b, a;
};

struct Image {
    int width, height;
    std::vector<Colour> pixels;
    Image(int w, int h, Colour fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
    Colour& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Paints `colour` over every pixel by the part of it (sampled 4 x 4) for which `inside` holds.
void paint(Image& image, Colour colour, const std::function<bool(double, double)>& inside) {
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            int hits = 0;
            for (int sy = 0; sy < 4; sy++) {
                for (int sx = 0; sx < 4; sx++) {
                    hits += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
                }
            }
            if (!hits) {
                continue;
            }
            double cover = hits / 16.0 * colour.a;
            Colour& p = image.at(x, y);
            double a = cover + p.a * (1 - cover);
            if (a > 0) {
                p.r = (colour.r * cover + p.r * p.a * (1 - cover)) / a;
                p.g = (colour.g * cover + p.g * p.a * (1 - cover)) / a;
                p.b = (colour.b * cover + p.b * p.a * (1 - cover)) / a;
            }
            p.a = a;
        }
    }
}

std::function<bool(double, double)> disc(double cx, double cy, double radius) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
}

// A stroke of the given width from (x0, y0) to (x1, y1), round ends.
std::function<bool(double, double)> stroke(double x0, double y0, double x1, double y1, double width) {
    return [=](double x, double y) {
        double dx = x1 - x0, dy = y1 - y0;
        double t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        double px = x0 + t * dx - x, py = y0 + t * dy - y;
        return px * px + py * py <= width * width / 4;
    };
}

std::function<bool(double, double)> box(double left, double top, double right, double bottom, double radius) {
    return [=](double x, double y) {
        if (x < left || x >= right || y < top || y >= bottom) {
            return false;
        }
        double cx = x < left + radius ? left + radius : x > right - radius ? right - radius : x;
        double cy = y < top + radius ? top + radius : y > bottom - radius ? bottom - radius : y;
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
}

const Colour WHITE{255, 255, 255, 1};
const Colour RED{214, 48, 49, 1};
const Colour BLUE{0, 103, 192, 1};
const Colour GREEN{46, 160, 67, 1};
const Colour GREY{150, 150, 150, 1};

Image cross_picture() {
    Image image(40, 40, WHITE);
    paint(image, RED, disc(20, 20, 18));
    paint(image, WHITE, stroke(13, 13, 27, 27, 4.5));
    paint(image, WHITE, stroke(27, 13, 13, 27, 4.5));
    return image;
}

Image hourglass_picture() {
    Image image(40, 40, WHITE);
    paint(image, BLUE, disc(20, 20, 18));
    paint(image, WHITE, stroke(13, 10, 27, 10, 3));
    paint(image, WHITE, stroke(13, 30, 27, 30, 3));
    paint(image, WHITE, [](double x, double y) {
        // Two triangles meeting at the centre.
        double half = std::fabs(y - 20) / 10 * 7;
        return y >= 11 && y <= 29 && std::fabs(x - 20) <= half;
    });
    return image;
}

Image question_picture() {
    Image image(40, 40, WHITE);
    paint(image, BLUE, disc(20, 20, 18));
    paint(image, WHITE, [](double x, double y) {
        // The hook: a ring's upper part and its right side, then the stem.
        double d = std::sqrt((x - 20) * (x - 20) + (y - 15) * (y - 15));
        bool ring = d >= 4 && d <= 7.5 && (y <= 15 || x >= 20);
        return ring;
    });
    paint(image, WHITE, stroke(21.5, 20.5, 20, 24, 3.5));
    paint(image, WHITE, disc(20, 29.5, 2.2));
    return image;
}

// White inside, as the labels the dialog draws on it are (every static control of the dialog is white),
// so that they show no boxes of their own; a soft border and a faint shade along its lower edge.
Image panel_picture() {
    Image image(360, 305, WHITE);
    paint(image, Colour{200, 212, 228, 1},
          [](double x, double y) { return x < 1 || y < 1 || x >= 359 || y >= 304; });
    paint(image, Colour{226, 232, 241, 1},
          [](double x, double y) { return x >= 1 && x < 359 && y >= 302 && y < 304; });
    return image;
}

Image banner_picture() {
    Image image(405, 65, BLUE);
    for (int y = 0; y < image.height; y++) {
        for (int x = 0; x < image.width; x++) {
            double t = double(x) / image.width;
            image.at(x, y) = Colour{0 + 30 * t, 84 + 60 * t, 170 + 60 * t, 1};
        }
    }
    for (int i = 0; i < 5; i++) {
        double x0 = 250 + 30 * i;
        paint(image, Colour{255, 255, 255, 0.12}, stroke(x0, 70, x0 + 40, -5, 14));
    }
    return image;
}

Image program_icon() {
    Image image(48, 48, Colour{0, 0, 0, 0});
    paint(image, BLUE, box(2, 2, 46, 46, 9));
    paint(image, WHITE, box(10, 12, 38, 31, 2));
    paint(image, BLUE, box(13, 15, 35, 28, 1));
    paint(image, WHITE, box(21, 31, 27, 35, 0));
    paint(image, WHITE, box(15, 35, 33, 38, 1.5));
    return image;
}

Image reachable_icon() {
    Image image(32, 32, Colour{0, 0, 0, 0});
    paint(image, GREEN, disc(16, 16, 14.5));
    paint(image, WHITE, stroke(9, 16.5, 14, 21.5, 3.5));
    paint(image, WHITE, stroke(14, 21.5, 23, 11, 3.5));
    return image;
}

Image unreachable_icon() {
    Image image(32, 32, Colour{0, 0, 0, 0});
    paint(image, GREY, disc(16, 16, 14.5));
    paint(image, RED, stroke(10.5, 10.5, 21.5, 21.5, 3.5));
    paint(image, RED, stroke(21.5, 10.5, 10.5, 21.5, 3.5));
    return image;
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

uint8_t byte(double v) {
    long rounded = std::lround(v);
    return uint8_t(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

bool write_bmp(const std::string& path, const Image& image, bool alpha) {
    const uint32_t bytes_per_pixel = alpha ? 4 : 3;
    const uint32_t row = (uint32_t(image.width) * bytes_per_pixel + 3) & ~3u;
    const uint32_t image_bytes = row * uint32_t(image.height);
    std::vector<uint8_t> file = {'B', 'M'};
    put32(file, 54 + image_bytes);
    put32(file, 0);
    put32(file, 54);
    put32(file, 40);
    put32(file, uint32_t(image.width));
    put32(file, uint32_t(image.height));
    put16(file, 1);
    put16(file, bytes_per_pixel * 8);
    put32(file, 0);  // BI_RGB
    put32(file, image_bytes);
    put32(file, 2835);
    put32(file, 2835);
    put32(file, 0);
    put32(file, 0);
    for (int y = image.height - 1; y >= 0; y--) {
        size_t start = file.size();
        for (int x = 0; x < image.width; x++) {
            const Colour& p = image.pixels[size_t(y) * size_t(image.width) + size_t(x)];
            file.push_back(byte(p.b));
            file.push_back(byte(p.g));
            file.push_back(byte(p.r));
            if (alpha) {
                file.push_back(byte(p.a * 255));
            }
        }
        file.resize(start + row, 0);
    }
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        perror(path.c_str());
        return false;
    }
    bool written = fwrite(file.data(), 1, file.size(), out) == file.size();
    return fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string folder = argv[1];
    bool ok = write_bmp(folder + "/bitmap122.bmp", cross_picture(), false);
    ok = write_bmp(folder + "/bitmap123.bmp", hourglass_picture(), false) && ok;
    ok = write_bmp(folder + "/bitmap124.bmp", question_picture(), false) && ok;
    ok = write_bmp(folder + "/bitmap128.bmp", panel_picture(), false) && ok;
    ok = write_bmp(folder + "/bitmap129.bmp", banner_picture(), false) && ok;
    ok = write_bmp(folder + "/icon5.bmp", program_icon(), true) && ok;
    ok = write_bmp(folder + "/icon131.bmp", reachable_icon(), true) && ok;
    ok = write_bmp(folder + "/icon132.bmp", unreachable_icon(), true) && ok;
    return ok ? 0 : 1;
}
