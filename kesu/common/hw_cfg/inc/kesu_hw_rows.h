// The bytes a node's operand of `rows` rows occupies in memory. The HAL's
// reach checks and the core's per-node footprints both use these rules, so
// that a buffer the HAL accepts holds every byte the core moves.
#pragma once

#include <cstdint>

// Weight rows: a row of `row` bytes shorter than the row stride starts every
// `stride` bytes (the last row ends `row` bytes after its start); a row as
// long as the stride or longer (or a stride of 0) is counted back to back,
// rows x row bytes, which covers every row the weight reader moves.
inline uint64_t kesu_hw_rows_span(uint64_t rows, uint64_t row, uint64_t stride) {
    if (rows == 0 || row == 0) return 0;
    return row < stride ? row + stride * (rows - 1) : row * rows;
}

// The bytes from one weight row to the next, from the row-stride field (in
// 16-byte units): weights read as interleaved groups of 16 rows of 4 bits or
// less place a row every 8 bytes a unit (a group of 16 rows takes eight
// fields' worth of bytes); weights read row by row (not interleaved, or an
// element-wise node's second operand, which is never de-interleaved) place a
// row every 16 bytes a unit, as the HAL's weight row stride does.
inline uint64_t kesu_hw_wgt_row_stride(uint64_t field, bool interleaved, uint64_t bits) {
    return field * ((interleaved && bits <= 4) ? 8 : 16);
}

// Activation rows (a matrix or element-wise node's input and output): the
// readers and writers take row r at r x `stride` whatever the row length, so
// rows longer than the stride overlap (a window over past rows) and the last
// row ends (rows - 1) x stride + row bytes from the start; a stride of 0
// means rows back to back.
inline uint64_t kesu_hw_act_rows_span(uint64_t rows, uint64_t row, uint64_t stride) {
    if (rows == 0 || row == 0) return 0;
    if (stride == 0) stride = row;
    return (rows - 1) * stride + row;
}

// The most bytes a compressed stream of `s` plain bytes can take: 33 bytes
// for every 32, a partial block 5 bytes more than its plain bytes (at most
// 33); the rounded form pads to 16 bytes.
inline uint64_t kesu_hw_bfmc_bound_unrounded(uint64_t s) {
    const uint64_t q = s / 32, r = s % 32;
    return 33 * q + (r == 0 ? 0 : (r + 5 < 33 ? r + 5 : 33));
}
inline uint64_t kesu_hw_bfmc_bound(uint64_t s) { return (kesu_hw_bfmc_bound_unrounded(s) + 15) / 16 * 16; }

// A matrix or dot-product input of `rows` rows read compressed, whose plain
// rows span `plain` bytes: one stream for the whole tensor (packed rows)
// takes at most the stream bound; one stream per row may fill the last row's
// whole stride (`row` is the plain row in whole bytes, rounded down). Rows
// back to back (stride 0) or longer than their stride still take their plain
// bytes.
inline uint64_t kesu_hw_matrix_compressed_in_span(uint64_t plain, uint64_t rows, uint64_t stride, uint64_t row,
                                                  bool packed) {
    if (packed) return kesu_hw_bfmc_bound(plain);
    if (rows > 1 && stride > row) return plain + stride - row;
    return plain;
}

// An element-wise input or output of `rows` rows moved compressed, plain rows
// spanning `plain` bytes: as for a matrix input, and a single row without a
// stride takes the stream bound, a single row shorter than its stride the
// whole stride.
inline uint64_t kesu_hw_elemwise_compressed_span(uint64_t plain, uint64_t rows, uint64_t stride, uint64_t row,
                                                 bool packed) {
    if (packed) return kesu_hw_bfmc_bound(plain);
    if (rows > 1) return stride > row ? plain + stride - row : plain;
    if (stride == 0) return kesu_hw_bfmc_bound(plain);
    if (plain == row && stride > plain) return stride;
    return plain;
}

// A convolution-family input fetched plain, in bytes from the node's input
// address: `rows` rows `stride` apart (0: back to back), the last one `last`
// bytes long (a channel-sliced row ends with its last slice), after `front`
// bytes of front skip. The fetch runs to the last row's end, but no further
// than the rows' whole strides past the front skip: rows whose slices lie
// further apart than the rows are fetched only to those whole strides. An
// input of channels narrower than a byte slice is fetched whole strides, the
// last row's included; a single row of slices `slices_span` bytes (its
// slices x the slice stride) wider than its stride is fetched that far.
inline uint64_t kesu_hw_conv_in_fetch(uint64_t rows, uint64_t stride, uint64_t last, uint64_t front, bool sub_slice,
                                      uint64_t slices_span) {
    if (last == 0) last = 1;
    if (stride == 0) stride = last;
    const uint64_t whole = rows * stride;
    if (sub_slice) return whole;
    const uint64_t partial = last + front + (rows - 1) * stride;
    uint64_t size = partial <= front + whole ? partial : whole;
    if (rows == 1 && slices_span > stride) size = slices_span;
    return size;
}

// A convolution-family input read compressed, whose plain rows take `plain`
// bytes with a front skip of `front` bytes: read as one stream (packed rows of
// a single channel slice) it takes at most the stream bound, rounded up to
// 16 (the front skip kept uncompressed when the input fills whole slices);
// otherwise every row or slice stream starts where its plain bytes would, and
// the plain size holds them.
inline uint64_t kesu_hw_conv_compressed_in_span(uint64_t plain, uint64_t front, bool one_stream, bool few_channels) {
    if (!one_stream) return plain;
    const uint64_t b = few_channels ? kesu_hw_bfmc_bound_unrounded(plain)
                                    : kesu_hw_bfmc_bound_unrounded(plain > front ? plain - front : 0) + front;
    return (b + 15) / 16 * 16;
}

// A convolution-family output written compressed, `s` bytes after the floor
// of whole rows (see the footprint) with `E` front-skip bytes: packed rows of
// one slice (or of padded interleaved channels) reserve a stage-1 byte per 32
// bytes (and a partial block's masks); packed rows written as one stream
// (channel-first, or one slice) take at most the stream bound.
inline uint64_t kesu_hw_conv_compressed_out_span(uint64_t s, uint64_t E, bool several_slices, bool packed,
                                                 bool whole_stream) {
    if (!several_slices && packed) {
        const uint64_t t = s - E + 15;
        s = (t & ~uint64_t(31)) + t / 32 + E + ((t & 16) ? 21 : 0);
    }
    if (packed && whole_stream) s = kesu_hw_bfmc_bound(s - E) + E;
    return s;
}

// A convolution-family output written compressed as one stream per row (rows
// of packed slices: `unit` is the row's slices x slice stride, `last_unit` 0)
// or per slice of a row (`unit` the slice's bytes, the row's last slice
// `last_unit` bytes into it). Every stream starts where its plain bytes would
// and may take the stream bound of its unit, so the output holds at least the
// last row's last stream at its worst: up to that end from the output's start
// (`front` bytes of front skip, rows `stride` apart).
inline uint64_t kesu_hw_conv_out_streams_end(uint64_t front, uint64_t rows, uint64_t stride, uint64_t last_unit,
                                             uint64_t unit) {
    if (rows == 0 || unit == 0) return 0;
    return front + (rows - 1) * stride + last_unit + kesu_hw_bfmc_bound_unrounded(unit);
}

// The room compressed rows need, from the first row's place: `rows` rows of
// `row` plain bytes, `stride` apart (0: back to back). Written as one stream
// (packed rows) the whole tensor takes at most the stream bound of its plain
// bytes; written as one stream per row, each stream starts at its row's place
// and, with the zeros that pad it towards the next 32-byte boundary, takes at
// most the stream bound of its row (the padding never runs past that bound),
// so the last row's stream ends that far past the last row's place. Never
// less than the plain rows themselves.
inline uint64_t kesu_hw_bfmc_rows_room(uint64_t rows, uint64_t row, uint64_t stride, bool packed) {
    if (rows == 0 || row == 0) return 0;
    const uint64_t plain = kesu_hw_act_rows_span(rows, row, stride);
    const uint64_t worst = packed ? kesu_hw_bfmc_bound_unrounded(rows * row)
                                  : (rows - 1) * (stride != 0 ? stride : row) + kesu_hw_bfmc_bound_unrounded(row);
    return worst > plain ? worst : plain;
}

// Whether every row's stream fits the room its row has whatever the data:
// one stream per row gets the bytes up to the next row's place (the row
// stride), and a single row without a stride the stream bound itself; rows
// back to back leave a row no more than its plain bytes, which its stream can
// exceed. One stream for the whole tensor always fits its bound.
inline bool kesu_hw_bfmc_rows_fit(uint64_t rows, uint64_t row, uint64_t stride, bool packed) {
    if (packed || rows == 0 || row == 0) return true;
    if (stride == 0) return rows == 1;
    return kesu_hw_bfmc_bound_unrounded(row) <= stride;
}
