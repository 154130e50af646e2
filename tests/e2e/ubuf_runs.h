// Runs shared by the unified-buffer tests: the host twin's outputs, layer
// dumps switched on for an instance, and one model run by several instances
// at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "oru_event_interface.h"

namespace ubuf_runs {

// The host twin's output of each input.
inline std::vector<std::vector<uint8_t>> host_outputs(const vadmodel::DenseNet &net,
                                                      const std::vector<std::vector<uint8_t>> &inputs)
{
    std::vector<std::vector<uint8_t>> out(inputs.size());
    e2e::RuntimeRunner host;
    EXPECT_EQ(host.init(oru_model_writer::write_model(vadmodel::host_model_desc(net)).bytes), 0);
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(host.run(inputs[i], &out[i]), 0);
    EXPECT_EQ(host.deinit(), 0);
    return out;
}

inline ORU_RESULT ignore_event(uint32_t, const void *, void *)
{
    return ORU_SUCCESS;
}

// Layer dumps on (their events ignored): the instance writes every
// intermediate to memory.
inline int enable_dumps(oruh_t h)
{
    int r = oru_event_register(h, ignore_event, nullptr);
    return r != ORU_SUCCESS ? r : oru_event_enable(h, ORU_EVENT_LAYER_DUMP);
}

// How the instances are made: init flags, and layer dumps on or not.
struct Mode {
    const char *name;
    uint32_t init_flags;
    bool dumps;
};

// `threads` threads, an instance each, start together and run `runs`
// executions each over `inputs` (thread t starting at input t); every output
// is compared with `want`. The counts of failed calls and wrong outputs.
struct Tally {
    int failed, wrong;
};
inline Tally run_at_once(const std::vector<uint8_t> &model, const Mode &m, int threads, int runs,
                         const std::vector<std::vector<uint8_t>> &inputs, const std::vector<std::vector<uint8_t>> &want)
{
    const int kInputs = static_cast<int>(inputs.size());
    std::atomic<int> wrong{0}, failed{0}, ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            e2e::RuntimeRunner r;
            const int rc = m.dumps ? r.init(model, m.init_flags, enable_dumps) : r.init(model, m.init_flags);
            ready++;
            if (rc != 0) {
                failed++;
                return;
            }
            while (ready.load() < threads) std::this_thread::yield();
            for (int k = 0; k < runs; ++k) {
                const size_t i = static_cast<size_t>((k + t) % kInputs);
                std::vector<uint8_t> got;
                if (r.run(inputs[i], &got) != 0) {
                    failed++;
                } else if (got != want[i]) {
                    wrong++;
                }
            }
            r.deinit();
        });
    }
    for (std::thread &th : pool) th.join();
    return {failed.load(), wrong.load()};
}

}  // namespace ubuf_runs
