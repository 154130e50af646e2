// Test-side writers and readers of the two compressed stream formats, written
// from the formats' descriptions and apart from the simulator's codec, so that
// the codec's results can be checked against them: a BFMC v3 encoder (mode
// choice, masks, the optional bit-plane transposition of 64-byte groups), a
// BFMC v3 whole-stream reader, and a DBNC encoder (nothing in the system
// writes DBNC streams). Header-only; no dependency on the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamenc {

// ---- BFMC v3 ----------------------------------------------------------------

// Bit-plane transposition of one 64-byte group: transposed byte 8b + j holds
// bit b of data bytes 8j .. 8j + 7, byte 8j + t giving bit t. Signed data has
// the seven low bits of every negative byte inverted first.
inline void bfmc_transpose_group(const uint8_t in[64], uint8_t out[64], bool sign)
{
    uint8_t d[64];
    for (int i = 0; i < 64; i++) d[i] = (sign && (in[i] & 0x80)) ? static_cast<uint8_t>(in[i] ^ 0x7F) : in[i];
    for (int b = 0; b < 8; b++)
        for (int j = 0; j < 8; j++) {
            uint8_t v = 0;
            for (int t = 0; t < 8; t++) v = static_cast<uint8_t>(v | ((d[8 * j + t] >> b) & 1) << t);
            out[8 * b + j] = v;
        }
}

// The inverse of bfmc_transpose_group.
inline void bfmc_detranspose_group(const uint8_t in[64], uint8_t out[64], bool sign)
{
    for (int j = 0; j < 8; j++)
        for (int t = 0; t < 8; t++) {
            uint8_t v = 0;
            for (int b = 0; b < 8; b++) v = static_cast<uint8_t>(v | ((in[8 * b + j] >> t) & 1) << b);
            out[8 * j + t] = (sign && (v & 0x80)) ? static_cast<uint8_t>(v ^ 0x7F) : v;
        }
}

// One 32-byte super-frame: stage-1 byte, a mask per masked sub-frame, then the
// payloads. A sub-frame of eight zeros is mode 0; one with more than one zero
// or more than one byte equal to V is masked (against V when V bytes
// outnumber zeros, else against zero); any other is raw.
inline void bfmc_put_super_frame(const uint8_t *in, uint8_t V, std::vector<uint8_t> &s)
{
    uint8_t modes[4];
    for (int k = 0; k < 4; k++) {
        int z = 0, m = 0;
        for (int i = 0; i < 8; i++) z += in[8 * k + i] == 0, m += in[8 * k + i] == V;
        modes[k] = z == 8 ? 0 : (z > 1 || m > 1) ? (z < m ? 2 : 1) : 3;
    }
    s.push_back(static_cast<uint8_t>(modes[0] | modes[1] << 2 | modes[2] << 4 | modes[3] << 6));
    for (int k = 0; k < 4; k++) {
        if (modes[k] != 1 && modes[k] != 2) continue;
        const uint8_t cmp = modes[k] == 1 ? 0 : V;
        uint8_t mask = 0;
        for (int i = 0; i < 8; i++)
            if (in[8 * k + i] != cmp) mask = static_cast<uint8_t>(mask | 1u << i);
        s.push_back(mask);
    }
    for (int k = 0; k < 4; k++) {
        const uint8_t cmp = modes[k] == 1 ? 0 : V;
        for (int i = 0; i < 8; i++) {
            const uint8_t b = in[8 * k + i];
            if (modes[k] == 3 || ((modes[k] == 1 || modes[k] == 2) && b != cmp)) s.push_back(b);
        }
    }
}

// Encodes `n` plain bytes, the last super-frame (or 64-byte group when
// transposing) padded with zeros.
inline std::vector<uint8_t> bfmc_encode(const uint8_t *plain, size_t n, bool transpose = false, bool sign = false,
                                        uint8_t V = 0)
{
    const size_t unit = transpose ? 64 : 32;
    std::vector<uint8_t> padded(plain, plain + n);
    padded.resize((n + unit - 1) / unit * unit, 0);
    std::vector<uint8_t> s;
    for (size_t at = 0; at < padded.size(); at += unit) {
        if (transpose) {
            uint8_t t[64];
            bfmc_transpose_group(&padded[at], t, sign);
            bfmc_put_super_frame(t, V, s);
            bfmc_put_super_frame(t + 32, V, s);
        } else {
            bfmc_put_super_frame(&padded[at], V, s);
        }
    }
    return s;
}

inline std::vector<uint8_t> bfmc_encode(const std::vector<uint8_t> &plain, bool transpose = false, bool sign = false,
                                        uint8_t V = 0)
{
    return bfmc_encode(plain.data(), plain.size(), transpose, sign, V);
}

// Reads a whole stream of `len` bytes: every super-frame complete (a stream
// that stops inside one, or a transposed stream of an odd number of them,
// yields false). `out` receives the plain bytes.
inline bool bfmc_decode_all(const uint8_t *s, size_t len, std::vector<uint8_t> &out, bool transpose = false,
                            bool sign = false, uint8_t V = 0)
{
    out.clear();
    size_t at = 0;
    while (at < len) {
        const uint8_t st = s[at++];
        uint8_t modes[4], masks[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; k++) modes[k] = (st >> (2 * k)) & 3;
        for (int k = 0; k < 4; k++)
            if (modes[k] == 1 || modes[k] == 2) {
                if (at >= len) return false;
                masks[k] = s[at++];
            }
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 8; i++) {
                const bool kept = modes[k] == 3 || ((modes[k] == 1 || modes[k] == 2) && ((masks[k] >> i) & 1));
                if (kept) {
                    if (at >= len) return false;
                    out.push_back(s[at++]);
                } else {
                    out.push_back(modes[k] == 2 ? V : 0);
                }
            }
    }
    if (!transpose) return true;
    if (out.size() % 64 != 0) return false;
    for (size_t g = 0; g < out.size(); g += 64) {
        uint8_t t[64];
        bfmc_detranspose_group(&out[g], t, sign);
        for (int i = 0; i < 64; i++) out[g + i] = t[i];
    }
    return true;
}

// ---- DBNC -------------------------------------------------------------------

struct DbncParams {
    unsigned bytes = 1;         // sample width: 1 or 2 bytes
    unsigned header_bytes = 1;  // block header: 1 or 2 bytes
    bool sign = false;          // fields are two's complement
    int16_t offsets[2] = {0, 0};
    unsigned len_code = 0;      // every block holds (16 / bytes) * (len_code + 1) samples
};

// Block header of one block.
inline void dbnc_put_block_header(std::vector<uint8_t> &s, const DbncParams &p, unsigned idx, unsigned norm)
{
    if (p.header_bytes == 1) {
        if (p.bytes == 1) s.push_back(static_cast<uint8_t>(idx << 7 | norm << 4 | p.len_code));
        else s.push_back(static_cast<uint8_t>(idx << 7 | norm << 3 | p.len_code));
    } else {
        s.push_back(static_cast<uint8_t>(idx << 6 | norm << 2));
        s.push_back(static_cast<uint8_t>(p.len_code));
    }
}

// The 9-byte stream header.
inline std::vector<uint8_t> dbnc_stream_header(const DbncParams &p, uint32_t uncompressed)
{
    std::vector<uint8_t> s;
    for (int i = 0; i < 4; i++) s.push_back(static_cast<uint8_t>(uncompressed >> (8 * i)));
    s.push_back(static_cast<uint8_t>((p.bytes == 1 ? 3 : 4) | (p.header_bytes - 1) << 3 | (p.sign ? 1 : 0) << 5));
    for (int16_t o : p.offsets) {
        s.push_back(static_cast<uint8_t>(o));
        s.push_back(static_cast<uint8_t>(static_cast<uint16_t>(o) >> 8));
    }
    return s;
}

// Encodes samples (low W bits of each value); the last block is filled with
// its offset. Each block takes the offset that needs the narrower fields, and
// the narrowest field width that holds every sample of the block.
inline std::vector<uint8_t> dbnc_encode(const std::vector<uint32_t> &samples, const DbncParams &p)
{
    const unsigned W = 8 * p.bytes;
    const uint32_t wmask = (1u << W) - 1;
    const size_t block = (16 / p.bytes) * (p.len_code + 1);
    std::vector<uint8_t> s = dbnc_stream_header(p, static_cast<uint32_t>(samples.size() * p.bytes));
    for (size_t at = 0; at < samples.size(); at += block) {
        unsigned best_idx = 0, best_E = W + 1;
        for (unsigned idx = 0; idx < 2; idx++) {
            unsigned E = 0;  // 0: every sample equals the offset
            for (size_t i = 0; i < block; i++) {
                const uint32_t v = at + i < samples.size() ? samples[at + i] & wmask : uint32_t(p.offsets[idx]) & wmask;
                const uint32_t d = (v - uint32_t(p.offsets[idx])) & wmask;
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
        uint64_t acc = 0;
        unsigned held = 0;
        for (size_t i = 0; i < block; i++) {
            const uint32_t v =
                at + i < samples.size() ? samples[at + i] & wmask : uint32_t(p.offsets[best_idx]) & wmask;
            const uint32_t d = (v - uint32_t(p.offsets[best_idx])) & ((1u << best_E) - 1);
            acc |= uint64_t(d) << held;
            held += best_E;
            while (held >= 8) s.push_back(static_cast<uint8_t>(acc)), acc >>= 8, held -= 8;
        }
    }
    return s;
}

// Plain bytes as DBNC samples of 1 byte each (one weight per byte).
inline std::vector<uint8_t> dbnc_encode_bytes(const std::vector<uint8_t> &plain, const DbncParams &p)
{
    return dbnc_encode(std::vector<uint32_t>(plain.begin(), plain.end()), p);
}

}  // namespace streamenc
