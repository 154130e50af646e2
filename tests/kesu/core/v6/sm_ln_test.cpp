// The softmax and layer-norm row plan: rows per job, residual rows and the
// layer-norm K split worked by hand; layers whose rows cannot go in a job and
// inputs wider than 16 bits are refused at requirements.
#include <vector>

#include "kesu_hal_legacy_sm_ln.h"
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

kesu_hal_tensor_t make(uint8_t type, std::vector<uint32_t> dims) {
    kesu_hal_tensor_t t{};
    t.ndim = (uint8_t)dims.size();
    t.data_type = type;
    uint64_t n = 1;
    for (size_t i = 0; i < dims.size(); i++) n *= (t.dims[i] = dims[i]);
    t.num_elems = (uint32_t)n;
    t.data_size = (uint32_t)(n * get_data_type_size_legacy(type));
    return t;
}

struct PlanCase {
    const char *name;
    KESU_HAL_LAYER_TYPE type;
    uint8_t in_type;
    uint32_t R, K;
    bool gamma;
    uint32_t Rj, full, res, n_k;
};

TEST(SmLnPlan, RowsPerJobAndKSplitByHand) {
    static int32_t gamma[1];
    const PlanCase cases[] = {
        // 49152 x 8 / (16 x 128) = 192 is not the limit: 64 rows, one job, 36 residual rows.
        {"softmax_100x128", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT8, 100, 128, false, 64, 1, 36, 1},
        {"softmax_k1024", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT8, 100, 1024, false, 24, 4, 4, 1},
        {"softmax_one_row", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT16, 1, 64, false, 1, 1, 0, 1},
        {"softmax_longest_row", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT8, 5, 24576, false, 1, 5, 0, 1},
        // Gamma and K 1300: blocks of 512, 512 and 276.
        {"layernorm_gamma_k1300", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT8, 4, 1300, true, 4, 1, 0, 3},
        {"layernorm_gamma_k1024", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT8, 30, 1024, true, 24, 1, 6, 2},
        {"layernorm_no_gamma", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT8, 4, 1300, false, 4, 1, 0, 1},
        {"layernorm_gamma_one_row", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT8, 1, 1300, true, 1, 1, 0, 1},
        {"layernorm_gamma_short_rows", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT8, 8, 511, true, 8, 1, 0, 1},
    };
    for (const PlanCase &c : cases) {
        kesu_hal_tensor_t in = make(c.in_type, {c.R, c.K}), out = make(NPU_HAL_DATATYPE_INT8, {c.R, c.K});
        kesu_hal_softmax_t sm{};
        kesu_hal_layernorm_t ln{};
        void *desc = &sm;
        if (c.type == KESU_HAL_LAYERNORM) {
            ln.layer.in_tensor = &in, ln.layer.out_tensor = &out;
            ln.gamma_scale_intv = c.gamma ? reinterpret_cast<gamma_scale_t *>(gamma) : nullptr;
            desc = &ln;
        } else {
            sm.layer.in_tensor = &in, sm.layer.out_tensor = &out;
        }
        kesu_hal_sm_ln_plan_t p;
        ASSERT_EQ(kesu_hal_sm_ln_get_plan(desc, c.type, &p), HAL_SUCCESS) << c.name;
        EXPECT_EQ(p.Rj, c.Rj) << c.name;
        EXPECT_EQ(p.full_jobs, c.full) << c.name;
        EXPECT_EQ(p.res_rows, c.res) << c.name;
        EXPECT_EQ(p.n_k, c.n_k) << c.name;
        EXPECT_EQ(p.k_split, c.n_k > 1) << c.name;
    }
}

// A row longer than one job takes, or a layer without rows, has no row jobs:
// refused at requirements with a line, never divided by at init.
TEST(SmLnPlan, RowTooLongOrNoRowsRefusedAtRequirements) {
    struct {
        const char *name;
        KESU_HAL_LAYER_TYPE type;
        uint8_t in_type;
        uint32_t R, K;
        HAL_RESULT want;
    } cases[] = {
        {"softmax_row_too_long", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT8, 4, 24577, HAL_HW_SPEC_VIOLATION},
        {"layernorm_row_too_long", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT16, 2, 30000, HAL_HW_SPEC_VIOLATION},
        {"softmax_no_rows", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT8, 0, 64, HAL_HW_SPEC_VIOLATION},
        {"softmax_32bit_input", KESU_HAL_SOFTMAX, NPU_HAL_DATATYPE_INT32, 4, 64, HAL_HW_SPEC_VIOLATION},
        {"layernorm_32bit_input", KESU_HAL_LAYERNORM, NPU_HAL_DATATYPE_INT32, 4, 64, HAL_HW_SPEC_VIOLATION},
    };
    for (const auto &c : cases) {
        kesu_hal_tensor_t in = make(c.in_type, {c.R, c.K}), out = make(NPU_HAL_DATATYPE_INT8, {c.R, c.K});
        kesu_hal_softmax_t sm{};
        kesu_hal_layernorm_t ln{};
        sm.layer.in_tensor = ln.layer.in_tensor = &in;
        sm.layer.out_tensor = ln.layer.out_tensor = &out;
        void *desc = c.type == KESU_HAL_LAYERNORM ? static_cast<void *>(&ln) : static_cast<void *>(&sm);
        kesu_hal_op_req req{};
        testing::internal::CaptureStdout();
        const HAL_RESULT r = kesu_hal_sm_ln_common_get_req(desc, c.type, &req);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_NE(log.find("ERR "), std::string::npos) << c.name;
        if (c.in_type == NPU_HAL_DATATYPE_INT32) continue;
        EXPECT_NE(log.find("row too long for one job"), std::string::npos) << c.name << ": " << log;
        // Init of the same description refuses without dividing by the missing row count.
        alignas(64) static uint8_t mem[4096];
        kesu_hal_op_req big{};
        big.static_mem_size = sizeof(mem);
        kesu_hal_cfg op{};
        testing::internal::CaptureStdout();
        EXPECT_NE(kesu_hal_sm_ln_common_init(&op, desc, c.type, mem, &big), HAL_SUCCESS) << c.name;
        testing::internal::GetCapturedStdout();
        // The tensors keep their shape.
        EXPECT_EQ(in.dims[0], c.R) << c.name;
        EXPECT_EQ(in.num_elems, c.R * c.K) << c.name;
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
