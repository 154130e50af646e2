// The precompiled path from oru_init to oru_deinit through the real runtime and
// adaptor, over the recording fake of the offline HAL and the fake driver: the
// adaptor's calls into both, in one merged order, against a sequence written
// out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_model.h"
#include "oru_model_parser.h"

namespace {

namespace fd = kesu_fake_driver;
namespace fh = kesu_fake_hal;
using chain_model::Instance;
using chain_model::Item;
using chain_model::Kind;

// Both logs as one: each HAL call is placed after the driver calls made
// before it ("drv:<service>", "hal:<step> <op>[ <op2>]").
class MergedLog {
public:
    MergedLog()
    {
        fh::on_call([this](const fh::Call &c) { hal_.push_back({fd::calls().size(), c}); });
    }
    ~MergedLog() { fh::on_call(nullptr); }

    std::vector<std::string> lines() const
    {
        const std::vector<fd::Call> drv = fd::calls();
        std::vector<std::string> out;
        size_t d = 0;
        for (const auto &[before, c] : hal_) {
            for (; d < before && d < drv.size(); ++d) {
                out.push_back(std::string("drv:") + fd::service_name(drv[d].service));
            }
            std::string line = std::string("hal:") + fh::step_name(c.step);
            if (c.op >= 0) {
                line += " " + std::to_string(c.op);
            }
            if (c.op2 >= 0) {
                line += " " + std::to_string(c.op2);
            }
            out.push_back(line);
        }
        for (; d < drv.size(); ++d) {
            out.push_back(std::string("drv:") + fd::service_name(drv[d].service));
        }
        return out;
    }

private:
    std::vector<std::pair<size_t, fh::Call>> hal_;
};

std::string joined(const std::vector<std::string> &v, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < v.size(); ++i) {
        s += v[i] + "\n";
    }
    return s;
}

// The lines added since `mark`, and `mark` moved past them.
std::vector<std::string> since(const MergedLog &log, size_t *mark)
{
    const std::vector<std::string> all = log.lines();
    std::vector<std::string> out(all.begin() + static_cast<long>(*mark), all.end());
    *mark = all.size();
    return out;
}

class GoldenSequence : public chain_model::FakeHalTest {
protected:
    void SetUp() override
    {
        // The process's one-time core query (a temporary driver client) is
        // made before the logs start, whichever test ran first.
        ASSERT_NE(get_mla_info(), nullptr);
        FakeHalTest::SetUp();
    }
    void TearDown() override
    {
        EXPECT_TRUE(fh::violations().empty()) << joined(fh::violations());
        FakeHalTest::TearDown();
    }
};

TEST_F(GoldenSequence, PrecompiledPathFromInitToDeinit)
{
    MergedLog log;
    size_t mark = 0;
    // Two linkable accelerator layers: the second joins the first's group.
    Instance inst(chain_model::model({Item{Kind::kHw}, Item{Kind::kHw}}));

    ASSERT_EQ(inst.init(), ORU_SUCCESS);
    // The instance's driver client and the HAL's pre-initialisation; the
    // default affinity; then, while the memory is planned, each op's
    // pre-sizing, finalisation and the client's total memory.
    const std::vector<std::string> at_init = {
        "drv:open",       "hal:preinit_get_mem", "hal:preinit_init",     "drv:get_core_count",
        "hal:op_preinit", "hal:op_preinit",      "hal:preinit_finalize", "hal:preinit_get_total_mem"};
    EXPECT_EQ(since(log, &mark), at_init) << joined(log.lines());

    ASSERT_EQ(inst.apply(), ORU_SUCCESS);
    // Memory validation, the HAL client in the adaptor's static memory, the
    // constant flush, op init with the first binding per layer, the link, the
    // bytes per op, the votes, the head's commit, the client's commit.
    const std::vector<std::string> at_apply = {
        "drv:validate_memory", "drv:validate_memory", "drv:validate_memory", "hal:client_init",
        "drv:perform_cache_ops", "hal:op_init 0",     "hal:op_set_io 0",     "hal:op_init 1",
        "hal:op_set_io 1",     "hal:link 0 1",        "hal:op_calc_bw 0",    "hal:op_calc_bw 1",
        "drv:get_core_count",  "drv:get_core_info",   "drv:get_core_info",   "drv:set_vote_data",
        "hal:op_commit 0",     "drv:set_client_info", "drv:commit"};
    EXPECT_EQ(since(log, &mark), at_apply) << joined(log.lines());

    // Runs, each between power on and off: new model buffers re-bind the two
    // layers that touch them; the first run after apply then resets every
    // layer (a reset loads initial states into the buffers just bound); the
    // head's process runs the group; the same buffers again re-bind nothing.
    void *in = inst.new_io_buffer();
    void *out = inst.new_io_buffer();
    ASSERT_EQ(inst.execute(in, out), ORU_SUCCESS);
    const std::vector<std::string> run1 = {"drv:power_manage", "hal:op_set_io 0", "hal:op_set_io 1",
                                           "hal:op_reset 0",   "hal:op_reset 1",  "hal:process 0",
                                           "drv:power_manage"};
    EXPECT_EQ(since(log, &mark), run1) << joined(log.lines());
    ASSERT_EQ(inst.execute(in, out), ORU_SUCCESS);
    const std::vector<std::string> run2 = {"drv:power_manage", "hal:process 0", "drv:power_manage"};
    EXPECT_EQ(since(log, &mark), run2) << joined(log.lines());

    // Reset of each accelerator layer.
    for (uint32_t i : {0u, 1u}) {
        oru_layer_reset_t reset = {ORU_RESET_FLAG_ONE_LAYER, i};
        ASSERT_EQ(oru_reset(inst.handle, &reset), ORU_SUCCESS);
    }
    EXPECT_EQ(since(log, &mark), (std::vector<std::string>{"hal:op_reset 0", "hal:op_reset 1"}))
        << joined(log.lines());

    // What the calls carried.
    const std::vector<fh::Call> hal = fh::calls();
    auto first = [&hal](fh::Step s, int32_t op) {
        for (const fh::Call &c : hal) {
            if (c.step == s && (op < 0 || c.op == op)) {
                return c;
            }
        }
        ADD_FAILURE() << "no " << fh::step_name(s) << " of op " << op;
        return fh::Call{s};
    };
    // Pre-init: asynchronous jobs only. Client: full offload in the op, the
    // default affinity (soft, core 1: both cores fit the model, the last is
    // chosen), asynchronous jobs, linking.
    EXPECT_EQ(first(fh::Step::kPreinitInit, -1).word, HAL_CLIENT_CFG_ENABLE_ASYNC);
    EXPECT_EQ(first(fh::Step::kClientInit, -1).word, HAL_CLIENT_CFG_FULL_OFFLOAD_IN_OP | (2u << HAL_CLIENT_CFG_CORE_ID_SHIFT) |
                                                         HAL_CLIENT_CFG_ENABLE_ASYNC | HAL_CLIENT_CFG_ENABLE_LINKING);
    // Each op's pre-sizing and init name the layer's own metadata.
    std::vector<const void *> preinit_meta;
    for (const fh::Call &c : hal) {
        if (c.step == fh::Step::kOpPreinit) {
            preinit_meta.push_back(c.meta);
        }
    }
    for (int32_t i : {0, 1}) {
        const void *meta = reinterpret_cast<const HwOp *>(inst.layer(i))->hal_meta;
        ASSERT_EQ(preinit_meta.size(), 2u);
        EXPECT_EQ(preinit_meta[static_cast<size_t>(i)], meta);
        EXPECT_EQ(first(fh::Step::kOpInit, i).meta, meta);
    }
    // Link flags: neither output write-back nor loopback refused.
    EXPECT_EQ(first(fh::Step::kLink, 0).word, 0u);
    // The first run binds the caller's input to the head and output to the last.
    const fh::Call *set_in = nullptr;
    const fh::Call *set_out = nullptr;
    for (const fh::Call &c : hal) {
        if (c.step == fh::Step::kOpSetIo && c.in0 == in) {
            set_in = &c;
        }
        if (c.step == fh::Step::kOpSetIo && c.out0 == out) {
            set_out = &c;
        }
    }
    ASSERT_NE(set_in, nullptr);
    ASSERT_NE(set_out, nullptr);
    EXPECT_EQ(set_in->op, 0);
    EXPECT_EQ(set_out->op, 1);
    EXPECT_EQ(set_in->n_in, 2);  // input and weights
    EXPECT_EQ(set_out->n_out, 1);
    EXPECT_FALSE(first(fh::Step::kProcess, 0).profile);
    // The vote counts the DDR bytes of both ops (1000 + 2000) in kB.
    EXPECT_EQ(fd::last_vote_data().bw_kbps, 3u);

    ASSERT_EQ(inst.deinit(), ORU_SUCCESS);
    EXPECT_EQ(since(log, &mark), (std::vector<std::string>{"hal:client_deinit", "drv:close"})) << joined(log.lines());
    EXPECT_EQ(fh::live_clients(), 0u);
}

}  // namespace
