// Walks over the logical indexes of tensors of up to five dimensions with
// byte strides taken from each tensor's layout: the reductions and the
// element-wise MAX and MIN visit their tensors this way.
#pragma once

#include <cstdint>

#include "oru_op_common.h"
#include "oru_tensor.h"

namespace oru_walk {

inline constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// Logical dims and byte strides of a tensor.
struct Shape {
    uint32_t n = 0;
    int32_t dims[kMaxDims] = {1, 1, 1, 1, 1};
    uint32_t strides[kMaxDims] = {0, 0, 0, 0, 0};
};

inline Shape shape_of(const oru_tensor *t)
{
    Shape s;
    s.n = oru_op_tensor_ndim(t);
    if (s.n > kMaxDims) {
        s.n = 0;
        return s;
    }
    for (uint32_t i = 0; i < s.n; ++i) {
        s.dims[i] = t->offline_tensor->dims[i];
    }
    oru_tensor_offline_get_strides(t->offline_tensor, s.strides);
    return s;
}

inline int64_t count_of(uint32_t n, const int32_t *dims)
{
    int64_t c = 1;
    for (uint32_t i = 0; i < n; ++i) {
        c *= dims[i] < 0 ? 0 : dims[i];
    }
    return c;
}

// Calls visit(idx) for every index of an n-dim box, last dim fastest.
template <typename F>
void walk(uint32_t n, const int32_t *dims, F &&visit)
{
    if (count_of(n, dims) == 0) {
        return;
    }
    int32_t idx[kMaxDims] = {0, 0, 0, 0, 0};
    for (;;) {
        visit(idx);
        int32_t d = static_cast<int32_t>(n) - 1;
        for (; d >= 0; --d) {
            if (++idx[d] < dims[d]) {
                break;
            }
            idx[d] = 0;
        }
        if (d < 0) {
            return;
        }
    }
}

inline int64_t offset_of(uint32_t n, const int32_t *idx, const int64_t *strides)
{
    int64_t o = 0;
    for (uint32_t i = 0; i < n; ++i) {
        o += idx[i] * strides[i];
    }
    return o;
}

}  // namespace oru_walk
