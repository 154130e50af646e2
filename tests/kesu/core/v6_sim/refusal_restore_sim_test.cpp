// A refused re-binding leaves the op computing on the buffers it had. Each
// layer type is built, registered and run once on the simulated cores; then a
// re-binding is refused, either before anything moved (an output that ends
// past the 4 GB the cores address, or starts 16 bytes below it) or after
// the update had moved the op's nodes (the update's entry made to refuse once
// its real work is done), through kesu_hal_op_update_io_bufs and through
// kesu_hal_op_reinit. The next run on the old buffers must give the bytes of
// the first run, over an output pre-filled with another pattern.
#include <string>

#include "kesu_hal_legacy_sm_ln.h"
#include "refused_rebind.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

using refused_rebind::At;
using refused_rebind::Entry;

enum class Kind { Add, Sub, Softmax, LayerNorm };

struct Case {
    const char *name;
    Kind kind;
    uint32_t R, K;
};

const Case kCases[] = {
    {"add_5x33", Kind::Add, 5, 33},
    {"sub_40x300", Kind::Sub, 40, 300},
    {"softmax_150x16", Kind::Softmax, 150, 16},
    {"softmax_200x1024", Kind::Softmax, 200, 1024},
    {"softmax_one_row_job", Kind::Softmax, 10, 32},
    {"layernorm_150x32", Kind::LayerNorm, 150, 32},
    {"layernorm_one_row_job", Kind::LayerNorm, 10, 32},
};

class RefusedRebindSim : public SimDriver,
                         public testing::WithParamInterface<std::tuple<Case, At, Entry>> {
protected:
    void TearDown() override { kesu_hal_legacy_set_dispatch(nullptr); }
};

TEST_P(RefusedRebindSim, NextRunOnTheOldBuffersGivesTheSameBytes) {
    const auto [c, at, entry] = GetParam();
    const bool sm_ln = c.kind == Kind::Softmax || c.kind == Kind::LayerNorm;
    const size_t bytes = (size_t)c.R * c.K;
    LowBuf in(bytes), wgt(bytes), out(bytes, 0x5A), moved(bytes);
    std::mt19937 g(c.R * 31 + c.K);
    for (size_t i = 0; i < bytes; i++) in.p[i] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
    for (size_t i = 0; i < bytes; i++) wgt.p[i] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, in.p);
    kesu_hal_tensor_t twgt = tensor(NPU_HAL_DATATYPE_INT8, {c.R, c.K}, wgt.p);
    kesu_hal_tensor_t tout =
        tensor(c.kind == Kind::Softmax ? NPU_HAL_DATATYPE_UINT8 : NPU_HAL_DATATYPE_INT8, {c.R, c.K}, out.p);
    kesu_hal_super_op ew{};
    kesu_hal_softmax_t sm{};
    kesu_hal_layernorm_t ln{};
    void *layer = nullptr;
    KESU_HAL_LAYER_TYPE type = KESU_HAL_ADD_SUPER;
    if (c.kind == Kind::Add || c.kind == Kind::Sub) {
        ew.layer.in_tensor = &tin, ew.layer.weight_tensor = &twgt, ew.layer.out_tensor = &tout;
        layer = &ew, type = c.kind == Kind::Add ? KESU_HAL_ADD_SUPER : KESU_HAL_SUB_SUPER;
    } else if (c.kind == Kind::Softmax) {
        sm.layer.in_tensor = &tin, sm.layer.out_tensor = &tout;
        sm.layer.cu_shift = 15;
        sm.inQ = 16, sm.outQ = 15, sm.in_scale = 4096, sm.out_scale = 1, sm.out_shift = 7;
        layer = &sm, type = KESU_HAL_SOFTMAX;
    } else {
        ln.layer.in_tensor = &tin, ln.layer.out_tensor = &tout;
        ln.layer.cu_shift = 7;
        ln.requant_shift = 3, ln.inv_m = (uint16_t)((1u << 18) / c.K), ln.in_quant_scale = 1, ln.requant_scale = 1;
        layer = &ln, type = KESU_HAL_LAYERNORM;
    }
    ASSERT_EQ(run(layer, type), HAL_SUCCESS);
    const std::vector<uint8_t> first(out.p, out.p + bytes);

    // The refused call: a new output (and, for the injected refusal of an
    // element-wise op, a new input) for op 0.
    const refused_rebind::Call call{op_, 0, type, at == At::AfterTheNodesMoved && !sm_ln ? moved.p : nullptr,
                                    moved.p};
    ASSERT_NO_FATAL_FAILURE(refused_rebind::refuse(call, at, entry, bytes));

    std::memset(out.p, 0xA5, bytes);
    std::memset(moved.p, 0xEE, bytes);
    ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes; i++) wrong += out.p[i] != first[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the run on the old buffers that differ from the first run";
}

std::string name_of(const testing::TestParamInfo<std::tuple<Case, At, Entry>> &i) {
    return std::string(std::get<0>(i.param).name) + "_" + refused_rebind::name_of(std::get<1>(i.param)) + "_" +
           refused_rebind::name_of(std::get<2>(i.param));
}

INSTANTIATE_TEST_SUITE_P(LayerTypes, RefusedRebindSim,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(At::NearTop, At::StartsJustBelowTop,
                                                          At::AfterTheNodesMoved),
                                          testing::Values(Entry::UpdateIoBufs, Entry::Reinit)),
                         name_of);

}  // namespace
}  // namespace hal_legacy::v6_sim
