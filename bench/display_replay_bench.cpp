// The display channel on real server traffic: each strip recording (codecs/tests/fixtures/strips, one
// full-screen repaint of the benchmark guest as QEMU's SPICE server sent it under one image-compression
// setting, with the boot screen before it) replayed message by message through the channel's handling into
// a software canvas and into the session's GDI canvas: parse, dispatch, image decode and draw. Figures in
// pixels of the recording's images per second (items/s), the unit of strips_bench's BM_StripsWholeRecording,
// which decodes the same images through the decoders alone and is built into this program too, so that both
// run in one run (--benchmark_filter='WholeRecording|ReplayThroughChannel'): the ratio is the channel's own
// cost. Surfaces are made (and the window snapshot taken) on a loop thread, as the main loop makes them, and
// are counted in the time: the replays measure wall time, which holds both threads' work when the program is
// pinned to one core (taskset -c N), as it should be for the ratio.
//
// Also:
//   first frame  from the message that makes the 1024x768 surface to the last image of the repaint drawn: the
//                time a session takes from a new screen to its first full picture
//   streams      display/tests/fixtures/streams.display.rec (tools/record_streams.sh: QEMU streaming the
//                motion guest's block as ten 32x240 MJPEG streams, then its lossless repaint) through a
//                channel with no screen, every frame due as it arrives: each frame decoded and drawn (items:
//                frame pixels); beside it the same frames through the MJPEG decoder alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/mjpeg_decoder.h"
#include "codecs/testing/strip_fixtures.h"
#include "display/display_channel.h"
#include "display/palette_cache.h"
#include "display/video_streams.h"
#include "runtime/exception.h"
#include "display/testing/fake_application.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/recording.h"

namespace {

struct Replay {
    // id: the channel's, which is also its screen's; the stand-in application has a screen for id 0 only.
    explicit Replay(int id = 0, int32_t canvas_type = CANVAS_TYPE_SW) {
        app.canvas_types = {canvas_type};
        // The loop sleeps until an event comes, as the session's main loop does.
        loop = std::thread([this] { app.main_loop().run(); });
        channel = new DisplayChannel(client, id, app, images);
    }
    ~Replay() {
        delete channel;
        app.main_loop().quit(0);
        loop.join();
    }

    FakeApplication app;
    channel_test::TestClient client;
    DisplaySharedImages images;
    std::thread loop;
    DisplayChannel* channel;
};

std::vector<RecordedMessage> display_messages(const std::string& path) {
    std::vector<RecordedMessage> all;
    std::string error;
    if (!load_recording(path, &all, &error)) {
        fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        abort();
    }
    std::vector<RecordedMessage> display;
    for (RecordedMessage& message : all) {
        if (message.channel_type == SPICE_CHANNEL_DISPLAY && message.type != SPICE_MSG_PING &&
            message.type != SPICE_MSG_SET_ACK) {  // answered by a connected channel only
            display.push_back(std::move(message));
        }
    }
    return display;
}

std::vector<RecordedMessage> strip_messages(const char* name) {
    return display_messages(std::string(KTW_STRIP_FIXTURE_DIR) + "/" + name + ".display.rec");
}

// The pixels of the recording's images, as strips_bench counts them.
uint64_t image_pixels(const char* name) {
    StripRecording recording;
    std::string error;
    if (!recording.load(KTW_STRIP_FIXTURE_DIR, name, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
    }
    uint64_t pixels = 0;
    for (const StripImage& image : recording.images) {
        pixels += image.pixels();
    }
    return pixels;
}

void handle(DisplayChannel& channel, const RecordedMessage& recorded) {
    RedPeer::CompoundInMessage* message =
        new RedPeer::CompoundInMessage(uint32_t(recorded.body.size()), recorded.type);
    if (!recorded.body.empty()) {
        memcpy(message->data(), recorded.body.data(), recorded.body.size());
    }
    try {
        channel.handle_message(*message);
    } catch (Exception& e) {
        fprintf(stderr, "message %u: %s\n", recorded.type, e.what());
    }
    message->unref();
}

void reset(Replay& replay) {
    replay.channel->destroy_all_surfaces();
    replay.images.pixmap_cache.clear();
    replay.images.glz_window.clear();
}

// The CPU time of every thread of the program, in seconds.
double process_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Timed by the wall clock; the counter "process_ms" is the CPU time of both threads (channel and loop) per
// replay, which a machine loaded by other programs leaves as it is where it stretches the wall time.
void replay_through_channel(benchmark::State& state, const char* name, Replay* replay) {
    const std::vector<RecordedMessage> messages = strip_messages(name);
    double cpu = 0;
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        for (const RecordedMessage& message : messages) {
            handle(*replay->channel, message);
        }
        cpu += process_cpu_seconds() - start;
        state.PauseTiming();
        reset(*replay);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * image_pixels(name)));
    state.counters["process_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
}

void BM_ReplayThroughChannel(benchmark::State& state, const char* name) {
    static Replay* replay = new Replay();
    replay_through_channel(state, name, replay);
}

// The same into the session's own canvas, the GDI one.
void BM_ReplayThroughChannelGdi(benchmark::State& state, const char* name) {
    static Replay* replay = new Replay(0, CANVAS_TYPE_GDI);
    replay_through_channel(state, name, replay);
}

// The least any client that decodes an image and then draws it pays for the drawing: each copy's pixels
// memcpy'd row by row from a decode buffer into a frame of the primary surface's size and stride, at the
// copy's place. Added to BM_StripsWholeRecording (the decoders alone) it is the floor under the replays: the
// server sends its repaint as 32-pixel-wide columns, so each row of an image is a short copy one surface row
// below the last, and at 1024 pixels (a 4096-byte stride) every row of a column falls on the same cache sets.
void BM_PlaceRecordingImages(benchmark::State& state, const char* name) {
    const std::vector<RecordedMessage> messages = strip_messages(name);
    const SpiceChannelParser* parser = spice_get_server_channel_parser(SPICE_CHANNEL_DISPLAY, 2);
    struct Place {
        bool new_frame;
        uint32_t width, height;  // a new frame's, else the copy's
        int32_t left, top;
    };
    std::vector<Place> places;
    uint64_t largest_frame = 0, largest_image = 0;
    for (const RecordedMessage& m : messages) {
        if (m.type == SPICE_MSG_DISPLAY_SURFACE_CREATE && m.body.size() >= 12) {
            uint32_t id, width, height;
            memcpy(&id, m.body.data(), 4);
            memcpy(&width, m.body.data() + 4, 4);
            memcpy(&height, m.body.data() + 8, 4);
            if (id == 0) {
                places.push_back({true, width, height, 0, 0});
                largest_frame = std::max(largest_frame, uint64_t(width) * height * 4);
            }
            continue;
        }
        if (m.type != SPICE_MSG_DISPLAY_DRAW_COPY) {
            continue;
        }
        size_t size = 0;
        message_destructor_t release = nullptr;
        uint8_t* parsed =
            parser->parser(const_cast<uint8_t*>(m.body.data()),
                           const_cast<uint8_t*>(m.body.data()) + m.body.size(), m.type, 2, &size, &release);
        if (!parsed) {
            state.SkipWithError("a copy does not parse");
            return;
        }
        const SpiceMsgDisplayDrawCopy& copy = *reinterpret_cast<SpiceMsgDisplayDrawCopy*>(parsed);
        const SpiceRect& box = copy.base.box;
        if (copy.base.surface_id == 0 && box.right > box.left && box.bottom > box.top && box.left >= 0 &&
            box.top >= 0) {
            places.push_back(
                {false, uint32_t(box.right - box.left), uint32_t(box.bottom - box.top), box.left, box.top});
            largest_image = std::max(largest_image, uint64_t(places.back().width) * places.back().height * 4);
        }
        release(parsed);
    }
    std::vector<uint8_t> frame(largest_frame), image(largest_image, 0x5a);
    for (auto _ : state) {
        uint32_t frame_width = 0, frame_height = 0;
        for (const Place& p : places) {
            if (p.new_frame) {
                frame_width = p.width;
                frame_height = p.height;
                continue;
            }
            const size_t stride = size_t(frame_width) * 4;
            const uint32_t right = std::min(frame_width, uint32_t(p.left) + p.width);
            const uint32_t bottom = std::min(frame_height, uint32_t(p.top) + p.height);
            if (right <= uint32_t(p.left) || bottom <= uint32_t(p.top)) {
                continue;
            }
            const size_t row_bytes = size_t(right - p.left) * 4;
            for (uint32_t y = uint32_t(p.top); y < bottom; y++) {
                memcpy(&frame[y * stride + size_t(p.left) * 4], &image[size_t(y - p.top) * p.width * 4],
                       row_bytes);
            }
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * image_pixels(name)));
}

// The boot screen replayed untimed; timed from the message making the 1024x768 surface to the last image
// drawn.
void BM_FirstFrame(benchmark::State& state, const char* name) {
    static Replay* replay = new Replay();
    const std::vector<RecordedMessage> messages = strip_messages(name);
    size_t first = messages.size(), last = 0;
    for (size_t i = 0; i < messages.size(); i++) {
        const RecordedMessage& m = messages[i];
        uint32_t width = 0;
        if (m.type == SPICE_MSG_DISPLAY_SURFACE_CREATE && m.body.size() >= 8) {
            memcpy(&width, m.body.data() + 4, 4);
            if (width == 1024) {
                first = i;
            }
        }
        if (m.type == SPICE_MSG_DISPLAY_DRAW_COPY) {
            last = i;
        }
    }
    if (first >= last) {
        state.SkipWithError("no 1024x768 surface before the repaint");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        reset(*replay);
        for (size_t i = 0; i < first; i++) {
            handle(*replay->channel, messages[i]);
        }
        state.ResumeTiming();
        for (size_t i = first; i <= last; i++) {
            handle(*replay->channel, messages[i]);
        }
    }
    state.SetLabel(std::to_string(last - first + 1) + " messages");
}

// The stream session with every frame's time put to the clock's, so that each is due as it arrives.
std::vector<RecordedMessage> stream_messages(uint32_t now) {
    std::vector<RecordedMessage> messages =
        display_messages(std::string(KTW_STREAM_FIXTURE_DIR) + "/streams.display.rec");
    for (RecordedMessage& m : messages) {
        if (m.type == SPICE_MSG_DISPLAY_STREAM_DATA && m.body.size() >= 12) {
            memcpy(m.body.data() + 4, &now, 4);
        }
    }
    return messages;
}

// The frames: (stream id, body offset of the data, size); their pixels by the streams' source sizes.
struct StreamFrames {
    explicit StreamFrames(const std::vector<RecordedMessage>& messages) {
        for (const RecordedMessage& m : messages) {
            if (m.type == SPICE_MSG_DISPLAY_STREAM_CREATE && m.body.size() >= 34) {
                uint32_t id, width, height;
                memcpy(&id, m.body.data() + 4, 4);
                memcpy(&width, m.body.data() + 26, 4);
                memcpy(&height, m.body.data() + 30, 4);
                sizes[id] = {width, height};
            } else if (m.type == SPICE_MSG_DISPLAY_STREAM_DATA && m.body.size() >= 12) {
                uint32_t id, size;
                memcpy(&id, m.body.data(), 4);
                memcpy(&size, m.body.data() + 8, 4);
                if (size <= m.body.size() - 12 && sizes.count(id)) {
                    frames.push_back({&m, id, size});
                    pixels += uint64_t(sizes[id].first) * sizes[id].second;
                }
            }
        }
    }
    struct Frame {
        const RecordedMessage* message;
        uint32_t id;
        uint32_t size;
    };
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sizes;
    std::vector<Frame> frames;
    uint64_t pixels = 0;
};

// The streams with no screen behind them (a frame shown needs no screen update, so none waits): each message
// parsed as the channel parses it and handed to the streams, which decode every frame and draw it onto a
// 640x400 software surface.
class NoScreenHost : public VideoStreamsHost {
public:
    NoScreenHost()
        : initialised((display_canvas_init(), true)),
          canvas(false, 640, 400, SPICE_SURFACE_FMT_32_xRGB, &images.pixmap_cache, &palette,
                 images.glz_window, nullptr) {}
    uint32_t get_mm_time() override { return kNow; }
    Canvas* stream_canvas(uint32_t surface_id) override { return surface_id == 0 ? &canvas : nullptr; }
    uint64_t invalidate_layer_urgent(const RECT&) override { return 0; }
    uint64_t invalidate_screen_urgent(const RECT&) override { return 0; }
    void post_activate_timer() override {}
    void set_streams_timer(uint32_t) override {}
    void fire_streams_trigger() override {}

    static const uint32_t kNow = 100000;
    bool initialised;
    DisplaySharedImages images;
    PaletteCache palette;
    SCanvas canvas;
};

void BM_StreamsThroughStreamsCode(benchmark::State& state) {
    NoScreenHost host;
    VideoStreams streams(host);
    const std::vector<RecordedMessage> messages = stream_messages(NoScreenHost::kNow);
    const StreamFrames frames(messages);
    const SpiceChannelParser* parser = spice_get_server_channel_parser(SPICE_CHANNEL_DISPLAY, 2);
    for (auto _ : state) {
        for (const RecordedMessage& m : messages) {
            if (m.type < SPICE_MSG_DISPLAY_STREAM_CREATE || m.type > SPICE_MSG_DISPLAY_STREAM_DESTROY_ALL) {
                continue;
            }
            size_t size = 0;
            message_destructor_t release = nullptr;
            uint8_t* parsed = parser->parser(const_cast<uint8_t*>(m.body.data()),
                                             const_cast<uint8_t*>(m.body.data()) + m.body.size(), m.type, 2,
                                             &size, &release);
            if (!parsed) {
                state.SkipWithError("a stream message does not parse");
                return;
            }
            switch (m.type) {
                case SPICE_MSG_DISPLAY_STREAM_CREATE:
                    streams.create(*reinterpret_cast<SpiceMsgDisplayStreamCreate*>(parsed), false);
                    break;
                case SPICE_MSG_DISPLAY_STREAM_DATA:
                    streams.data(*reinterpret_cast<SpiceMsgDisplayStreamData*>(parsed));
                    break;
                case SPICE_MSG_DISPLAY_STREAM_CLIP:
                    streams.clip(*reinterpret_cast<SpiceMsgDisplayStreamClip*>(parsed));
                    break;
                case SPICE_MSG_DISPLAY_STREAM_DESTROY:
                    streams.destroy(reinterpret_cast<SpiceMsgDisplayStreamDestroy*>(parsed)->id);
                    break;
                default:
                    streams.destroy_all();
                    break;
            }
            release(parsed);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * frames.pixels));
    state.counters["frames/s"] =
        benchmark::Counter(double(frames.frames.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(frames.frames.size()) + " frames of " +
                   std::to_string(frames.sizes.size()) + " streams");
}

void BM_StreamsMjpegAlone(benchmark::State& state) {
    const std::vector<RecordedMessage> messages = stream_messages(NoScreenHost::kNow);
    const StreamFrames frames(messages);
    std::map<uint32_t, std::pair<std::vector<uint8_t>, std::unique_ptr<MJpegDecoder>>> decoders;
    for (const auto& size : frames.sizes) {
        auto& d = decoders[size.first];
        d.first.resize(size_t(size.second.first) * size.second.second * 4);
        d.second.reset(new MJpegDecoder(int(size.second.first), int(size.second.second),
                                        int(size.second.first * 4), d.first.data(), false));
    }
    for (auto _ : state) {
        for (const StreamFrames::Frame& f : frames.frames) {
            if (!decoders[f.id].second->decode_data(f.message->body.data() + 12, f.size)) {
                state.SkipWithError("decode failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * frames.pixels));
    state.counters["frames/s"] =
        benchmark::Counter(double(frames.frames.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_ReplayThroughChannel, quic, "quic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannel, lz, "lz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannel, glz, "glz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannel, zlib_glz, "zlib-glz")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannel, jpeg, "jpeg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannelGdi, quic, "quic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannelGdi, lz, "lz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannelGdi, glz, "glz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannelGdi, zlib_glz, "zlib-glz")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayThroughChannelGdi, jpeg, "jpeg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlaceRecordingImages, quic, "quic")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceRecordingImages, lz, "lz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceRecordingImages, glz, "glz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceRecordingImages, zlib_glz, "zlib-glz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceRecordingImages, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstFrame, quic, "quic")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstFrame, lz, "lz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstFrame, glz, "glz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstFrame, zlib_glz, "zlib-glz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstFrame, jpeg, "jpeg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamsThroughStreamsCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamsMjpegAlone)->Unit(benchmark::kMillisecond);

}  // namespace
