// The bump allocator: alignment, rounding, gaps counted as used, the budget.
#include <gtest/gtest.h>

#include <vector>

#include "hal_test_util.h"
#include "kesu_hal_smm.h"

namespace {

// Runs the bump allocator over small regions of a static arena and compares returned pointers, the
// used count and the printed diagnostics with expected values. The table test replays each case's
// requests on one allocator, so position and used size carry over from request to request. The
// remaining tests call the align step, the size rounding and the null-allocator paths directly.
// Used size counts gaps and failed requests as well as granted blocks, so the expected figures are
// running totals.
struct Request {
    uint32_t size;
    uint32_t alignment;
    int64_t expect_offset;  // from the region start; -1: none
    int32_t expect_used;
    bool expect_hole;
};

struct AllocCase {
    const char *name;
    uint32_t start_offset;  // region start relative to a 64-byte boundary
    uint32_t region;
    std::vector<Request> requests;
};

TEST(SimpleMemMgr, AllocationTable) {
    const AllocCase cases[] = {
        {"aligned blocks back to back", 0, 64,
         {{16, 16, 0, 16, false}, {20, 4, 16, 36, false}, {4, 4, 36, 40, false}, {8, 8, 40, 48, false}}},
        {"size rounded up to the alignment", 0, 64, {{20, 8, 0, 24, false}, {1, 8, 24, 32, false}}},
        // 20 bytes at alignment 8 from a position that is a multiple of 4 only:
        // the hole line, then the block starts on the next boundary and the gap
        // is counted (4 + 24 bytes).
        {"unaligned position rounds up", 4, 64, {{20, 8, 4, 28, true}}},
        {"exactly the budget", 0, 32, {{32, 16, 0, 32, false}}},
        {"past the budget fails and stays failed", 0, 32, {{16, 16, 0, 16, false}, {32, 16, -1, 48, false},
                                                          {4, 4, -1, 52, false}}},
        {"gap pushes past the budget", 8, 20, {{16, 16, -1, 24, true}}},
        {"alignment 0 counts as 1", 0, 8, {{3, 0, 0, 3, false}, {5, 0, 3, 8, false}}},
        {"size 0 gives none", 0, 8, {{0, 4, -1, 0, false}}},
    };
    // The 64-byte alignment of the arena makes start_offset alone decide how misaligned a region
    // is. With start 8 and alignment 16, the gap is 8 bytes, and 8 + 16 = 24 exceeds the region of
    // 20.
    alignas(64) static uint8_t arena[256];
    for (const AllocCase &c : cases) {
        SCOPED_TRACE(c.name);
        Kesu_HAL_SimpleMemMgr smm;
        kesu_hal_smm_init(&smm, arena + c.start_offset, c.region);
        // A failed request still adds its size: after 16 of 32 bytes, asking for 32 brings the
        // count to 48, and the next 4 bytes bring it to 52, so even a small request then fails.
        for (const Request &r : c.requests) {
            void *p = nullptr;
            const std::string out = capture_stdout([&] { p = kesu_hal_smm_malloc_algn(&smm, r.size, r.alignment); });
            if (r.expect_offset < 0) {
                EXPECT_EQ(p, nullptr);
            } else {
                EXPECT_EQ(static_cast<uint8_t *>(p), arena + c.start_offset + r.expect_offset);
                if (r.alignment > 1) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.alignment, 0u);
                }
            }
            EXPECT_EQ(smm.used_size, r.expect_used);
            EXPECT_EQ(out.find("potential hole created") != std::string::npos, r.expect_hole) << out;
            // A request of size 0 also yields null but uses no budget, so the over-budget message
            // is not demanded for it.
            if (r.expect_offset < 0 && r.size != 0) {
                EXPECT_NE(out.find("Using more memory than allocated"), std::string::npos) << out;
            }
        }
    }
}

TEST(SimpleMemMgr, AlignMovesPositionAndCountsTheGap) {
    alignas(64) static uint8_t arena[128];
    Kesu_HAL_SimpleMemMgr smm;
    kesu_hal_smm_init(&smm, arena + 4, 100);
    EXPECT_EQ(kesu_hal_smm_algn(&smm, 64), HAL_SUCCESS);
    EXPECT_EQ(smm.mem, arena + 64);
    // The region starts 4 bytes past a 64-byte boundary, so reaching the next one costs 64 - 4 =
    // 60 bytes.
    EXPECT_EQ(smm.used_size, 60);
    EXPECT_EQ(kesu_hal_smm_algn(&smm, 64), HAL_SUCCESS);  // already aligned: no gap
    EXPECT_EQ(smm.used_size, 60);

    Kesu_HAL_SimpleMemMgr small;
    kesu_hal_smm_init(&small, arena + 4, 8);
    std::string out = capture_stdout([&] { EXPECT_EQ(kesu_hal_smm_algn(&small, 64), HAL_FAIL); });
    EXPECT_EQ(count_err_lines(out), 1);
    EXPECT_EQ(small.mem, arena + 64);  // moved all the same
    // The earlier gap of 60 already exceeds the budget of 8, so a request that needs no gap of its
    // own fails too.
    out = capture_stdout([&] { EXPECT_EQ(kesu_hal_smm_malloc_algn(&small, 4, 4), nullptr); });
    EXPECT_EQ(count_err_lines(out), 1);
}

TEST(SimpleMemMgr, RoundedSizeIn64Bits) {
    struct {
        uint64_t size;
        uint32_t alignment;
        uint64_t expect;
    } cases[] = {{0, 8, 0}, {1, 8, 8}, {8, 8, 8}, {9, 64, 64}, {5, 0, 5}, {0xFFFFFFFFull, 64, 0x100000000ull}};
    // The last row rounds up to 2 to the power 32, which a 32-bit result would wrap to 0.
    for (const auto &c : cases) EXPECT_EQ(kesu_hal_smm_malloc_algn_size(c.size, c.alignment), c.expect);
}

TEST(SimpleMemMgr, MissingAllocatorGivesNone) {
    kesu_hal_smm_init(nullptr, nullptr, 8);
    EXPECT_EQ(kesu_hal_smm_malloc_algn(nullptr, 8, 8), nullptr);
    EXPECT_EQ(kesu_hal_smm_algn(nullptr, 8), HAL_FAIL);
}

}  // namespace
