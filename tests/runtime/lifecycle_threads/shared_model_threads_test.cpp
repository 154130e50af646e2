// Instances created, applied and released concurrently on one model buffer:
// the runtime block, the handle table, the ownership and the registry stay
// consistent.
#include <atomic>
#include <thread>

#include "../lifecycle/support/lifecycle_fixture.h"
#include "oru_op_sizes.h"
#include "oru_op_tables.h"

namespace {

// Load entry without shared counters (the fakes' counters are not for threads).
ORU_RESULT quiet_load(oru_op_layer *layer)
{
    layer->size = static_cast<int16_t>(oru_op_layer_online_size(layer->offline_layer_ptr, layer->input_count));
    return ORU_SUCCESS;
}

TEST_F(LifecycleTest, ConcurrentInstancesOnOneModelBuffer)
{
    // Both layer types of host_model, 20 and 2, get quiet_load before any thread starts, so this
    // shared table is not written while instances load.
    for (uint32_t type : {20u, 2u}) {
        oru_op_init_fptr_table[type] = {nullptr, quiet_load};
    }
    oru_op_exec_fptr_table[2].reset = nullptr;
    ModelUnderTest m(host_model());
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    // The capture covers the whole process, so it begins before the first thread and ends after
    // the last join.
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                Instance inst;
                if (oru_init(&inst.handle, &m.info, 0) != ORU_SUCCESS) {
                    ++failures;
                    continue;
                }
                // Owners are counted per round, not per thread, so the total may pass 6 and only a
                // lower bound is checked.
                if ((inst.ctx()->flags & BRELL_FLAG_MODEL_OWNER) != 0) {
                    ++owners;
                }
                // The chain stops at the first failed step, so oru_deinit runs only when buffers,
                // apply and lookup all worked, and before inst frees those buffers.
                if (inst.give_buffers() != ORU_SUCCESS || oru_apply(inst.handle) != ORU_SUCCESS ||
                    oruh_manager_get_oru_instance(inst.handle) != inst.ctx() || oru_deinit(inst.handle) != ORU_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(owners.load(), 1);
    // With 6 x 25 successful rounds, each oru_init has had its oru_deinit, so nothing may remain.
    EXPECT_EQ(m.table()->size, 0u);
    EXPECT_EQ(m.runtime_block()->oruh_model_onwer, nullptr);
    EXPECT_EQ(brell_contexts_count(), 0u);
}

}  // namespace
