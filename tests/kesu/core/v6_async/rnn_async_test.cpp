// The asynchronous loop of a multi-sequence reverse LSTM, on the fake
// driver's completion threads: a step reads the h that the step before it
// writes, so no step is handed to the driver before the step before it has
// run, on either core, and every step runs on its own input and state slots.
#include <atomic>
#include <mutex>

#include "kesu_hal_legacy_rnn.h"
#include "v6_fixture.h"

namespace hal_legacy::v6_test {
namespace {

constexpr uint32_t S = 6, H = 16, I = 16;

class RnnAsync : public V6Test {
protected:
    void SetUp() override {
        V6Test::SetUp();
        kesu_hal_legacy_set_dispatch(nullptr);  // the real configurators
    }
};

TEST_F(RnnAsync, ReverseLstmHandsOverEachStepOnlyAfterTheStepBeforeRan) {
    for (uint8_t core : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(core == 0 ? "core 0" : "core 1");
        fake::reset();
        kesu_hal_core_info_forget_for_test();
        Ctx ctx(1);
        LowMem x(S * I), w(4 * H * I), r(4 * H * H), bw(16 * H), br(16 * H), out(S * H), ow(16 * H), orr(16 * H),
            cell(4 * H);
        kesu_hal_tensor_t tin = tensor_on(NPU_HAL_DATATYPE_INT8, {S, 1, I}, x.p), tw = tensor_on(NPU_HAL_DATATYPE_INT8, {4 * H, I}, w.p),
                          tr = tensor_on(NPU_HAL_DATATYPE_INT8, {4 * H, H}, r.p),
                          tout = tensor_on(NPU_HAL_DATATYPE_INT8, {S, 1, 1, H}, out.p),
                          tow = tensor_on(NPU_HAL_DATATYPE_INT32, {1, 4 * H}, ow.p),
                          tor = tensor_on(NPU_HAL_DATATYPE_INT32, {1, 4 * H}, orr.p),
                          tc = tensor_on(NPU_HAL_DATATYPE_INT32, {1, 1, H}, cell.p);
        kesu_hal_lstm d{};
        d.layer.flags.core_affinity_type = KESU_CORE_HARD_AFFINITY;
        d.layer.flags.core_selection = core;
        d.layer.in_tensor = &tin;
        d.layer.weight_tensor = &tw;
        d.layer.out_tensor = &tout;
        d.weight_R = &tr;
        d.bias_W = reinterpret_cast<int32_t *>(bw.p);
        d.bias_R = reinterpret_cast<int32_t *>(br.p);
        d.output_W = &tow;
        d.output_R = &tor;
        d.cell = &tc;
        d.requant_scale = d.requant_scale_w = d.requant_scale_r = 1;
        d.q_accurate = 20;
        d.q_nonlinear = 15;
        d.direction = DIR_REVERSE;
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(&d, KESU_HAL_LSTM, &req, kDrv, nullptr), HAL_SUCCESS);
        EXPECT_EQ(req.async_handling_required, 1u);
        LowMem mem(req.static_mem_size);
        kesu_hal_t h = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, &d, KESU_HAL_LSTM, mem.p, &req, nullptr, kDrv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, &d, KESU_HAL_LSTM, &req, nullptr, 0), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_set_hal_ctx(h, ctx.h), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_register(h), HAL_SUCCESS);

        // Each run of a step job: how many steps had been handed over by then,
        // and the input that its first node (x·W) reads.
        std::mutex mu;
        std::vector<size_t> submitted_at_run;
        std::vector<uint32_t> x_at_run;
        fake::set_async_delay_us(3000);
        fake::on_execute([&](const kesu_cmd_execute_job_info_t *job) {
            const size_t n = fake::count(fake::Service::kExecuteAsync);
            std::lock_guard<std::mutex> lock(mu);
            submitted_at_run.push_back(n);
            x_at_run.push_back(job->virt_addr_info_head_ptr ? job->virt_addr_info_head_ptr->inputAddr : 0);
        });
        ASSERT_EQ(kesu_hal_process_legacy(h, nullptr), HAL_SUCCESS);
        fake::wait_async_idle();
        fake::on_execute(nullptr);
        ASSERT_EQ(submitted_at_run.size(), S);
        for (uint32_t i = 0; i < S; i++) {
            EXPECT_EQ(submitted_at_run[i], i + 1u) << "step " << i << " ran after a later step was handed over";
            EXPECT_EQ(x_at_run[i], x.a32((S - 1 - i) * I)) << "step " << i;  // reverse: slot S-1 first
        }
    }
}

}  // namespace
}  // namespace hal_legacy::v6_test
