// A one-layer precompiled GEMM model through the real runtime, the offload
// adaptor's precompiled path and the HAL, over the fake driver: the driver
// calls from oru_init to oru_deinit, the layer's state, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "gemm_model.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_op.h"
#include "oru_api.h"
#include "oru_handle.h"
#include "oru_hw_layer.h"
#include "oru_property.h"
#include "oru_test_instance.h"

namespace {

namespace fd = kesu_fake_driver;
namespace mw = oru_model_writer;
using fd::Service;

using oru_test::Instance;

class PrecompiledGemm : public testing::Test {
protected:
    void SetUp() override { fd::reset(); }
    void TearDown() override { fd::reset(); }
};

std::vector<Service> services()
{
    std::vector<Service> out;
    for (const fd::Call &c : fd::calls()) {
        out.push_back(c.service);
    }
    return out;
}

std::string names(const std::vector<Service> &s)
{
    std::string out;
    for (Service x : s) {
        out += fd::service_name(x);
        out += ' ';
    }
    return out;
}

std::vector<int8_t> input_rows()
{
    std::vector<int8_t> v(gemm_model::kInBytes);
    for (uint32_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<int8_t>(static_cast<int>(i % 13u) - 6);
    }
    return v;
}

TEST_F(PrecompiledGemm, RunsFromInitToDeinitThroughTheAdaptor)
{
    // The GEMM node the driver is handed: its input, weight and output
    // addresses after translation are the caller's buffers.
    std::vector<uint32_t> executed_nodes;
    fd::on_execute([&](const kesu_cmd_execute_job_info_t *job) { executed_nodes.push_back(job->opCount); });

    auto inst = std::make_unique<Instance>(gemm_model::model(gemm_model::hal_spec()));
    ASSERT_EQ(inst->init(), ORU_SUCCESS);
    // At init: the core query's temporary client, then the instance's own
    // client (the HAL pre-sizing needs no driver call).
    const std::vector<Service> at_init = {Service::kOpen,        Service::kGetCoreCount, Service::kGetCoreInfo,
                                          Service::kGetCoreInfo, Service::kClose,        Service::kOpen,
                                          Service::kGetCoreCount};
    EXPECT_EQ(services(), at_init) << names(services());

    ASSERT_EQ(inst->apply(), ORU_SUCCESS);
    oru_op_layer *layer = inst->layer(0);
    EXPECT_EQ(layer->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC, ORU_LAYER_FLAG_ADAPTOR_EXEC);
    const auto *op = reinterpret_cast<const HwOp *>(layer);
    EXPECT_EQ(op->adaptor_context.flags & ADAPTOR_OP_CTX_FLAG_INITIALISED, ADAPTOR_OP_CTX_FLAG_INITIALISED);
    EXPECT_NE(op->adaptor_context.hal_op_handle, nullptr);
    EXPECT_EQ(inst->ctx()->adaptor_handle.ctx_common.flags & ADAPTOR_FLAG_COMMITTED, ADAPTOR_FLAG_COMMITTED);

    // Apply: memory validation (scratch, persistent, constants), the constant
    // flush, the HAL client's id, votes, the op's translation, the commit.
    // The HAL client's job queue registers one completion per slot.
    const std::vector<Service> all = services();
    std::vector<Service> at_apply(all.begin() + static_cast<long>(at_init.size()), all.end());
    const std::vector<Service> expected_apply = {
        Service::kValidateMemory, Service::kValidateMemory, Service::kValidateMemory, Service::kGetClientInfo,
        Service::kInitCallback,   Service::kInitCallback,   Service::kInitCallback,   Service::kInitCallback,
        Service::kPerformCacheOps, Service::kGetCoreCount,  Service::kGetCoreInfo,    Service::kGetCoreInfo,
        Service::kSetVoteData,    Service::kTranslateCfgs,  Service::kSetClientInfo,  Service::kCommit};
    EXPECT_EQ(at_apply, expected_apply) << names(at_apply);

    // The vote: 0.5 as 50 percent, 2.5e6 cycles per second as 2500 kHz on both
    // cores (both have 512 MACs), the op's bytes rounded up to kB per second.
    const offline_vote_data_t vote = fd::last_vote_data();
    EXPECT_EQ(vote.bus_util_steps[0], 50);
    EXPECT_EQ(vote.bus_util_steps[1], KESU_BU_STEP_UNUSED);
    EXPECT_EQ(vote.cycles_khz[0][0], 2500u);
    EXPECT_EQ(vote.cycles_khz[0][1], 2500u);
    const uint64_t bytes = gemm_model::kInBytes + gemm_model::kWgtBytes + gemm_model::kOutBytes;
    EXPECT_EQ(vote.bw_kbps, (bytes + 999) / 1000);

    // Two runs: power on, the job, power off; the caller's buffers bound.
    const size_t before_run = fd::calls().size();
    const std::vector<int8_t> rows = input_rows();
    void *in = inst->new_io_buffer();
    void *out = inst->new_io_buffer();
    memcpy(in, rows.data(), rows.size());
    ASSERT_EQ(inst->execute(in, out), ORU_SUCCESS);
    ASSERT_EQ(inst->execute(in, out), ORU_SUCCESS);
    fd::wait_async_idle();
    EXPECT_EQ(executed_nodes, (std::vector<uint32_t>{1, 1}));
    size_t power = 0;
    size_t executes = 0;
    const std::vector<fd::Call> log = fd::calls();
    for (size_t i = before_run; i < log.size(); ++i) {
        const fd::Call &c = log[i];
        power += c.service == Service::kPowerManage ? 1 : 0;
        executes += (c.service == Service::kExecuteSync || c.service == Service::kExecuteAsync) ? 1 : 0;
    }
    EXPECT_EQ(power, 4u);
    EXPECT_EQ(executes, 2u);
    const auto *op_list = static_cast<const kesu_hal_client_op_list *>(op->adaptor_context.hal_op_handle);
    uint32_t in_addr = 0, out_addr = 0;
    ASSERT_EQ(accmem_to_addr32(in, &in_addr), 0);
    ASSERT_EQ(accmem_to_addr32(out, &out_addr), 0);
    EXPECT_EQ(op_list->in_tensor_data, in_addr);
    EXPECT_EQ(op_list->out_tensor_data, out_addr);

    // Deinit closes the instance's client.
    const size_t closes = fd::count(Service::kClose);
    ASSERT_EQ(oru_deinit(inst->handle), ORU_SUCCESS);
    inst->handle = nullptr;
    EXPECT_EQ(fd::count(Service::kClose), closes + 1);
}

TEST_F(PrecompiledGemm, HwJobLayerWithoutPrecompiledSectionsIsRefusedByTheLegacyPath)
{
    // Without VOTING_CYCLES the model takes the legacy path, which translates
    // runtime layers itself: a HW_JOB layer is nothing it can translate.
    mw::HalSpec hal = gemm_model::hal_spec();
    hal.voting.reset();
    Instance inst(gemm_model::model(hal));
    testing::internal::CaptureStdout();
    EXPECT_EQ(inst.init(), ORU_FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kesu v6 - unsupported op type 72 for offloading"), std::string::npos) << out;
    inst.handle = nullptr;
    // Everything opened was closed again.
    EXPECT_EQ(fd::count(Service::kOpen), fd::count(Service::kClose));
}

TEST_F(PrecompiledGemm, FailureAtEachDriverStepReleasesTheInstance)
{
    struct Case {
        const char *name;
        Service service;
        bool at_init;  // the failure ends oru_init (else oru_apply)
    };
    const Case cases[] = {
        {"driver client open", Service::kOpen, true},
        {"memory validation", Service::kValidateMemory, false},
        {"HAL client id", Service::kGetClientInfo, false},
        {"constant flush", Service::kPerformCacheOps, false},
        {"votes", Service::kSetVoteData, false},
        {"op commit (translation)", Service::kTranslateCfgs, false},
        {"client information at commit", Service::kSetClientInfo, false},
        {"client commit", Service::kCommit, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fd::reset();
        fd::fail_next(c.service, kesu_sts_failure);
        {
            Instance inst(gemm_model::model(gemm_model::hal_spec()));
            testing::internal::CaptureStdout();
            const ORU_RESULT init = inst.init();
            ORU_RESULT apply = ORU_FAIL;
            if (init == ORU_SUCCESS) {
                apply = inst.apply();
            }
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(init == ORU_SUCCESS, !c.at_init) << out;
            EXPECT_NE(apply, ORU_SUCCESS) << out;
            if (init == ORU_SUCCESS) {
                EXPECT_EQ(inst.ctx()->status_flags & BRELL_STATUS_APPLIED, 0u);
            }
            EXPECT_EQ(fd::count(c.service) >= 1, true);
        }
        // Every client that opened was closed again (a failed open opened none).
        const size_t failed_opens = c.service == Service::kOpen ? 1 : 0;
        EXPECT_EQ(fd::count(Service::kOpen) - failed_opens, fd::count(Service::kClose));
    }
}

}  // namespace
