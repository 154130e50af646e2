#include "accmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

TEST(AccMem, BlocksLieBelow4GAndHonourAlignment)
{
    const size_t aligns[] = {0, 8, 64, 256, 4096, 65536};
    const size_t sizes[] = {1, 100, 4096, 5000, 1 << 20};
    std::vector<void *> live;
    for (size_t a : aligns) {
        for (size_t s : sizes) {
            void *p = accmem_alloc(s, a);
            ASSERT_NE(p, nullptr) << "size " << s << " align " << a;
            EXPECT_TRUE(accmem_is_low(p, s));
            if (a) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
            }
            EXPECT_EQ(accmem_size(p), s);
            // Zero-filled and writable over its whole length.
            const auto *b = static_cast<unsigned char *>(p);
            EXPECT_EQ(b[0], 0);
            EXPECT_EQ(b[s - 1], 0);
            memset(p, 0xA5, s);
            live.push_back(p);
        }
    }
    for (void *p : live) accmem_free(p);
}

TEST(AccMem, RefusesBadRequests)
{
    EXPECT_EQ(accmem_alloc(0, 64), nullptr);
    EXPECT_EQ(accmem_alloc(64, 48), nullptr);          // not a power of two
    EXPECT_EQ(accmem_alloc(size_t{3} << 31, 64), nullptr);  // cannot fit below 4 GB
    accmem_free(nullptr);
    int local = 0;
    accmem_free(&local);  // not ours: reported and ignored
    EXPECT_EQ(accmem_size(&local), 0u);
}

TEST(AccMem, ConvertsLowAddressesAndRefusesHighOnes)
{
    void *p = accmem_alloc(256, 256);
    ASSERT_NE(p, nullptr);
    uint32_t a = 0;
    ASSERT_EQ(accmem_to_addr32(p, &a), 0);
    EXPECT_EQ(static_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(p));
    accmem_free(p);

    struct Case { uint64_t addr; int rc; uint32_t value; };
    const Case cases[] = {
        {0, 0, 0},
        {0xFFFFFFFFull, 0, 0xFFFFFFFFu},
        {0x100000000ull, -1, 0x1234},  // the first address that does not fit
        {0x100000010ull, -1, 0x1234},  // would truncate to 0x10
        {~0ull, -1, 0x1234},
    };
    for (const Case &c : cases) {
        uint32_t out = 0x1234;
        EXPECT_EQ(accmem_addr_to_addr32(c.addr, &out), c.rc) << std::hex << c.addr;
        EXPECT_EQ(out, c.value) << std::hex << c.addr;
    }
    // Ordinary heap memory on this host usually lies above 4 GB; whichever it is,
    // the conversion must never truncate.
    auto heap = std::make_unique<char[]>(64);
    uint32_t h = 0;
    const uint64_t ha = reinterpret_cast<uintptr_t>(heap.get());
    EXPECT_EQ(accmem_to_addr32(heap.get(), &h), ha < (1ull << 32) ? 0 : -1);
    EXPECT_FALSE(accmem_is_low(reinterpret_cast<void *>(0xFFFFFF00ull), 0x200));
}
