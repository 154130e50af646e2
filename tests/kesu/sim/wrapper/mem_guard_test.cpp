// The cores' memory guard on its own: the regions an owner registers, the
// scope a job of a claimed chain gets, and which transfers that scope admits.
// Reads may use any region; writes only a writable one, never a byte of a
// read-only one (node configurations, constants, inputs), even where the
// caller laid a writable region over it.
#include <gtest/gtest.h>

#include <cstdint>

#include "Kesu_MemGuard.h"

namespace {

constexpr uint64_t kOwner = 0x7001;
constexpr uint64_t kHead = 0x10000;
constexpr uint32_t kRo = KESU_DERVA_MEM_GUARD_READ_ONLY;

class MemGuardScope : public testing::Test {
protected:
    void TearDown() override { kesu_derva_mem_guard_remove(kOwner, KESU_DERVA_MEM_GUARD_ALL_TYPES); }
};

TEST_F(MemGuardScope, ReadsUseEveryRegionWritesOnlyWritableOnes)
{
    // Read-only 0x10000..0x11000 (type 2), writable 0x20000..0x20100 (type 0)
    // and 0x10800..0x10900 (type 3, laid over the read-only one).
    ASSERT_EQ(0, kesu_derva_mem_guard_add(kOwner, 2 | kRo, 0x10000, 0x1000));
    ASSERT_EQ(0, kesu_derva_mem_guard_add(kOwner, 0, 0x20000, 0x100));
    ASSERT_EQ(0, kesu_derva_mem_guard_add(kOwner, 3, 0x10800, 0x100));
    kesu_derva_mem_guard_bind_chain(kOwner, kHead);
    const auto scope = kesu_derva_mem_guard_scope(kHead);
    ASSERT_NE(scope, nullptr);
    struct Case {
        const char *name;
        uint64_t addr, size;
        bool read, write;
    } cases[] = {
        {"inside the read-only region", 0x10000, 0x80, true, false},
        {"last byte of the read-only region", 0x10FFF, 1, true, false},
        {"past the read-only region", 0x10FF0, 0x20, false, false},
        {"inside the writable region", 0x20000, 0x100, true, true},
        {"one byte past the writable region", 0x20000, 0x101, false, false},
        {"just below the writable region", 0x1FFFF, 2, false, false},
        {"writable region over the read-only one", 0x10800, 0x10, true, false},
        {"nothing", 0x50000, 0, true, true},
        {"between the regions", 0x18000, 4, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read, scope->admits(c.addr, c.size));
        EXPECT_EQ(c.read, scope->admits(c.addr, c.size, false));
        EXPECT_EQ(c.write, scope->admits(c.addr, c.size, true));
    }
}

TEST_F(MemGuardScope, RemovingATypeTakesItsReadOnlyRegionsToo)
{
    ASSERT_EQ(0, kesu_derva_mem_guard_add(kOwner, 2 | kRo, 0x10000, 0x1000));
    ASSERT_EQ(0, kesu_derva_mem_guard_add(kOwner, 1, 0x20000, 0x1000));
    kesu_derva_mem_guard_bind_chain(kOwner, kHead);
    kesu_derva_mem_guard_remove(kOwner, 2);
    auto scope = kesu_derva_mem_guard_scope(kHead);
    ASSERT_NE(scope, nullptr);
    EXPECT_FALSE(scope->admits(0x10000, 16));
    EXPECT_TRUE(scope->admits(0x20000, 16, true));
    // The read-only bit in the type given to remove names the same type.
    kesu_derva_mem_guard_remove(kOwner, 1 | kRo);
    EXPECT_EQ(kesu_derva_mem_guard_scope(kHead), nullptr) << "an owner without regions is unconfined";
}

}  // namespace
