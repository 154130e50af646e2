// Smallest value, largest value and sum of an array, for the statistics lines
// the encoder utilities and the programs print.
#pragma once

#include <cstddef>

template <typename T>
struct array_stats_t {
    T lo;
    T hi;
    double sum;  // in index order
};

// count must be at least 1.
template <typename T>
inline array_stats_t<T> array_stats(const T *values, size_t count)
{
    array_stats_t<T> s{values[0], values[0], 0.0};
    for (size_t i = 0; i < count; ++i) {
        s.lo = values[i] < s.lo ? values[i] : s.lo;
        s.hi = values[i] > s.hi ? values[i] : s.hi;
        s.sum += values[i];
    }
    return s;
}
