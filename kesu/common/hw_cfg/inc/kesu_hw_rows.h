// The bytes a node's operand of `rows` rows occupies in memory, as the core's
// operand readers and writers move it: a row of `row` bytes shorter than the
// row stride starts every `stride` bytes (the last row ends `row` bytes after
// its start); a row as long as the stride or longer (or a stride of 0) is
// moved back to back, rows x row bytes. The HAL's reach checks and the core's
// per-node footprints both use this one rule.
#pragma once

#include <cstdint>

inline uint64_t kesu_hw_rows_span(uint64_t rows, uint64_t row, uint64_t stride) {
    if (rows == 0 || row == 0) return 0;
    return row < stride ? row + stride * (rows - 1) : row * rows;
}
