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
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

// An address near the top of the space the cores address; the refused calls
// never touch it.
void *near_top(uint64_t below) { return reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - below)); }

enum class Kind { Add, Sub, Softmax, LayerNorm };
enum class At { NearTop, StartsJustBelowTop, AfterTheNodesMoved };
enum class Entry { UpdateIoBufs, Reinit };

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

// The wrapped entries hand the call to the real table, then refuse.
const kesu_hal_legacy_dispatch_t *g_real = nullptr;
HAL_RESULT refuse_after_update_io(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                  kesu_hal_update_in_out_buffers *bufs) {
    const HAL_RESULT r = g_real->rows[e->layer_type].update_io(op, e, view, bufs);
    EXPECT_EQ(r, HAL_SUCCESS) << "the real update itself refused";
    return HAL_FAIL;
}
HAL_RESULT refuse_after_reinit_bufs(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                    kesu_hal_update_in_out_buffers *bufs) {
    const HAL_RESULT r = g_real->rows[e->layer_type].reinit_bufs(op, e, view, bufs);
    EXPECT_EQ(r, HAL_SUCCESS) << "the real update itself refused";
    return HAL_FAIL;
}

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

    // The refused call: a new output (and, for the injected refusal, a new
    // input holding the same bytes) for op 0.
    kesu_hal_legacy_dispatch_t wrapped;
    if (at == At::AfterTheNodesMoved) {
        g_real = kesu_hal_legacy_default_table();
        wrapped = *g_real;
        wrapped.rows[type].update_io = refuse_after_update_io;
        wrapped.rows[type].reinit_bufs = refuse_after_reinit_bufs;
        kesu_hal_legacy_set_dispatch(&wrapped);
    }
    void *new_out = at == At::NearTop ? near_top(bytes / 2 / 16 * 16 + 16)
                    : at == At::StartsJustBelowTop ? near_top(16)
                                                   : moved.p;
    void *new_in = moved.p;
    void *outs[1] = {new_out}, *ins[1] = {new_in};
    kesu_hal_update_in_out_buffers u{};
    u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
    if (at == At::AfterTheNodesMoved && !sm_ln) u.num_in_bufs = 1, u.in_tensor_data_buf = ins;
    testing::internal::CaptureStdout();
    const HAL_RESULT r = entry == Entry::UpdateIoBufs ? kesu_hal_op_update_io_bufs(op_, &u)
                                                      : kesu_hal_op_reinit(op_, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
    const std::string line = testing::internal::GetCapturedStdout();
    kesu_hal_legacy_set_dispatch(nullptr);
    ASSERT_NE(r, HAL_SUCCESS) << "an output of " << bytes << " bytes at " << new_out << " was bound";
    EXPECT_NE(line.find("ERR"), std::string::npos) << line;

    std::memset(out.p, 0xA5, bytes);
    std::memset(moved.p, 0xEE, bytes);
    ASSERT_EQ(kesu_hal_process_legacy(op_, nullptr), HAL_SUCCESS);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes; i++) wrong += out.p[i] != first[i];
    EXPECT_EQ(wrong, 0u) << "bytes of the run on the old buffers that differ from the first run";
}

std::string name_of(const testing::TestParamInfo<std::tuple<Case, At, Entry>> &i) {
    static const char *const at[] = {"NearTop", "StartsJustBelowTop", "AfterTheNodesMoved"};
    static const char *const entry[] = {"UpdateIoBufs", "Reinit"};
    return std::string(std::get<0>(i.param).name) + "_" + at[(int)std::get<1>(i.param)] + "_" +
           entry[(int)std::get<2>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(LayerTypes, RefusedRebindSim,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(At::NearTop, At::StartsJustBelowTop,
                                                          At::AfterTheNodesMoved),
                                          testing::Values(Entry::UpdateIoBufs, Entry::Reinit)),
                         name_of);

}  // namespace
}  // namespace hal_legacy::v6_sim
