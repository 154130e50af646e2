// Test-side stream writers: the DBNC encoder (tests/support) and a BFMC v3
// super-frame builder that spells out streams mode by
// mode, including forms the block encoder never produces.
#pragma once

#include <cstdint>
#include <vector>

#include "../../../support/stream_encoders.h"
#include "bfmc_v3_decompression.h"
#include "kesu_sim_types.h"

namespace codec_test {

// The DBNC writer lives with the other test-side stream writers.
using streamenc::DbncParams;
using streamenc::dbnc_encode;
using streamenc::dbnc_put_block_header;
using streamenc::dbnc_stream_header;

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
