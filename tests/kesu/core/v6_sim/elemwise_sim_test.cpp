// Element-wise layers configured by the online HAL and run on the simulated
// cores, against a plain integer reference: full, row-broadcast, per-row and
// scalar second operands, front skips, and shapes that the section planner
// cuts into row blocks, column blocks and residues with repeat nodes.
#include <algorithm>
#include <string>

#include "kesu_hal_legacy_elemwise.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

enum Wgt { FULL, ROW, PER_ROW, SCALAR };

struct Case {
    const char *name;
    KESU_HAL_LAYER_TYPE type;
    uint8_t dt;  // one type for both operands and the output
    Wgt wgt;
    uint32_t N, K;
    uint32_t fs_bytes = 0;  // front skip of all three (with a row stride)
    uint8_t cu_shift = 0;
    int32_t scalar = 0;
};

int64_t lo_of(uint32_t bits, bool s) { return s ? -(int64_t(1) << (bits - 1)) : 0; }
int64_t hi_of(uint32_t bits, bool s) { return s ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1; }

void store(uint8_t *p, uint32_t bytes, int64_t v) {
    const uint32_t u = (uint32_t)v;
    std::memcpy(p, &u, bytes);
}

int64_t reference(const Case &c, int64_t a, int64_t b, uint32_t bits, bool s) {
    int64_t v = 0;
    switch (c.type) {
    case KESU_HAL_ADD_SUPER: v = a + b; break;
    case KESU_HAL_SUB_SUPER: v = a - b; break;
    case KESU_HAL_MIN_SUPER: v = std::min(a, b); break;
    case KESU_HAL_MAX_SUPER: v = std::max(a, b); break;
    case KESU_HAL_MUL_SUPER: {
        const int64_t p = a * b;
        v = c.cu_shift ? (p + (int64_t(1) << (c.cu_shift - 1))) >> c.cu_shift : p;
        break;
    }
    default: break;
    }
    return std::clamp(v, lo_of(bits, s), hi_of(bits, s));
}

class ElemwiseSim : public SimDriver, public testing::WithParamInterface<Case> {};

TEST_P(ElemwiseSim, MatchesIntegerReference) {
    const Case c = GetParam();
    const uint32_t bytes = get_data_type_size_legacy(c.dt), bits = 8 * bytes;
    const bool s = c.dt < 8;
    const uint32_t fs = c.fs_bytes / bytes;
    const uint32_t row_bytes = (fs + c.K) * bytes;
    const uint32_t stride = (row_bytes + 15u) / 16u * 16u + (c.fs_bytes ? 16u : 0u);
    const uint32_t wrows = c.wgt == PER_ROW ? c.N : 1, wcols = c.wgt == PER_ROW ? 1 : c.K;
    const uint32_t wstride = c.wgt == FULL ? stride : (wcols * bytes + 15u) / 16u * 16u;

    LowBuf in((size_t)c.N * stride + 64), out((size_t)c.N * stride + 64, 0xA5);
    LowBuf w(c.wgt == FULL ? (size_t)c.N * stride + 64 : (size_t)wrows * wstride + 64);
    std::mt19937 g(c.N * 131 + c.K);
    auto fill = [&](uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) p[i] = (uint8_t)g();
    };
    fill(in.p, in.n);
    fill(w.p, w.n);

    std::vector<uint32_t> dims{c.N, c.K};
    kesu_hal_tensor_t tin = tensor(c.dt, dims, in.p), tout = tensor(c.dt, dims, out.p), tw{};
    int32_t scalar = c.scalar;
    switch (c.wgt) {
    case FULL: tw = tensor(c.dt, dims, w.p); break;
    case ROW: tw = tensor(c.dt, {1, c.K}, w.p); break;
    case PER_ROW: tw = tensor(c.dt, {c.N, 1}, w.p); break;
    case SCALAR: tw = tensor(c.dt, {1}, &scalar); break;
    }
    kesu_hal_super_op op{};
    op.layer.in_tensor = &tin;
    op.layer.weight_tensor = &tw;
    op.layer.out_tensor = &tout;
    op.layer.cu_shift = c.cu_shift;
    if (c.fs_bytes) {
        // Rows a stride apart behind a front skip: each tensor records the
        // bytes its rows span, which its elements alone do not hold.
        tin.data_size = tout.data_size = (c.N - 1) * stride + row_bytes;
        if (c.wgt == FULL) tw.data_size = (c.N - 1) * stride + row_bytes;
        if (c.wgt == ROW) tw.data_size = row_bytes;
        op.roi.row_stride_in = op.roi.row_stride_out = stride;
        op.roi.row_stride_wgt = c.wgt == FULL ? stride : (c.wgt == SCALAR ? 0 : wstride);
        op.roi.front_skip_in_bytes = op.roi.front_skip_out_bytes = (uint8_t)c.fs_bytes;
        op.roi.front_skip_wgt_bytes = c.wgt == SCALAR ? 0 : (uint8_t)c.fs_bytes;
    }
    ASSERT_EQ(run(&op, c.type), HAL_SUCCESS) << c.name;

    // Without a region of interest the rows lie K elements rounded to 16 bytes
    // apart; a layer of rows that are not a multiple of 16 long (and nothing
    // that follows the rows) is one packed row of all its elements.
    const bool packed = !c.fs_bytes && (c.wgt == FULL || c.wgt == SCALAR) && (c.K % 16 != 0 || c.N < 2);
    const uint32_t in_stride = c.fs_bytes ? stride : packed ? c.K * bytes : (c.K * bytes + 15u) / 16u * 16u;
    const uint32_t w_stride = c.fs_bytes ? stride : (c.wgt == FULL ? in_stride : wstride);
    size_t bad = 0;
    for (uint32_t r = 0; r < c.N; r++) {
        for (uint32_t k = 0; k < c.K; k++) {
            const size_t at = (size_t)r * in_stride + (fs + k) * bytes;
            const int64_t a = load(in.p + at, bytes, s);
            int64_t b = c.scalar;
            if (c.wgt == FULL) b = load(w.p + (size_t)r * w_stride + (fs + k) * bytes, bytes, s);
            if (c.wgt == ROW) b = load(w.p + (size_t)(fs + k) * bytes, bytes, s);
            if (c.wgt == PER_ROW) b = load(w.p + (size_t)r * bytes, bytes, s);
            const int64_t want = reference(c, a, b, bits, s);
            const int64_t got = load(out.p + at, bytes, s);
            if (got != want && bad++ < 5)
                ADD_FAILURE() << c.name << " row " << r << " col " << k << ": got " << got << " want " << want;
            store(out.p + at, bytes, 0x5A5A5A5A);  // seen
        }
    }
    EXPECT_EQ(bad, 0u) << c.name;
    // Nothing outside the kept elements was written (front skips, padding, tail).
    size_t outside = 0;
    for (uint32_t r = 0; r < c.N; r++)
        for (uint32_t b = 0; b < in_stride; b++) {
            const uint8_t v = out.p[(size_t)r * in_stride + b];
            const bool kept = b >= fs * bytes && b < (fs + c.K) * bytes;
            if (!kept && v != 0xA5) outside++;
        }
    EXPECT_EQ(outside, 0u) << c.name;
}

const Case kCases[] = {
    // One node.
    {"add_s8_full_one_node", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT8, FULL, 40, 64},
    // Row blocks of 16 rows repeated along N, residual rows (K 3000 not a multiple of 16).
    {"add_s8_row_bcast_row_blocks", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT8, ROW, 40, 3000},
    // 58 row blocks in one repeat node, then the residual rows.
    {"min_s8_full_many_row_blocks", KESU_HAL_MIN_SUPER, NPU_HAL_DATATYPE_INT8, FULL, 700, 4096},
    // Column blocks of 49152 repeated along K per row, residual columns along N.
    {"max_u8_row_bcast_column_blocks", KESU_HAL_MAX_SUPER, NPU_HAL_DATATYPE_UINT8, ROW, 2, 100000},
    // 32-bit rows longer than one block: one row per block.
    {"add_s32_full_column_blocks", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT32, FULL, 3, 13000},
    // One value per row, row blocks rounded to the operand's 16-byte units.
    {"mul_s16_per_row_shift15", KESU_HAL_MUL_SUPER, NPU_HAL_DATATYPE_INT16, PER_ROW, 300, 300, 0, 15},
    {"add_s8_per_row_blocks", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT8, PER_ROW, 100, 2000},
    {"mul_s8_full_shift7", KESU_HAL_MUL_SUPER, NPU_HAL_DATATYPE_INT8, FULL, 33, 200, 0, 7},
    // Layer subtraction (input minus weight) with a full operand and with a constant.
    {"sub_s16_full", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_INT16, FULL, 70, 500},
    {"sub_s8_scalar", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_INT8, SCALAR, 50, 1000, 0, 0, 37},
    // A broadcast weight must stay the second operand: still input minus weight.
    {"sub_s8_row_bcast", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_INT8, ROW, 40, 3000},
    {"sub_s16_per_row", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_INT16, PER_ROW, 100, 200},
    {"sub_u8_row_bcast_front_skip", KESU_HAL_SUB_SUPER, NPU_HAL_DATATYPE_UINT8, ROW, 30, 30000, 4},
    {"add_s16_scalar_negative", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT16, SCALAR, 9, 20000, 0, 0, -1234},
    {"max_s8_scalar_vector", KESU_HAL_MAX_SUPER, NPU_HAL_DATATYPE_INT8, SCALAR, 1, 70000, 0, 0, 5},
    // Front skips: the front-skip section takes the whole row, or its first 16 columns.
    {"add_s8_front_skip_whole_row", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT8, FULL, 5, 100, 4},
    {"add_s8_front_skip_split_row", KESU_HAL_ADD_SUPER, NPU_HAL_DATATYPE_INT8, FULL, 2, 60000, 4},
    {"min_s16_front_skip_row_bcast", KESU_HAL_MIN_SUPER, NPU_HAL_DATATYPE_INT16, ROW, 30, 30000, 6},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ElemwiseSim, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hal_legacy::v6_sim
