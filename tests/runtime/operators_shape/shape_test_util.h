// Helpers of the shape and layout tests: captured output, seeded fills,
// row-major and channel-sliced addressing for the references.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "opbench.h"

namespace shape_test {

inline std::string captured_run(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

inline opbench::TensorDesc tensor(uint32_t type, std::vector<int32_t> dims, uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.dims_form = form;
    return d;
}

inline uint64_t tensor_bytes(const oru_tensor *t)
{
    return oru_tensor_offline_get_size_in_bytes(t->offline_tensor);
}

// Fills a tensor's data with seeded bytes.
inline void fill_random(oru_tensor *t, std::mt19937 &rng)
{
    const uint64_t n = tensor_bytes(t);
    for (uint64_t i = 0; i < n; ++i) {
        t->data[i] = static_cast<uint8_t>(rng());
    }
}

inline std::vector<uint8_t> bytes_of(const oru_tensor *t)
{
    return std::vector<uint8_t>(t->data, t->data + tensor_bytes(t));
}

inline int64_t product(const std::vector<int32_t> &dims, size_t from = 0, size_t to = SIZE_MAX)
{
    int64_t p = 1;
    for (size_t i = from; i < dims.size() && i < to; ++i) {
        p *= dims[i];
    }
    return p;
}

// Row-major element index of a logical position.
inline int64_t row_major_index(const std::vector<int32_t> &dims, const std::vector<int64_t> &pos)
{
    int64_t idx = 0;
    for (size_t i = 0; i < dims.size(); ++i) {
        idx = idx * dims[i] + pos[i];
    }
    return idx;
}

// Logical position of a row-major element index.
inline std::vector<int64_t> position_of(const std::vector<int32_t> &dims, int64_t idx)
{
    std::vector<int64_t> pos(dims.size());
    for (size_t i = dims.size(); i-- > 0;) {
        pos[i] = idx % dims[i];
        idx /= dims[i];
    }
    return pos;
}

// Byte offset of logical position pos of a tensor in any dense layout, from
// the slot nibbles of its dims_form: a dim with a larger slot lies further in.
inline uint64_t layout_offset(uint32_t form, const std::vector<int32_t> &dims, const std::vector<int64_t> &pos,
                              uint32_t elem)
{
    const size_t n = dims.size();
    std::vector<std::pair<uint32_t, size_t>> order;  // (slot, dim)
    for (size_t i = 0; i < n; ++i) {
        order.push_back({(form >> (4 * (5 - n + i))) & 0xFu, i});
    }
    std::sort(order.begin(), order.end());
    uint64_t off = 0;
    for (const auto &o : order) {
        off = off * static_cast<uint64_t>(dims[o.second]) + static_cast<uint64_t>(pos[o.second]);
    }
    return off * elem;
}

// Byte offset of (n, c, h, w) in a channel-sliced [N, C, H, W] tensor with
// slices of s channels: memory order N, W, S, H, c.
inline uint64_t csf_offset(const std::vector<int32_t> &dims, uint32_t s, int64_t n, int64_t c, int64_t h, int64_t w,
                           uint32_t elem)
{
    const int64_t C = dims[1], H = dims[2], W = dims[3];
    const int64_t S = C / s;
    return static_cast<uint64_t>((((n * W + w) * S + c / s) * H + h) * s + c % s) * elem;
}

}  // namespace shape_test
