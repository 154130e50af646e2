// Registration of the caller's buffers with the driver client through the
// offload manager: the types it accepts, what reaches the driver, the driver's
// refusals passed up, the I/O registration that always answers 0, and the
// clears.
#include <gtest/gtest.h>

#include <cstdint>

#include "kesu_fake_driver.h"
#include "oru_adaptor_offload_manager.h"

namespace {

namespace fd = kesu_fake_driver;

// Both hooks reset the fake driver, because the tests count entries over its whole call log and
// read them by index from 0.
class AdaptorBufferInfo : public testing::Test {
protected:
    void SetUp() override { fd::reset(); }
    void TearDown() override { fd::reset(); }
};

TEST_F(AdaptorBufferInfo, RegistersCallerBuffersAndPassesRefusalsUp)
{
    alignas(64) static uint8_t buf[256];
    struct Case {
        const char *name;
        void *address;
        uint32_t size;
        uint32_t type;
        ORU_RESULT result;
        bool reaches_driver;
    };
    // Types 0 to 2 are forwarded, while 3 and 7 fail before any driver call. A null address or
    // zero size is not checked up front: the call is still logged, and the failure comes from the
    // driver.
    const Case cases[] = {
        {"scratch", buf, sizeof(buf), 0, ORU_SUCCESS, true},
        {"persistent", buf, sizeof(buf), 1, ORU_SUCCESS, true},
        {"model", buf, sizeof(buf), 2, ORU_SUCCESS, true},
        {"I/O type is not a caller buffer", buf, sizeof(buf), 3, ORU_FAIL, false},
        {"unknown type", buf, sizeof(buf), 7, ORU_FAIL, false},
        {"no address: the driver refuses", nullptr, sizeof(buf), 0, ORU_FAIL, true},
        {"no size: the driver refuses", buf, 0, 1, ORU_FAIL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one logged call or none, so entries of the case before must be
        // gone. Without this reset the second case would find 2.
        fd::reset();
        EXPECT_EQ(oru_adaptor_offload_manager_set_buffer_info(c.address, c.size, c.type), c.result);
        const std::vector<fd::Call> log = fd::calls_of(fd::Service::kSetBufferInfo);
        // This must be an ASSERT, since log[0] is read next and an empty log would be indexed out
        // of range. A failure here ends the whole test, so later cases do not run.
        ASSERT_EQ(log.size(), c.reaches_driver ? 1u : 0u);
        if (c.reaches_driver) {
            EXPECT_EQ(log[0].ptr, c.address);
            EXPECT_EQ(log[0].a, c.type);
            EXPECT_EQ(log[0].b, c.size);
        }
    }
    // A failing driver is passed up.
    fd::reset();
    // The arguments below are those of the "scratch" case, which succeeded, so ORU_FAIL can only
    // stem from the failure armed here.
    fd::fail_next(fd::Service::kSetBufferInfo, kesu_sts_failure);
    EXPECT_EQ(oru_adaptor_offload_manager_set_buffer_info(buf, sizeof(buf), 0), ORU_FAIL);
}

TEST_F(AdaptorBufferInfo, IoBuffersAreType3AndAlwaysAnswer0)
{
    alignas(64) static uint8_t buf[128];
    EXPECT_EQ(oru_adaptor_offload_manager_set_io_buffer_info(buf, sizeof(buf)), ORU_SUCCESS);
    // A buffer the driver refuses is left unregistered.
    EXPECT_EQ(oru_adaptor_offload_manager_set_io_buffer_info(nullptr, 0), ORU_SUCCESS);
    // Both calls answer success, so only the log shows that the null buffer was also sent to the
    // driver, again as type 3.
    const std::vector<fd::Call> log = fd::calls_of(fd::Service::kSetBufferInfo);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].a, 3u);
    EXPECT_EQ(log[0].ptr, buf);
    EXPECT_EQ(log[1].a, 3u);
}

TEST_F(AdaptorBufferInfo, ClearsOneTypeOrAllOfThem)
{
    EXPECT_EQ(oru_adaptor_offload_manager_clear_buffer_info(2), ORU_SUCCESS);
    EXPECT_EQ(oru_adaptor_offload_manager_clear_all_buffer_info(), ORU_SUCCESS);
    const std::vector<fd::Call> log = fd::calls_of(fd::Service::kClearBufferInfo);
    // One entry comes from the single clear and five from the clear of all types, which goes
    // through 0 to 4 in ascending order. Entry 0 is therefore type 2, and entries 1 to 5 are types
    // 0 to 4.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].a, 2u);
    for (uint32_t t = 0; t < 5; ++t) {
        EXPECT_EQ(log[1 + t].a, t);
    }
    fd::fail_next(fd::Service::kClearBufferInfo, kesu_sts_failure);
    EXPECT_EQ(oru_adaptor_offload_manager_clear_buffer_info(0), ORU_FAIL);
    fd::fail_next(fd::Service::kClearBufferInfo, kesu_sts_failure, 1);
    EXPECT_EQ(oru_adaptor_offload_manager_clear_all_buffer_info(), ORU_FAIL);
}

}  // namespace
