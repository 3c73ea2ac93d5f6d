/*
 * Tests a decoder for a block compression format and the context that wraps it. Each message
 * starts with a header whose first byte carries the level in its upper bits (the tests build it as
 * level << 2) and marks the message as compressed or stored; a compressed body is a bit stream of
 * literals, matches and an end token, while stored bytes are taken as they are. A decoder keeps a
 * history window across messages, so tests that send several messages through one decoder or
 * context depend on their order. Inputs come from md_test's BitWriter and message(), or from
 * md_test::Encoder, whose position() must track the decoder's. md_decompress works on an MdDecoder
 * directly, decompress_rdp on a context that holds one as md_dec.
 */
#include "transport/md/min_deflate.h"
#include "transport/md/mppc_dec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transport/testing/md_encoder.h"

namespace {

using md_test::BitWriter;
using md_test::message;

// unique_ptr deleters, so the decoder and context are freed even when an ASSERT ends a test early.
struct DecoderFree {
    void operator()(MdDecoder* d) const { md_dec_free(d); }
};
using Decoder = std::unique_ptr<MdDecoder, DecoderFree>;

struct ContextFree {
    void operator()(RdpDecompress* c) const { decompress_free(c); }
};
using Context = std::unique_ptr<RdpDecompress, ContextFree>;

// Runs md_decompress with room for `room` bytes; the output is cut to what was produced.
int run(MdDecoder* decoder, const std::vector<uint8_t>& msg, std::vector<uint8_t>* out,
        size_t room = 1 << 20) {
    // produced goes in as the room and comes back as the number of bytes written; out is cut to it
    // whatever the result.
    out->assign(room, 0);
    size_t produced = room;
    int result = md_decompress(decoder, msg.data(), msg.size(), out->data(), &produced);
    out->resize(produced);
    return result;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Deterministic xorshift steps whose low byte becomes each output byte, so a failing seed
// reproduces the same data on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t state = seed * 2654435761u + 7;
    for (auto& b : v) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = uint8_t(state);
    }
    return v;
}

// Text-like data that compresses: words from a small vocabulary.
std::vector<uint8_t> wordy_bytes(size_t n, uint32_t seed) {
    // Eight words, so % 8 can pick any of them.
    static const char* const words[] = {"window ", "canvas ", "surface ", "draw ",
                                        "copy ",   "fill ",   "\n",       "glyph "};
    std::vector<uint8_t> random = random_bytes(n, seed);
    std::vector<uint8_t> v;
    // Appends picked words until n bytes exist; about one pick in 16 (a random byte below 16) also
    // appends a random byte, breaking up the repetition. The resize then trims the last word.
    for (size_t i = 0; v.size() < n; i++) {
        const char* w = words[random[i % n] % 8];
        v.insert(v.end(), w, w + strlen(w));
        if (random[(i * 7) % n] < 16) {
            v.push_back(random[(i * 13) % n]);
        }
    }
    v.resize(n);
    return v;
}

TEST(MinDeflate, HandMadeStreams) {
    struct Case {
        const char* name;
        unsigned decoder_level;
        std::vector<uint8_t> msg;
        int result;
        std::string output;
    };
    // Turns a BitWriter program into a full compressed message with the given level and announced
    // size.
    auto stream = [](unsigned level, uint32_t size, auto build) {
        BitWriter w;
        build(w);
        return message(level, true, size, w.finish());
    };
    auto hello = [](BitWriter& w) {
        for (char c : std::string("hello")) {
            w.literal(uint8_t(c));
        }
    };
    // Each case gives the decoder's level, the message, the expected result and the output, which
    // is checked only for MD_OK.
    const Case cases[] = {
        {"five literals", 1,
         stream(1, 5,
                [&](BitWriter& w) {
                    hello(w);
                    w.end();
                }),
         MD_OK, "hello"},
        {"level of another context", 2,
         stream(1, 5,
                [&](BitWriter& w) {
                    // Valid level-1 data, but the decoder was made for level 2, so the header's
                    // level alone makes it invalid.
                    hello(w);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"match token 0x100 repeats the previous byte", 1,
         stream(1, 5,
                [](BitWriter& w) {
                    // One literal plus the token's four repeats of it makes the five bytes
                    // announced.
                    w.literal('x');
                    w.put(0x100, 9);
                    w.put(0, 4);
                    w.end();
                }),
         MD_OK, "xxxxx"},
        {"overlapping match repeats a pattern", 1,
         stream(1, 11,
                [](BitWriter& w) {
                    // Length 8 at distance 3 copies bytes it is producing itself: after "abc" each
                    // copied byte is read again three positions later, giving "abcabcab" and 11
                    // bytes in all.
                    w.literal('a');
                    w.literal('b');
                    w.literal('c');
                    w.match(8, 3);
                    w.end();
                }),
         MD_OK, "abcabcabcab"},
        {"stored", 1, {0x04, 0x03, 'a', 'b', 'c'}, MD_OK, "abc"},
        {"stored shorter than its size", 1, {0x04, 0x04, 'a', 'b', 'c'}, MD_ERR_INVALID, ""},
        {"header only", 1, {0x05, 0x05}, MD_ERR_INVALID, ""},
        {"end before the size", 1,
         stream(1, 6,
                [&](BitWriter& w) {
                    // Five literals against six announced: the end token comes before the size is
                    // reached.
                    hello(w);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"literal past the size", 1,
         stream(1, 4,
                [&](BitWriter& w) {
                    // Four announced, but the fifth literal goes past them.
                    hello(w);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"match past the size", 1,
         stream(1, 6,
                [&](BitWriter& w) {
                    hello(w);
                    // Length 4 after five bytes makes nine, past the six announced.
                    w.match(4, 1);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"match before the first byte", 1,
         stream(1, 4,
                [](BitWriter& w) {
                    // A new decoder has no history, so distance 1 at the very start points at
                    // nothing.
                    w.match(4, 1);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"match before the output", 1,
         stream(1, 9,
                [&](BitWriter& w) {
                    hello(w);
                    // Distance 6 from position 5 points one byte before the message's first byte,
                    // and a new decoder has no earlier history there.
                    w.match(4, 6);
                    w.end();
                }),
         MD_ERR_INVALID, ""},
        {"no end token", 1, stream(1, 5, hello), MD_ERR_INVALID, ""},
        {"end token cut short", 1,
         [&] {
             std::vector<uint8_t> m = stream(1, 5, [&](BitWriter& w) {
                 hello(w);
                 w.end();
             });
             m.resize(m.size() - 4);  // the end token's last word
             return m;
         }(),
         MD_ERR_INVALID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder per case, so no history carries from one case to the next.
        Decoder decoder(md_dec_new(c.decoder_level));
        ASSERT_TRUE(decoder);
        std::vector<uint8_t> out;
        EXPECT_EQ(run(decoder.get(), c.msg, &out), c.result);
        if (c.result == MD_OK) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.output);
        }
    }
}

TEST(MinDeflate, HeaderGivesCompressionSizeAndLevel) {
    MdHeader h;
    // First byte 0x07: level 0x07 >> 2 = 1, compressed, five-byte header; the next four bytes read
    // little-endian as 256, and 0xAB is the one byte after the header.
    const std::vector<uint8_t> long_header = {0x07, 0x00, 0x01, 0x00, 0x00, 0xAB};
    ASSERT_TRUE(md_read_header(long_header.data(), long_header.size(), &h));
    EXPECT_TRUE(h.compressed);
    EXPECT_EQ(h.header_length, 5u);
    EXPECT_EQ(h.size, 256u);
    EXPECT_EQ(h.level, 1u);

    // 0x28 >> 2 is 10, and the second byte gives the size 3.
    const std::vector<uint8_t> stored = {0x28, 0x03, 'a'};  // level 10, short header
    ASSERT_TRUE(md_read_header(stored.data(), stored.size(), &h));
    EXPECT_FALSE(h.compressed);
    EXPECT_EQ(h.level, 10u);
    EXPECT_EQ(h.size, 3u);

    // A header cut short, or with nothing after it, is no message.
    for (size_t n : {0, 1, 2, 5}) {
        // Lengths 0, 1 and 2 cut the five-byte header short; 5 ends right after it.
        EXPECT_FALSE(md_read_header(long_header.data(), n, &h)) << n;
    }
}

TEST(MinDeflate, OutputRoomAndAnnouncedSizeAreChecked) {
    Decoder decoder(md_dec_new(1));
    std::vector<uint8_t> out;
    // A stored body of 3 bytes with room for only 2 fails as a whole.
    EXPECT_EQ(run(decoder.get(), {0x04, 0x03, 'a', 'b', 'c'}, &out, 2), MD_ERR_OUTPUT_TOO_SMALL);

    // One past the largest size the decoder allows; md_decompress refuses it as invalid and
    // decompress_rdp by returning 0.
    uint32_t huge = MD_MAX_DECOMPRESSED_SIZE + 1;
    std::vector<uint8_t> msg = message(1, true, huge, {0, 0, 0, 0});
    EXPECT_EQ(run(decoder.get(), msg, &out), MD_ERR_INVALID);
    Context context(decompress_new(1));
    DecompressStream stream;
    EXPECT_EQ(decompress_rdp(msg.data(), context.get(), uint32_t(msg.size()), &stream), 0);
}

// A level-1 window (131072 bytes in blocks of 65536): a message that does not fit slides the window by one
// block and may still refer to the history kept; one larger than the window bypasses it and restarts the
// history.
TEST(MinDeflate, WindowSlidesByOneBlockAndLargeMessagesBypassIt) {
    Decoder decoder(md_dec_new(1));
    md_test::Encoder encoder(1);
    std::vector<uint8_t> out;

    std::vector<uint8_t> first = wordy_bytes(100000, 1);
    // The first message fits in the empty window, so position is just its length.
    ASSERT_EQ(run(decoder.get(), encoder.encode(first, true), &out), MD_OK);
    EXPECT_EQ(decoder->position, 100000u);

    // Repeats the part of the history that survives the slide, so the matches reach across it.
    std::vector<uint8_t> second(first.begin() + 70000, first.end());
    std::vector<uint8_t> tail = wordy_bytes(10000, 2);
    second.insert(second.end(), tail.begin(), tail.end());
    // 30000 bytes of history repeated plus 10000 new ones make 40000.
    std::vector<uint8_t> msg = encoder.encode(second);
    // A message under a quarter of its data shows the encoder used matches into the history, so
    // the decode below exercises them.
    EXPECT_LT(msg.size(), second.size() / 4) << "the encoder found the history";
    ASSERT_EQ(run(decoder.get(), msg, &out), MD_OK);
    EXPECT_EQ(out, second);
    // 100000 + 40000 exceeds 131072, so the window slides by 65536 to 34464 before the 40000 bytes
    // are added; first[70000] then sits at 4464, still in reach.
    EXPECT_EQ(decoder->position, 34464u + 40000u);

    // 200000 exceeds the whole window, so the message bypasses it and position drops to 0.
    std::vector<uint8_t> big = wordy_bytes(200000, 3);
    ASSERT_EQ(run(decoder.get(), encoder.encode(big), &out), MD_OK);
    EXPECT_EQ(out, big);
    EXPECT_EQ(decoder->position, 0u);

    // A small message after the bypass must decode against the restarted history the encoder also
    // has.
    std::vector<uint8_t> after = wordy_bytes(5000, 4);
    ASSERT_EQ(run(decoder.get(), encoder.encode(after), &out), MD_OK);
    EXPECT_EQ(out, after);
}

// Matches may reach into the history before the message, as far as the window holds it, and no further; a
// message that bypasses the window has no history at all.
TEST(MinDeflate, MatchesReachTheHistoryButNotBeforeIt) {
    // A four-byte message made of one match copying from distance back, with no literals of its
    // own.
    auto reach = [](uint32_t distance) {
        BitWriter w;
        w.match(4, distance);
        w.end();
        return message(1, true, 4, w.finish());
    };
    Decoder decoder(md_dec_new(1));
    std::vector<uint8_t> out;
    // A stored message of ten bytes enters the history like a compressed one; position becomes 10.
    ASSERT_EQ(run(decoder.get(), message(1, false, 10, bytes_of("0123456789")), &out), MD_OK);
    // Distance 10 from position 10 reaches the first history byte, so the copy is "0123" and
    // position moves to 14.
    EXPECT_EQ(run(decoder.get(), reach(10), &out), MD_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), "0123");
    EXPECT_EQ(decoder->position, 14u);
    // From 14, distance 15 would reach one byte before the history begins.
    EXPECT_EQ(run(decoder.get(), reach(15), &out), MD_ERR_INVALID);

    Decoder bypassing(md_dec_new(1));
    ASSERT_EQ(run(bypassing.get(), message(1, false, 10, bytes_of("0123456789")), &out), MD_OK);
    BitWriter w;
    w.literal('z');
    w.match(200000, 2);  // reaches one byte before the output, where the window's history does not count
    w.end();
    // The announced 200001 bytes exceed the level-1 window, so this message bypasses it and the
    // ten stored bytes do not count as history.
    EXPECT_EQ(run(bypassing.get(), message(1, true, 200001, w.finish()), &out, 200001), MD_ERR_INVALID);
}

// Every length code and every distance code, at the smallest and largest value the history allows, against a
// byte-by-byte model of the copy. Level 10's window holds the 12 MB of history that distance code 31 needs.
TEST(MinDeflate, EveryLengthAndDistanceCode) {
    Decoder decoder(md_dec_new(10));
    // Random bytes, stored, fill the history with data a misplaced copy is very unlikely to match
    // by chance.
    std::vector<uint8_t> history = random_bytes(12000000, 5);
    std::vector<uint8_t> out;
    ASSERT_EQ(run(decoder.get(), message(10, false, uint32_t(history.size()), history), &out, history.size()),
              MD_OK);

    std::vector<uint8_t> model = history;  // history then the message's output
    BitWriter w;
    // Appends each copied byte one at a time from distance back in the model, reproducing
    // overlapping copies exactly as the decoder must.
    auto match = [&](uint32_t length, uint32_t distance) {
        w.match(length, distance);
        for (uint32_t i = 0; i < length; i++) {
            model.push_back(model[model.size() - distance]);
        }
    };
    // Four literals give the first matches recent bytes to copy.
    for (uint8_t b : bytes_of("seed")) {
        w.literal(b);
        model.push_back(b);
    }
    // For each of the 32 distance codes: the smallest distance (base + 1) and the largest (base +
    // 2^extra), capped at model.size() so it never reaches before the history.
    for (unsigned dc = 0; dc < 32; dc++) {
        uint32_t base = md_test::base_of(md_test::kDistanceExtra, dc);
        uint32_t last = base + (uint32_t(1) << md_test::kDistanceExtra[dc]);
        match(4, base + 1);
        match(5, std::min<uint64_t>(last, model.size()));
    }
    // Lengths start at 4; for code 7 the test uses its base plus 5000. Each length is tried at
    // distance 1, at 7 (overlapping) and at 300000 (deep in the history).
    for (unsigned lc = 0; lc < 8; lc++) {
        uint32_t base = md_test::base_of(md_test::kLengthExtra, lc) + 4;
        uint32_t last = lc == 7 ? base + 5000 : base + (uint32_t(1) << md_test::kLengthExtra[lc]) - 1;
        match(base, 1);
        match(last, 7);
        match(last, 300000);
    }
    w.end();
    // Only the message's own bytes count toward the announced size, and the room is exactly that
    // size.
    size_t size = model.size() - history.size();
    ASSERT_EQ(run(decoder.get(), message(10, true, uint32_t(size), w.finish()), &out, size), MD_OK);
    // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte vectors.
    EXPECT_TRUE(out == std::vector<uint8_t>(model.begin() + ptrdiff_t(history.size()), model.end()));
}

// Messages through the channel's context at several levels: the history carries over from message to message,
// across slides and bypasses, and stored messages take their place in it like the others.
TEST(MinDeflate, RoundTripsThroughTheContext) {
    for (unsigned level : {1u, 3u, 5u, 8u}) {
        SCOPED_TRACE(level);
        Context context(decompress_new(level));
        // decompress_init returns 1 for a level it accepts.
        ASSERT_EQ(decompress_init(context.get()), 1);
        md_test::Encoder encoder(level);
        const size_t sizes[] = {1, 300, 70000, 150000, 20000, 1500000, 9000, 600000, 80, 3000000, 4000};
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
            std::vector<uint8_t> data = wordy_bytes(sizes[i], uint32_t(i + 10 * level));
            // The flag is set for i = 2, 6 and 10.
            std::vector<uint8_t> msg = encoder.encode(data, i % 4 == 2);
            DecompressStream stream = {};
            // Returns 1 on success and sets stream's start and length to the decoded bytes.
            ASSERT_EQ(decompress_rdp(msg.data(), context.get(), uint32_t(msg.size()), &stream), 1) << i;
            ASSERT_EQ(stream.length, data.size());
            EXPECT_EQ(stream.pos, stream.start);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.start)) << i;
            // After each message the decoder's position must equal the encoder's, or later matches
            // would point at different bytes.
            EXPECT_EQ(context->md_dec->position, encoder.position()) << i;
        }
    }
}

// One failed message leaves the history out of step with the server's: the context refuses everything after
// it.
TEST(MinDeflate, AFailedMessageFailsEveryLaterOne) {
    Context context(decompress_new(1));
    DecompressStream stream;
    md_test::Encoder encoder(1);
    std::vector<uint8_t> good = encoder.encode(wordy_bytes(1000, 1));
    ASSERT_EQ(decompress_rdp(good.data(), context.get(), uint32_t(good.size()), &stream), 1);

    // 0x08 >> 2 is level 2, not the context's level 1.
    const std::vector<uint8_t> wrong_level = {0x08, 0x01, 'x'};
    EXPECT_EQ(decompress_rdp(wrong_level.data(), context.get(), uint32_t(wrong_level.size()), &stream), 0);
    // A well-formed message from the same encoder is still refused after the failure.
    std::vector<uint8_t> next = encoder.encode(wordy_bytes(1000, 2));
    EXPECT_EQ(decompress_rdp(next.data(), context.get(), uint32_t(next.size()), &stream), 0);
}

// The level comes from the server: one out of range refuses compression without ending the process.
TEST(MinDeflate, LevelsOutsideOneToTenAreRefused) {
    for (uint32_t level : {0u, 11u, 63u, 0x7fffffffu}) {
        SCOPED_TRACE(level);
        Context context(decompress_new(level));
        EXPECT_EQ(decompress_init(context.get()), 0);
        // The header carries the same level truncated to a byte: 11 << 2 is 44, and 0x7fffffff <<
        // 2 keeps only 0xFC.
        const std::vector<uint8_t> msg = {uint8_t(level << 2), 0x01, 'x'};
        DecompressStream stream;
        EXPECT_EQ(decompress_rdp(msg.data(), context.get(), uint32_t(msg.size()), &stream), 0);
    }
    // Level 10, the top of the range, is accepted and sets the context's type.
    Context context(decompress_new(10));
    EXPECT_EQ(decompress_init(context.get()), 1);
    EXPECT_EQ(context->type, PACKET_COMPR_TYPE_MD);
}

// Global, so the lambda passed to md_set_log_callback, which captures nothing, can append to it.
std::vector<std::pair<int, std::string>> logged;

TEST(MinDeflate, LogHookFiltersByLevelAndPrefixesItsLines) {
    md_set_log_callback([](int level, const char* text) { logged.emplace_back(level, text); });
    Context context(decompress_new(1));
    const std::vector<uint8_t> wrong_level = {0x08, 0x01, 'x'};
    DecompressStream stream;
    decompress_rdp(wrong_level.data(), context.get(), uint32_t(wrong_level.size()), &stream);
    EXPECT_TRUE(logged.empty()) << "the log level starts at -1";

    // A fresh context, so this message is judged on its own rather than refused by an earlier
    // failure.
    md_set_log_level(4);
    Context again(decompress_new(1));
    decompress_rdp(wrong_level.data(), again.get(), uint32_t(wrong_level.size()), &stream);
    // Callback and level are restored before any assertion, so a failure below cannot leave
    // logging on for later tests.
    md_set_log_callback(nullptr);
    md_set_log_level(-1);

    ASSERT_FALSE(logged.empty());
    bool level_line = false;
    for (const auto& line : logged) {
        // rfind with position 0 returns 0 only when the line starts with the prefix.
        EXPECT_EQ(line.second.rfind("[MD]: ", 0), 0u) << line.second;
        level_line |= line.first == 3 &&
                      line.second.find("compression level is not matched : 2 != 1!") != std::string::npos;
    }
    EXPECT_TRUE(level_line);
    EXPECT_EQ(logged.front().first, 0) << "the buffer growth notice comes first, at level 0";
}

}  // namespace
