// Helpers of the reduction tests: records with a filled head, tensors on the
// operator bench, and a layout-aware element address written independently of
// the runtime's stride arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_reduce.h"

namespace reduce_test {

template <typename R>
R record(uint32_t type, uint8_t version = 1, uint32_t flags = 0)
{
    R rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(type, sizeof(R), version, flags);
    return rec;
}

inline opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, uint32_t form = ORU_DIMS_FORM_DEFAULT,
                                int16_t zero = 0)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.dims_form = form;
    d.zero = zero;
    return d;
}

inline std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Element offset of logical index idx (row-major dims) in a tensor of the
// given layout. The four-dim layouts name their memory order outermost
// first; other ranks are row-major.
inline int64_t element_offset(const std::vector<int32_t> &dims, const std::vector<int32_t> &idx, uint32_t form)
{
    if (dims.size() == 4 && form != ORU_DIMS_FORM_DEFAULT) {
        const int64_t N = dims[0], C = dims[1], H = dims[2], W = dims[3];
        (void)N;
        const int64_t n = idx[0], c = idx[1], h = idx[2], w = idx[3];
        switch (form) {
        case ORU_DIMS_FORM_NWHC:
            return ((n * W + w) * H + h) * C + c;
        case ORU_DIMS_FORM_NHWC:
            return ((n * H + h) * W + w) * C + c;
        case ORU_DIMS_FORM_NCWH:
            return ((n * C + c) * W + w) * H + h;
        default:
            break;
        }
    }
    int64_t o = 0;
    for (size_t i = 0; i < dims.size(); ++i) {
        o = o * dims[i] + idx[i];
    }
    return o;
}

// Calls f(idx) for every logical index of dims, last dim fastest.
inline void for_each_index(const std::vector<int32_t> &dims, const std::function<void(const std::vector<int32_t> &)> &f)
{
    int64_t total = 1;
    for (int32_t d : dims) {
        total *= d;
    }
    std::vector<int32_t> idx(dims.size(), 0);
    for (int64_t k = 0; k < total; ++k) {
        f(idx);
        for (int32_t d = static_cast<int32_t>(dims.size()) - 1; d >= 0; --d) {
            if (++idx[d] < dims[d]) {
                break;
            }
            idx[d] = 0;
        }
    }
}

template <typename T>
T *data(oru_tensor *t)
{
    return reinterpret_cast<T *>(t->data);
}

inline std::vector<int32_t> random_dims(std::mt19937 &rng, uint32_t rank, int32_t max_dim)
{
    std::uniform_int_distribution<int32_t> dist(1, max_dim);
    std::vector<int32_t> dims(rank);
    for (auto &d : dims) {
        d = dist(rng);
    }
    return dims;
}

const uint32_t kForms4[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};

}  // namespace reduce_test
