// Helpers of the element-wise maths, softmax and layer-norm tests: tensor
// descriptions, typed fill and read on the operator bench, and a layer built
// from a record and its tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_qmath.h"

namespace qmath_test {

inline opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, uint32_t q = 0, int16_t zero = 0)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.step_size_q = q;
    d.zero = zero;
    if (type == ORU_DATA_TYPE_S16) {
        d.min = -32768;
        d.max = 32767;
    }
    return d;
}

template <typename T>
void fill(oru_tensor *t, const std::vector<T> &values)
{
    T *p = reinterpret_cast<T *>(t->data);
    for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
}

template <typename T>
std::vector<T> read(const oru_tensor *t, size_t n)
{
    const T *p = reinterpret_cast<const T *>(t->data);
    return std::vector<T>(p, p + n);
}

// The record's head with `type` and the record's own size.
template <typename R>
R record(uint32_t type, uint8_t version = 1, uint32_t flags = 0)
{
    R rec;
    memset(&rec, 0, sizeof(rec));
    rec.base = opbench::make_head(type, sizeof(R), version, flags);
    return rec;
}

// Runs `step` and returns what it printed.
template <typename Fn>
std::string captured(Fn step, ORU_RESULT *result)
{
    testing::internal::CaptureStdout();
    *result = step();
    return testing::internal::GetCapturedStdout();
}

}  // namespace qmath_test
