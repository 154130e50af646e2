// Row placement in a circular buffer of rows, shared by the convolution reads
// and write-backs.
#pragma once

#include "kesu_sim_types.h"

// Buffer row of the i-th of Y rows in a circular buffer of `rows` rows whose
// first row is `start`: upward, or with `reverse` downward from Y - 1 (start
// 0) or start + Y - 1 (taken modulo the buffer rows when start + Y exceeds
// them), wrapping from 0 to the last buffer row.
inline u64 kesu_circular_row(u64 start, bool reverse, u64 i, u64 rows, u64 Y)
{
    if (!reverse) return (start + i) % rows;
    u64 first = start == 0 ? Y - 1 : start + Y - 1;
    if (start + Y > rows) first %= rows;
    return (first + rows - i % rows) % rows;
}
