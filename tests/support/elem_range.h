// The value range of each element type of the dense-model library.
#pragma once

#include <climits>
#include <cstdint>

#include "dense_model.h"

namespace elem_range {

struct Range {
    int64_t lo, hi;
};

inline Range range_of(uint32_t type)
{
    switch (type) {
    case vadmodel::kElemS8: return {-128, 127};
    case vadmodel::kElemU8: return {0, 255};
    case vadmodel::kElemS16: return {-32768, 32767};
    case vadmodel::kElemU16: return {0, 65535};
    default: return {INT32_MIN, INT32_MAX};
    }
}

}  // namespace elem_range
