/*
 * A test encoder for QUIC images. It writes a five-word header, then codes each pixel's prediction
 * residual with Golomb-Rice codes, codes stretches of repeated pixels with an adaptive run-length
 * code, and ends with 32 zero bits padded to a 32-bit boundary. Each channel has a Model whose
 * buckets map the previous pixel's symbol to the code parameter with the smallest accumulated code
 * length. The models are updated only at pixels picked by a random wait drawn from kWaitTable, and
 * the mask on that wait widens as more pixels pass. The colour channels share one wait-and-run
 * State; QuicEncodeFaults alters chosen codes and QuicEncodeStats counts what was written.
 */
#include "codecs/testing/quic_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace {

const uint8_t kWaitTable[256] = {
    2,  23, 19, 21, 7,  18, 40, 14, 12, 32, 47, 44, 36, 6,  18, 11, 4,  19, 42, 29, 16, 63, 57, 51, 16, 3,
    5,  14, 15, 30, 20, 9,  36, 45, 3,  57, 61, 0,  8,  5,  41, 14, 43, 27, 43, 59, 31, 35, 39, 60, 42, 38,
    13, 54, 62, 1,  26, 3,  11, 61, 52, 34, 7,  48, 4,  59, 22, 12, 22, 8,  50, 4,  10, 6,  44, 8,  11, 46,
    31, 51, 53, 17, 1,  43, 46, 60, 36, 54, 10, 27, 39, 44, 22, 41, 23, 2,  44, 0,  40, 53, 40, 48, 16, 43,
    32, 28, 33, 12, 20, 2,  56, 62, 55, 58, 18, 20, 13, 55, 38, 29, 57, 19, 49, 33, 47, 63, 59, 0,  35, 61,
    19, 25, 46, 38, 60, 4,  35, 1,  26, 40, 28, 10, 5,  14, 25, 18, 48, 49, 20, 59, 62, 34, 46, 7,  33, 52,
    34, 58, 9,  29, 8,  55, 62, 60, 37, 36, 37, 50, 6,  3,  10, 28, 48, 24, 26, 61, 57, 30, 11, 54, 2,  6,
    50, 47, 7,  17, 35, 53, 32, 12, 23, 17, 5,  21, 49, 55, 51, 45, 52, 27, 39, 25, 39, 63, 22, 24, 42, 52,
    56, 38, 41, 41, 56, 32, 13, 24, 26, 51, 27, 56, 58, 37, 24, 42, 15, 28, 17, 30, 31, 15, 16, 23, 25, 54,
    33, 34, 1,  29, 31, 50, 53, 21, 49, 15, 47, 9,  0,  58, 37, 45, 30, 13, 9,  45, 63, 21,
};
// The counter limit above which a bucket's counters are halved, indexed by wmidx. encode_row only
// reaches indices 0..6.
const unsigned kTrigger[11] = {110, 550, 900, 800, 550, 400, 350, 250, 140, 160, 140};
const uint8_t kRunBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                              4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The Golomb-Rice codes of one bit depth, limited to 26-bit codewords.
struct Codes {
    unsigned bpc;
    unsigned prefix_limit[8], gr_count[8], suffix_len[8];

    // For parameter l, a symbol below gr_count is coded as symbol >> l zeros, a 1, then its l low
    // bits. Any other symbol escapes as prefix_limit zeros followed by symbol - gr_count in
    // suffix_len bits, the fewest that cover the rest. Capping prefix_limit at 26 - bpc keeps
    // every codeword within 26 bits. With bpc 8, l 0 gives prefix_limit 18, gr_count 18 and
    // suffix_len 8, while l 7 gives 1, 128 and 7.
    explicit Codes(unsigned bits) : bpc(bits) {
        for (unsigned l = 0; l < bpc; l++) {
            unsigned limit = (1u << (bpc - l)) - 1;
            prefix_limit[l] = limit < 26 - bpc ? limit : 26 - bpc;
            gr_count[l] = prefix_limit[l] << l;
            const unsigned rest = (1u << bpc) - gr_count[l];
            suffix_len[l] = 0;
            while (rest > 1 && (1u << suffix_len[l]) < rest) {
                suffix_len[l]++;
            }
        }
    }
    // The bits the symbol would take with parameter l, used to score the parameters.
    unsigned length(unsigned symbol, unsigned l) const {
        return symbol < gr_count[l] ? (symbol >> l) + l + 1 : prefix_limit[l] + suffix_len[l];
    }
};

struct State {
    // wmileft counts the pixels left before wmidx advances, and wmidx sets the wait mask (1 <<
    // wmidx) - 1. melcstate indexes kRunBits, melclen is the current remainder width and melcorder
    // is 1 << melclen.
    unsigned waitcnt = 0, seed = 0xff, wm_trigger = kTrigger[0], wmidx = 0, wmileft = 2048;
    unsigned melcstate = 0, melclen = kRunBits[0], melcorder = 1;
};

struct Bucket {
    unsigned counters[8] = {};
    unsigned bestcode;
};

struct Model {
    // Index i holds the symbol of the pixel left of position i in the row being coded. Entries
    // skipped by a run keep the previous row's value, and index 0 is set anew for each row.
    std::vector<uint8_t> correlate;  // position i at index i + 1
    std::vector<Bucket> buckets;
    std::vector<unsigned> bucket_of;  // by context
    State state;
};

class Encoder {
public:
    // The image must outlive the Encoder, and counts go to own_stats_ when no stats are given.
    // RGB16 components are 5 bits wide, all others 8.
    Encoder(const QuicTestImage& image, const QuicEncodeFaults& faults, QuicEncodeStats* stats)
        : img_(image),
          faults_(faults),
          stats_(stats ? stats : &own_stats_),
          codes_(image.type == QUIC_IMAGE_TYPE_RGB16 ? 5 : 8) {
        for (Model& m : models_) {
            m.correlate.assign(img_.width + 1, 0);
            // Buckets cover context ranges of size 1, 2, 4 and so on, and the last bucket takes
            // the rest once a further doubling would not fit. For 256 contexts that gives [0],
            // [1,2], [3,6], …, [63,126], [127,255], which is 8 buckets; for 32 contexts it gives
            // 5, ending with [15,31].
            unsigned contexts = 1u << codes_.bpc, start = 0, size = 1;
            while (start < contexts) {
                unsigned end = start + size - 1;
                if (end + 2 * size > contexts - 1) {
                    end = contexts - 1;
                }
                m.buckets.push_back(Bucket{{}, codes_.bpc - 1});
                m.bucket_of.resize(end + 1, unsigned(m.buckets.size() - 1));
                start = end + 1;
                size *= 2;
            }
        }
    }

    std::vector<uint8_t> encode() {
        for (uint32_t word : {0x43495551u, 0u, uint32_t(img_.type), img_.width, img_.height}) {
            put(word, 32);
        }
        const bool gray = img_.type == QUIC_IMAGE_TYPE_GRAY;
        const std::vector<unsigned> colour = gray ? std::vector<unsigned>{0} : std::vector<unsigned>{0, 1, 2};
        // Gray uses model 0's state. RGB and RGBA share rgb_state_ across channels 0..2, so their
        // waits and run codes advance once per pixel. Alpha is coded as a separate row after the
        // colour row, with model 3's state.
        State& colour_state = gray ? models_[0].state : rgb_state_;
        for (unsigned y = 0; y < img_.height; y++) {
            encode_row(colour, colour_state, y);
            if (img_.type == QUIC_IMAGE_TYPE_RGBA) {
                encode_row({3}, models_[3].state, y);
            }
        }
        // The decoder's look-ahead always holds 32 bits past what it used.
        put(0, 32);
        while (bits_ != 0) {
            put(0, 1);
        }
        return std::move(out_);
    }

private:
    // Bits go into word_ most significant first, and each full word is emitted least significant
    // byte first.
    void put(uint32_t value, unsigned n) {
        for (unsigned k = n; k-- > 0;) {
            word_ = word_ << 1 | ((value >> k) & 1);
            if (++bits_ == 32) {
                for (int b = 0; b < 4; b++) {
                    out_.push_back(uint8_t(word_ >> (8 * b)));
                }
                word_ = 0;
                bits_ = 0;
            }
        }
    }

    unsigned value(unsigned x, unsigned y, unsigned ch) const { return img_.at(x, y)[ch]; }
    bool same(const std::vector<unsigned>& chs, unsigned y, unsigned a, unsigned b) const {
        for (unsigned ch : chs) {
            if (value(a, y, ch) != value(b, y, ch)) {
                return false;
            }
        }
        return true;
    }
    // Increments the seed before indexing; since the seed starts at 0xff, the first draw uses
    // index 0.
    unsigned tabrand(State& s) { return kWaitTable[++s.seed & 0xff]; }

    void encode_row(const std::vector<unsigned>& chs, State& st, unsigned y) {
        for (unsigned ch : chs) {
            // Position 0's context is the previous row's first symbol, or 0 on the first row.
            models_[ch].correlate[0] = y == 0 ? 0 : models_[ch].correlate[1];
        }
        const unsigned width = img_.width;
        unsigned pos = 0;
        // Splits the row wherever wmileft runs out: each stretch is coded with the current mask,
        // then wmidx grows and the count restarts at 2048. From wmidx 6 on, the mask stays 63 and
        // wmileft is no longer counted down. With width 1000 the first two rows use mask 0 and
        // leave 48; the third row codes 48 pixels with mask 0 and 952 with mask 1, leaving 1096.
        while (st.wmidx < 6 && st.wmileft <= width - pos) {
            if (st.wmileft) {
                encode_segment(chs, st, y, pos, pos + st.wmileft, (1u << st.wmidx) - 1);
                pos += st.wmileft;
            }
            st.wmidx++;
            st.wm_trigger = kTrigger[st.wmidx];
            st.wmileft = 2048;
        }
        if (pos < width) {
            encode_segment(chs, st, y, pos, width, (1u << st.wmidx) - 1);
            if (st.wmidx < 6) {
                st.wmileft -= width - pos;
            }
        }
        stats_->max_wmidx = std::max(stats_->max_wmidx, st.wmidx);
    }

    void encode_segment(const std::vector<unsigned>& chs, State& st, unsigned y, unsigned i, unsigned end,
                        unsigned mask) {
        unsigned stop;
        // Pixel 0 cannot start a run, so it is coded alone and uses one step of the wait carried
        // in waitcnt. When that wait is spent, the models learn from this pixel and a new wait is
        // drawn.
        if (i == 0) {
            encode_pixel(chs, y, 0);
            if (st.waitcnt) {
                st.waitcnt--;
            } else {
                st.waitcnt = tabrand(st) & mask;
                update_models(chs, st, 0);
            }
            stop = ++i + st.waitcnt;
        } else {
            stop = i + st.waitcnt;
        }
        unsigned run_index = 0;
        // A run may start at `at` when the pixels above at - 1 and at are equal and the two pixels
        // before at in this row are equal; the test looks only at pixels already coded. run_index
        // stops a second run from starting at the position where an empty run was just coded.
        auto run_begins = [&](unsigned at) {
            return y > 0 && at > 2 && at != run_index && same(chs, y - 1, at - 1, at) &&
                   same(chs, y, at - 1, at - 2);
        };
        for (;;) {
            bool run = false;
            // Codes pixels up to stop, then updates the models from stop's pixel and draws the
            // next wait. This repeats until a run begins or the next update would fall at or past
            // the segment end.
            while (!run && stop < end) {
                for (; i <= stop && !(run = run_begins(i)); i++) {
                    encode_pixel(chs, y, i);
                }
                if (!run) {
                    update_models(chs, st, stop);
                    stop = i + (tabrand(st) & mask);
                }
            }
            for (; !run && i < end && !(run = run_begins(i)); i++) {
                encode_pixel(chs, y, i);
            }
            if (!run) {
                // The part of the wait not yet used carries over to the next segment or row.
                st.waitcnt = stop - end;
                return;
            }
            // The remaining wait is counted from the run start; the run's pixels are not coded and
            // do not use it up.
            st.waitcnt = stop - i;
            run_index = i;
            // n counts the following pixels that equal the pixel before i in every channel. It may
            // be 0, and the run is coded anyway.
            unsigned n = 0;
            while (i + n < end) {
                bool repeats = true;
                for (unsigned ch : chs) {
                    repeats = repeats && value(i + n, y, ch) == value(i - 1, y, ch);
                }
                if (!repeats) {
                    break;
                }
                n++;
            }
            // run_overshoot is added only to the length of the first run coded.
            encode_run(st, stats_->runs == 0 ? n + faults_.run_overshoot : n);
            stats_->runs++;
            stats_->empty_runs += n == 0;
            stats_->longest_run = std::max(stats_->longest_run, n);
            i += n;
            if (i == end) {
                stats_->runs_to_segment_end++;
                return;
            }
            stop = i + st.waitcnt;
        }
    }

    // Each full melcorder taken from n writes a 1 and, below state 31, raises the state and with
    // it the order. Then a 0 and the remainder in melclen bits are written, and the state drops by
    // one. From state 0, a run of 3 writes 1110 and leaves state 2, because kRunBits is 0 for
    // states 0 to 3.
    void encode_run(State& st, int64_t n) {
        while (n >= int64_t(st.melcorder)) {
            put(1, 1);
            n -= st.melcorder;
            if (st.melcstate < 31) {
                st.melclen = kRunBits[++st.melcstate];
                st.melcorder = 1u << st.melclen;
            }
        }
        put(0, 1);
        put(uint32_t(n), st.melclen);
        if (st.melcstate) {
            st.melclen = kRunBits[--st.melcstate];
            st.melcorder = 1u << st.melclen;
        }
    }

    void encode_pixel(const std::vector<unsigned>& chs, unsigned y, unsigned i) {
        const unsigned mask = (1u << codes_.bpc) - 1;
        for (unsigned ch : chs) {
            unsigned prediction;
            // The prediction is the left neighbour on the first row (0 for its first pixel), the
            // pixel above for a row's first pixel, and otherwise the floor of the mean of left and
            // above.
            if (y == 0) {
                prediction = i == 0 ? 0 : value(i - 1, 0, ch);
            } else {
                prediction = i == 0 ? value(0, y - 1, ch) : (value(i - 1, y, ch) + value(i, y - 1, ch)) >> 1;
            }
            const unsigned residual = (value(i, y, ch) - prediction) & mask;
            // Folds the residual, taken modulo 1 << bpc, into a symbol: residuals 0, 1, 2 become
            // 0, 2, 4 and residuals -1, -2 become 1, 3. With bpc 8, residual 255 gives 1 and
            // residual 128 gives 255.
            const unsigned symbol = residual <= mask / 2 ? 2 * residual : 2 * (mask - residual) + 1;
            Model& m = models_[ch];
            const unsigned l = m.buckets[m.bucket_of[m.correlate[i]]].bestcode;
            // At pixel bad_escape_at on the first row, the first channel writes an escape whose
            // value, mask + 1 - gr_count, is one past the largest symbol an escape can carry.
            if (y == 0 && int64_t(i) == faults_.bad_escape_at && ch == chs[0]) {
                put(0, codes_.prefix_limit[l]);
                put(mask + 1 - codes_.gr_count[l], codes_.suffix_len[l]);
            } else if (symbol < codes_.gr_count[l]) {
                put(0, symbol >> l);
                put(1, 1);
                put(symbol, l);
            } else {
                put(0, codes_.prefix_limit[l]);
                put(symbol - codes_.gr_count[l], codes_.suffix_len[l]);
                stats_->escapes++;
            }
            m.correlate[i + 1] = uint8_t(symbol);
        }
    }

    void update_models(const std::vector<unsigned>& chs, const State& st, unsigned pos) {
        for (unsigned ch : chs) {
            Model& m = models_[ch];
            Bucket& b = m.buckets[m.bucket_of[m.correlate[pos]]];
            const unsigned symbol = m.correlate[pos + 1];
            unsigned best = codes_.bpc - 1;
            // Adds the length each parameter would have given this symbol. Because the scan runs
            // downward with a strict comparison, ties go to the larger parameter.
            for (int l = int(codes_.bpc) - 1; l >= 0; l--) {
                b.counters[l] += codes_.length(symbol, unsigned(l));
                if (b.counters[l] < b.counters[best]) {
                    best = unsigned(l);
                }
            }
            b.bestcode = best;
            // Halving every counter once the best total passes wm_trigger keeps the totals bounded
            // and gives recent symbols more weight.
            if (b.counters[best] > st.wm_trigger) {
                for (unsigned l = 0; l < codes_.bpc; l++) {
                    b.counters[l] >>= 1;
                }
            }
        }
    }

    const QuicTestImage& img_;
    QuicEncodeFaults faults_;
    QuicEncodeStats own_stats_;
    QuicEncodeStats* stats_;
    Codes codes_;
    Model models_[4];
    State rgb_state_;
    std::vector<uint8_t> out_;
    uint32_t word_ = 0;
    unsigned bits_ = 0;
};

}  // namespace

std::vector<uint8_t> quic_test_encode(const QuicTestImage& image, const QuicEncodeFaults& faults,
                                      QuicEncodeStats* stats) {
    // A new Encoder per call means each image starts with fresh models and state.
    return Encoder(image, faults, stats).encode();
}

// Flat areas (runs), gradients and noise side by side; 5-bit values for RGB16.
QuicTestImage mixed_image(QuicImageType type, unsigned width, unsigned height, unsigned seed) {
    QuicTestImage img(type, width, height);
    std::mt19937 rng(seed);
    const unsigned mask = type == QUIC_IMAGE_TYPE_RGB16 ? 31 : 255;
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            auto& p = img.at(x, y);
            // Bands 37 pixels wide, shifted by one band every 3 rows, cycle through flat colour
            // (two of the four, which produce runs), a gradient and random values; for RGB16, mask
            // limits the colour values to 5 bits.
            switch ((x / 37 + y / 3) % 4) {
                case 0:
                case 1:
                    p = {uint8_t(200 & mask), uint8_t(30 & mask), uint8_t(90 & mask), 255};
                    break;
                case 2:
                    p = {uint8_t((x + y) & mask), uint8_t((x * 2) & mask), uint8_t((255 - y) & mask),
                         uint8_t(x & 0xff)};
                    break;
                default:
                    for (auto& v : p) {
                        v = uint8_t(rng() & mask);
                    }
                    break;
            }
        }
    }
    return img;
}
