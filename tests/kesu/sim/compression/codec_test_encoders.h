// Test-side stream writers: a DBNC encoder (nothing in the system writes DBNC
// streams) and a BFMC v3 super-frame builder that spells out streams mode by
// mode, including forms the block encoder never produces.
#pragma once

#include <cstdint>
#include <vector>

#include "bfmc_v3_decompression.h"
#include "kesu_sim_types.h"

namespace codec_test {

struct DbncParams {
    unsigned bytes = 1;        // sample width: 1 or 2 bytes
    unsigned header_bytes = 1; // block header: 1 or 2 bytes
    bool sign = false;         // fields are two's complement
    s16 offsets[2] = {0, 0};
    unsigned len_code = 0;     // every block holds (16 / bytes) * (len_code + 1) samples
};

// Block header of one block.
inline void dbnc_put_block_header(std::vector<u8> &s, const DbncParams &p, unsigned idx, unsigned norm)
{
    if (p.header_bytes == 1) {
        if (p.bytes == 1) s.push_back(static_cast<u8>(idx << 7 | norm << 4 | p.len_code));
        else s.push_back(static_cast<u8>(idx << 7 | norm << 3 | p.len_code));
    } else {
        s.push_back(static_cast<u8>(idx << 6 | norm << 2));
        s.push_back(static_cast<u8>(p.len_code));
    }
}

// The 9-byte stream header.
inline std::vector<u8> dbnc_stream_header(const DbncParams &p, u32 uncompressed)
{
    std::vector<u8> s;
    for (int i = 0; i < 4; i++) s.push_back(static_cast<u8>(uncompressed >> (8 * i)));
    s.push_back(static_cast<u8>((p.bytes == 1 ? 3 : 4) | (p.header_bytes - 1) << 3 | (p.sign ? 1 : 0) << 5));
    for (s16 o : p.offsets) {
        s.push_back(static_cast<u8>(o));
        s.push_back(static_cast<u8>(static_cast<u16>(o) >> 8));
    }
    return s;
}

// Encodes samples (low W bits of each value); the last block is filled with
// its offset. Each block takes the offset that needs the narrower fields, and
// the narrowest field width that holds every sample of the block.
inline std::vector<u8> dbnc_encode(const std::vector<u32> &samples, const DbncParams &p)
{
    const unsigned W = 8 * p.bytes;
    const u32 wmask = (1u << W) - 1;
    const size_t block = (16 / p.bytes) * (p.len_code + 1);
    std::vector<u8> s = dbnc_stream_header(p, static_cast<u32>(samples.size() * p.bytes));
    for (size_t at = 0; at < samples.size(); at += block) {
        unsigned best_idx = 0, best_E = W + 1;
        for (unsigned idx = 0; idx < 2; idx++) {
            unsigned E = 0;  // 0: every sample equals the offset
            for (size_t i = 0; i < block; i++) {
                const u32 v = at + i < samples.size() ? samples[at + i] & wmask : u32(p.offsets[idx]) & wmask;
                const u32 d = (v - u32(p.offsets[idx])) & wmask;
                unsigned need = 0;
                if (d != 0) {
                    need = 2;
                    while (need < W) {
                        const bool fits = p.sign ? ((d < (1u << (need - 1))) || (d >= ((1u << W) - (1u << (need - 1)))))
                                                 : d < (1u << need);
                        if (fits) break;
                        need++;
                    }
                }
                E = need > E ? need : E;
            }
            if (E < best_E) best_E = E, best_idx = idx;
        }
        if (best_E == 0) {
            dbnc_put_block_header(s, p, best_idx, W - 1);
            continue;
        }
        dbnc_put_block_header(s, p, best_idx, W - best_E);
        u64 acc = 0;
        unsigned held = 0;
        for (size_t i = 0; i < block; i++) {
            const u32 v = at + i < samples.size() ? samples[at + i] & wmask : u32(p.offsets[best_idx]) & wmask;
            const u32 d = (v - u32(p.offsets[best_idx])) & ((1u << best_E) - 1);
            acc |= u64(d) << held;
            held += best_E;
            while (held >= 8) s.push_back(static_cast<u8>(acc)), acc >>= 8, held -= 8;
        }
    }
    return s;
}

// One BFMC v3 super-frame spelled out: the mode of each sub-frame, the mask of
// each masked one and the payload bytes in order.
struct SuperFrame {
    u8 modes[4];
    std::vector<u8> masks;
    std::vector<u8> payload;
};

inline std::vector<u8> bfmc_build(const std::vector<SuperFrame> &frames)
{
    std::vector<u8> s;
    for (const auto &f : frames) {
        s.push_back(static_cast<u8>(f.modes[0] | f.modes[1] << 2 | f.modes[2] << 4 | f.modes[3] << 6));
        s.insert(s.end(), f.masks.begin(), f.masks.end());
        s.insert(s.end(), f.payload.begin(), f.payload.end());
    }
    return s;
}

// The first `want` plain bytes of a BFMC v3 stream of `len` bytes (8-bit, not
// transposed, V = 0), fed 12 bytes at a time.
inline std::vector<u8> bfmc_decode(const u8 *s, size_t len, size_t want)
{
    BFMC_v3_Decompression dec;
    BFMC_v3_context ctx;
    dec.init_BFMC_v3_decompressor(&ctx, 0, 8, 0, 0, 0);
    std::vector<u8> out(len * 64 + 64);
    size_t n = 0;
    for (size_t at = 0; at < len && n < want; at += 12) {
        const int r = dec.BFMC_v3_decompress_payload_with_transpose(
            s + at, static_cast<int>(len - at < 12 ? len - at : 12), out.data() + n, &ctx);
        if (r < 0) break;
        n += static_cast<size_t>(r);
    }
    out.resize(want);
    return out;
}

}  // namespace codec_test
