// A plain reference of the accelerator's image flips and rotations, for the
// tests of both HAL paths: an image of H rows of W pixels of C one-byte
// channels, element (y, x, c) at (y W + x) C + c.
//
// A node reads the image's rows in order or bottom-up, mirrors every row
// left to right (a flip) or transposes the image (a rotation: rows become
// columns), and writes the result's rows in order or bottom-up. The layer
// forms are made of these: a flip of mode 1 mirrors, mode 2 writes bottom-up,
// mode 3 both, mode 0 copies; a rotation of mode 0 transposes, mode 1 reads
// bottom-up and transposes (a quarter turn clockwise), mode 2 is a flip of
// mode 3 (half a turn), mode 3 transposes and writes bottom-up (a quarter
// turn counter-clockwise).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vision_ref {

struct Op {
    bool transpose = false;      // a rotation's transpose; else a flip
    bool mirror = false;         // a flip's left-right mirror
    bool rows_read_reversed = false;
    bool rows_written_reversed = false;
};

inline Op flip_layer(uint32_t mode) { return {false, (mode & 1u) != 0, false, (mode & 2u) != 0}; }
inline Op rotation_layer(uint32_t mode) {
    if (mode == 2) return flip_layer(3);
    return {true, false, mode == 1, mode == 3};
}

// The result of `op` on `in`: W x H pixels, or H x W (columns x rows) after a
// transpose.
inline std::vector<uint8_t> apply(const Op &op, uint32_t C, uint32_t W, uint32_t H, const std::vector<uint8_t> &in) {
    const uint32_t Wo = op.transpose ? H : W, Ho = op.transpose ? W : H;
    std::vector<uint8_t> out((size_t)C * W * H);
    for (uint32_t r = 0; r < Ho; r++) {
        const uint32_t written = op.rows_written_reversed ? Ho - 1 - r : r;  // where result row r lands
        for (uint32_t col = 0; col < Wo; col++) {
            // Result (r, col) of the image as read.
            uint32_t y = op.transpose ? col : r, x = op.transpose ? r : col;
            if (op.mirror) x = W - 1 - x;
            if (op.rows_read_reversed) y = H - 1 - y;
            std::memcpy(&out[((size_t)written * Wo + col) * C], &in[((size_t)y * W + x) * C], C);
        }
    }
    return out;
}

// Samples of `bits` (below 8) packed in rows of `n` samples, each row its own
// little-endian bit stream (sample i at bits i x bits .. , least significant
// bit first) of ceil(n bits / 8) bytes, the spare high bits 0.
inline std::vector<uint8_t> unpack_rows(const std::vector<uint8_t> &packed, uint32_t bits, uint32_t n, uint32_t rows) {
    const size_t row = ((size_t)n * bits + 7) / 8;
    std::vector<uint8_t> out((size_t)n * rows);
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v = 0;
            for (uint32_t b = 0; b < bits; b++) {
                const size_t k = (size_t)i * bits + b;
                v |= ((packed[r * row + k / 8] >> (k % 8)) & 1u) << b;
            }
            out[(size_t)r * n + i] = (uint8_t)v;
        }
    return out;
}
inline std::vector<uint8_t> pack_rows(const std::vector<uint8_t> &samples, uint32_t bits, uint32_t n, uint32_t rows) {
    const size_t row = ((size_t)n * bits + 7) / 8;
    std::vector<uint8_t> out(row * rows, 0);
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t b = 0; b < bits; b++) {
                const size_t k = (size_t)i * bits + b;
                out[r * row + k / 8] |= (uint8_t)(((samples[(size_t)r * n + i] >> b) & 1u) << (k % 8));
            }
    return out;
}

// `apply` on rows of packed samples of `bits` (8: bytes as they are).
inline std::vector<uint8_t> apply_packed(const Op &op, uint32_t bits, uint32_t C, uint32_t W, uint32_t H,
                                         const std::vector<uint8_t> &in) {
    if (bits == 8) return apply(op, C, W, H, in);
    const uint32_t Wo = op.transpose ? H : W, Ho = op.transpose ? W : H;
    return pack_rows(apply(op, C, W, H, unpack_rows(in, bits, W * C, H)), bits, Wo * C, Ho);
}

}  // namespace vision_ref
