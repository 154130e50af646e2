// Helpers of the post-processing tests: a matrix node with its operator and
// post-processing object, buffers of accumulators and the staged output read
// back at its local width.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "../ops/ops_test_util.h"
#include "kesu_gemm_op.h"
#include "kesu_postproc.h"

namespace ppt {

using opt::Node;

// A matrix node of N rows of M outputs (M even) with K = 2 activations per row.
inline Node gemm_node(u32 N, u32 M, u32 out_bits, bool out_signed)
{
    Node n(GEMM_V2_OP, 8, true, 8, true, out_bits, out_signed);
    n.dims(N, M, 2);
    return n;
}

// The staged output as post-processing leaves it, one element of `bytes` bytes each.
inline std::vector<int64_t> staged(const std::vector<s32> &buf, size_t n, unsigned bytes, bool is_signed)
{
    std::vector<u8> raw(buf.size() * 4);
    std::memcpy(raw.data(), buf.data(), raw.size());
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = opt::elem(raw, i, bytes, is_signed);
    return v;
}

// Runs the whole pipeline of a matrix node on `acc` (N x M accumulators).
struct GemmRun {
    std::unique_ptr<Kesu_GEMM_Op> op;
    u32 regs[2] = {0, 0};
    u16 fifo[64] = {};
    Kesu_RESULT result = KESU_SUCCESS;

    GemmRun(const Node &n, std::vector<s32> &acc, const std::vector<s32> &bias = {},
            const std::vector<s32> &scale = {}, const s16 *lut = nullptr, const void *input = nullptr)
        : op(std::make_unique<Kesu_GEMM_Op>(n.ptr()))
    {
        Kesu_POSTPROC pp(op.get());
        std::vector<s32> b = bias, s = scale;
        b.resize(64);
        s.resize(64);
        result = pp.Process(op.get(), const_cast<void *>(input), acc.data(), regs, fifo, b.data(), s.data(), lut);
    }
};

// Scale word with `hi` in the upper and `lo` in the lower half.
inline s32 halves(s16 hi, s16 lo) { return s32((u32(u16(hi)) << 16) | u16(lo)); }

}  // namespace ppt
