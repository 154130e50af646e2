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
