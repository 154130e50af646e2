// Matrix operand transfers end to end: operands placed in memory the way the
// accelerator stores them (packed sub-byte samples, row strides, interleaved
// weight groups, skipped samples), read through the operand transfers,
// multiplied by the operator, and compared with a product computed straight
// from memory.
#include <functional>
#include <memory>

#include "accmem.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "kesu_interface.h"
#include "kesu_operand_io.h"
#include "kesu_util.h"
#include "ops_test_util.h"

using opt::Node;

namespace {

// Sample i of a little-endian bit stream of `bits`-bit samples.
int64_t stream_sample(const u8 *base, u64 i, unsigned bits, bool is_signed)
{
    uint64_t v = 0;
    // Bits are gathered lowest first. Sample 1 of a 12-bit stream starts at bit 12, so its low
    // four bits come from the top of byte 1 and the other eight from byte 2.
    for (unsigned b = 0; b < bits; b++) {
        const u64 bit = i * bits + b;
        v |= uint64_t((base[bit / 8] >> (bit % 8)) & 1) << b;
    }
    // Sign extension by hand: the 3-bit pattern 101 is 5, its top bit is set, and filling the bits
    // above gives -3. The shift needs widths below 64.
    if (is_signed && ((v >> (bits - 1)) & 1)) v |= ~uint64_t(0) << bits;
    return static_cast<int64_t>(v);
}

struct LowBuffer {
    explicit LowBuffer(size_t n, opt::rng &g) : size(n)
    {
        p = static_cast<u8 *>(accmem_alloc(n, 64));
        // Stride gaps and skipped samples get random bytes too, so a transfer that picks up the
        // wrong ones will very likely change the product.
        for (size_t i = 0; i < n; i++) p[i] = static_cast<u8>(g());
    }
    ~LowBuffer() { accmem_free(p); }
    u8 *p;
    size_t size;
};

struct IoCase {
    const char *name;
    u32 in_bits, wgt_bits;
    u32 N, M, K;
    // A stride of 0 means rows back to back. K times the sample width must fill whole bytes,
    // because the row sizes below divide by 8.
    u32 in_stride, wgt_stride;  // bytes
    bool interleaved;
    u32 front, back;            // skip counts as stored
};

TEST(MatrixOperandIO, GemmFromMemoryMatchesAProductComputedInPlace)
{
    const IoCase cases[] = {
        {"8-bit rows back to back, interleaved weights", 8, 8, 3, 8, 16, 0, 0, true, 0, 0},
        {"4-bit input with skips and a row stride", 4, 8, 4, 8, 32, 32, 0, true, 2, 1},
        {"12-bit input, 6-bit strided weights", 12, 6, 2, 4, 8, 0, 16, false, 1, 1},
        {"3-bit input, 16-bit weights", 3, 16, 2, 2, 16, 16, 48, false, 0, 2},
        {"interleaved 4-bit weights", 8, 4, 2, 16, 32, 0, 0, true, 0, 0},
    };
    opt::rng g(5);
    for (const IoCase &c : cases) {
        SCOPED_TRACE(c.name);
        Node n(GEMM_V2_OP, c.in_bits, true, c.wgt_bits, true, 32, true);
        n.dims(c.N, c.M, c.K);
        n.set(KESU_CFG_front_skip_cnt_in, c.front).set(KESU_CFG_back_skip_cnt_in, c.back);
        set_cfg_weight_interleave_dis(&n.cfg, c.interleaved ? 0 : 1);
        ASSERT_EQ(hw_cfg_set_in_row_stride(&n.cfg, &c.in_stride), HAL_SUCCESS);
        ASSERT_EQ(hw_cfg_set_wgt_row_stride(&n.cfg, &c.wgt_stride), HAL_SUCCESS);
        tensor_sizes_bytes_t sz;
        // The sizes follow from the dimensions, widths and strides, so the record must hold these
        // before the buffers are allocated.
        ASSERT_EQ(Kesu_Util::opMemSizes(n.ptr(), &sz, nullptr), 0);
        LowBuffer in(sz.inSize, g), wgt(sz.wgtSize, g);
        // The operator takes its buffer pointers from the record when it is constructed, so both
        // addresses have to be in place first.
        hw_cfg_set_in_addr(&n.cfg, reinterpret_cast<uintptr_t>(in.p));
        hw_cfg_set_wgt_addr(&n.cfg, reinterpret_cast<uintptr_t>(wgt.p));

        Kesu_GEMM_Op op(n.ptr());
        ASSERT_EQ(op.constraints_check(), KESU_SUCCESS);
        Kesu_HostMemPort port;
        Kesu_MatrixOperandIO io(port);
        std::vector<u8> in_stage(Kesu_Interface::getInputSize(&op) + 64);
        std::vector<u8> wgt_stage(Kesu_Interface::getWgtSize(&op, true) + 64);
        ASSERT_EQ(io.read_input(op, in_stage.data()), KESU_SUCCESS);
        ASSERT_EQ(io.read_weights(op, wgt_stage.data()), KESU_SUCCESS);
        std::vector<int32_t> out(size_t(c.N) * op.M);
        ASSERT_EQ(op.Process(in_stage.data(), wgt_stage.data(), out.data()), KESU_SUCCESS);

        // The same product, sample by sample from memory.
        const u64 in_row = u64(c.K) * c.in_bits / 8;
        const u64 in_stride = c.in_stride ? c.in_stride : in_row;
        const u64 w_row = u64(c.K) * c.wgt_bits / 8;
        // A group interleaves G rows in chunks of `chunk` bytes. A chunk holds 8 samples up to 8
        // bits (4 bytes at 4 bits) and 4 samples at 16 bits.
        const u32 G = c.wgt_bits <= 4 ? 16 : 8, chunk = c.wgt_bits <= 8 ? c.wgt_bits : c.wgt_bits / 2;
        const auto weight = [&](u32 m, u32 k) -> int64_t {
            if (!c.interleaved) {
                const u64 stride = c.wgt_stride ? c.wgt_stride : w_row;
                return stream_sample(wgt.p + m * stride, k, c.wgt_bits, true);
            }
            // Rebuild row m from its chunks: group m / G, row m % G of the group.
            std::vector<u8> row(w_row);
            // With 8-bit weights, byte 9 of row 3 is byte 1 of round 1, found at (1 * 8 + 3) * 8 +
            // 1 = 89. This needs M to be a multiple of G.
            for (u64 b = 0; b < w_row; b++) {
                const u64 round = b / chunk, within = b % chunk;
                row[b] = wgt.p[(m / G) * G * w_row + (round * G + m % G) * chunk + within];
            }
            return stream_sample(row.data(), k, c.wgt_bits, true);
        };
        // The counts come from the decoded operator because the stored fields can count pairs.
        // Input and weights skip the same samples, so both are indexed from `front`.
        const u32 front = op.front_K_skip, kept = c.K - op.K_skip;
        for (u32 i = 0; i < c.N; i++) {
            for (u32 m = 0; m < op.M; m++) {
                int64_t acc = 0;
                for (u32 k = 0; k < kept; k++) {
                    const int64_t x = stream_sample(in.p + i * in_stride, front + k, c.in_bits, true);
                    // Odd rows of weights below 5 bits accumulate in 32 bits, others in 40. No sum
                    // here exceeds 16 * 4 * 32768 = 2097152 in magnitude, so neither the wrap nor
                    // the clamp changes a value.
                    acc = opt::wrap_signed(acc + x * weight(m, front + k), (c.wgt_bits < 5 && (m & 1)) ? 32 : 40);
                }
                ASSERT_EQ(out[size_t(i) * op.M + m], opt::clamp64(acc, INT32_MIN, INT32_MAX)) << i << "," << m;
            }
        }
    }
}

TEST(MatrixOperandIO, RefusesWhatItDoesNotMove)
{
    Node n(GEMM_V2_OP, 8, true, 8, true, 32, true);
    // One flag per operand makes each read fail on its own. The capture has to start before the
    // reads, since the refusal is also checked by its printed text.
    n.dims(2, 8, 8).set(KESU_CFG_act_decmprs_en, 1).set(KESU_CFG_wgt_compress_mode, 1);
    Kesu_GEMM_Op op(n.ptr());
    Kesu_HostMemPort port;
    Kesu_MatrixOperandIO io(port);
    u8 buf[64] = {};
    opt::StdoutCapture cap;
    EXPECT_EQ(io.read_input(op, buf), KESU_FAIL);
    EXPECT_EQ(io.read_weights(op, buf), KESU_FAIL);
    EXPECT_NE(cap.text().find("is not a plain matrix read"), std::string::npos);
}

}  // namespace
