// The one-time accelerator core query under concurrent initialisations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_adaptor.h"
#include "oru_model_parser.h"

namespace {

// Eight threads call get_mla_info() at about the same moment, and the fake adaptor's counters then
// show whether they shared one initialisation and left no handle open.
TEST(MlaInfoThreads, ConcurrentCallersShareOneSuccessfulQuery)
{
    fake_adaptor_reset();
    std::atomic<int> ready{0};
    std::vector<const oru_mla_info_t *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until all eight threads have counted in, so early starters cannot finish their
            // query before the others begin.
            while (ready.load() < static_cast<int>(seen.size())) {
            }
            // Needs no lock: each thread writes only its own slot, read after the joins.
            seen[i] = get_mla_info();
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (const oru_mla_info_t *info : seen) {
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->num_cores, 2u);
    }
    EXPECT_EQ(g_fake_adaptor.init_calls, 1);
    EXPECT_EQ(g_fake_adaptor.open_handles, 0);
}

}  // namespace
