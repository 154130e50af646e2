// Shared pieces of the matrix-product tests: typed element access, seeded
// fills and an int64 reference product.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opbench.h"

namespace gemmtest {

// Gives the tests one int64 view of s8, s16 and s32 tensor data, so a single test body covers
// several element types. The element type is looked up in the tensor's offline descriptor on each
// access, and a type other than s8 or s16 is handled as 32-bit. Indices count elements from the
// data pointer and no stride is applied, so a caller must turn a layout into a linear index first.
// The shift and saturation helpers build the expected values that the tests compare with.
inline int64_t read_elem(const oru_tensor *t, int64_t index)
{
    const uint8_t *p = t->data;
    switch (oru_tensor_offline_get_data_type(t->offline_tensor)) {
    case ORU_DATA_TYPE_S8:
        return reinterpret_cast<const int8_t *>(p)[index];
    case ORU_DATA_TYPE_S16:
        return reinterpret_cast<const int16_t *>(p)[index];
    default:
        return reinterpret_cast<const int32_t *>(p)[index];
    }
}

// Narrows by a plain cast without saturating, so the value must already fit the element type; fill
// keeps to this by clamping its limit.
inline void write_elem(oru_tensor *t, int64_t index, int64_t v)
{
    uint8_t *p = t->data;
    switch (oru_tensor_offline_get_data_type(t->offline_tensor)) {
    case ORU_DATA_TYPE_S8:
        reinterpret_cast<int8_t *>(p)[index] = static_cast<int8_t>(v);
        break;
    case ORU_DATA_TYPE_S16:
        reinterpret_cast<int16_t *>(p)[index] = static_cast<int16_t>(v);
        break;
    default:
        reinterpret_cast<int32_t *>(p)[index] = static_cast<int32_t>(v);
        break;
    }
}

inline int64_t type_max(uint32_t type)
{
    switch (type) {
    case ORU_DATA_TYPE_S8:
        return 127;
    case ORU_DATA_TYPE_S16:
        return 32767;
    default:
        return 2147483647;
    }
}

// Fills every element with a uniform value in [-limit - 1, limit] (clamped to
// the type's range).
inline void fill(oru_tensor *t, std::mt19937 &rng, int64_t limit)
{
    // The clamp lets a caller pass INT64_MAX for the whole type: for s8, hi becomes 127 and the
    // range is [-128, 127].
    const int64_t hi = std::min(limit, type_max(oru_tensor_offline_get_data_type(t->offline_tensor)));
    std::uniform_int_distribution<int64_t> dist(-hi - 1, hi);
    const uint32_t n = oru_tensor_offline_get_elements(t->offline_tensor);
    for (uint32_t i = 0; i < n; ++i) {
        write_elem(t, i, dist(rng));
    }
}

inline int32_t sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Rounding shift of the product sums: right with rounding half up for a
// positive shift, left for a non-positive one (saturated).
inline int64_t round_shift(int64_t s, int shift)
{
    if (shift > 0) {
        // Ties go up: 5 shifted by 1 gives 6 >> 1 = 3, and -5 gives -4 >> 1 = -2.
        return (s + (int64_t{1} << (shift - 1))) >> shift;
    }
    // The 128-bit type keeps the high bits until the clamp; a shift of 0 also comes here and
    // returns s.
    const __int128 v = static_cast<__int128>(s) << -shift;
    return v > INT64_MAX ? INT64_MAX : (v < INT64_MIN ? INT64_MIN : static_cast<int64_t>(v));
}

inline opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, int16_t zero = 0, bool constant = false,
                                uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.zero = zero;
    d.dims_form = form;
    d.flags = constant ? ORU_TENSOR_FLAG_CONSTANT : ORU_TENSOR_FLAG_ACTIVATION;
    if (type == ORU_DATA_TYPE_S16) {
        d.min = -32768;
        d.max = 32767;
    }
    return d;
}

inline std::string type_name(uint32_t t)
{
    return t == ORU_DATA_TYPE_S8 ? "s8" : t == ORU_DATA_TYPE_S16 ? "s16" : t == ORU_DATA_TYPE_S32 ? "s32" : "?";
}

}  // namespace gemmtest
