// Device-invocation framework: registry, handle numbering and table, open,
// invoke, close, the driver's start and stop, copies and callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sarn_vyx.h"
#include "test_devices.h"
#include "test_util.h"

namespace {

// Every test starts and ends with no handle open (the framework stopped).
class SarnVyx : public testing::Test {
protected:
    void SetUp() override
    {
        reset_test_device();
        ASSERT_EQ(fake_driver().inits.load(), fake_driver().deinits.load()) << "a handle is left open";
        inits_ = fake_driver().inits;
        deinits_ = fake_driver().deinits;
    }
    void TearDown() override
    {
        reset_test_device();
        EXPECT_EQ(fake_driver().inits.load(), fake_driver().deinits.load()) << "a handle is left open";
        EXPECT_EQ(0, fake_driver().order_errors.load());
    }
    int starts() const { return fake_driver().inits - inits_; }
    int stops() const { return fake_driver().deinits - deinits_; }

    static int open_test(const char *path = kTestDevice) { return sarn_vyx_open(path); }
    // The number the next successful open must return: 101 in a fresh
    // process, else one more than the last handle handed out.
    static int next_handle()
    {
        const int last = test_device().last_opened_handle;
        return last == 0 ? SARN_VYX_FIRST_HANDLE : last + 1;
    }

    int inits_ = 0;
    int deinits_ = 0;
};

std::string captured() { return testing::internal::GetCapturedStdout(); }

}  // namespace

// Handles count up from 101 across closes and restarts; none is reused.
TEST_F(SarnVyx, HandlesNumberFrom101AndAreNeverReused)
{
    const int expected = next_handle();
    const int a = open_test();
    EXPECT_EQ(expected, a);
    if (expected == SARN_VYX_FIRST_HANDLE) {
        EXPECT_EQ(101, a);
    }
    const int b = open_test();
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(1, starts());
    EXPECT_EQ(0, sarn_vyx_close(a));
    const int c = open_test();
    EXPECT_EQ(a + 2, c);
    EXPECT_EQ(0, sarn_vyx_close(b));
    EXPECT_EQ(0, sarn_vyx_close(c));
    EXPECT_EQ(1, starts());
    EXPECT_EQ(1, stops());
}

// The first open starts the driver (stub device first), the last close stops
// it, and the next open starts it again with fresh handle numbers.
TEST_F(SarnVyx, OpenCloseOpenRestartsTheDriver)
{
    const int haldra = fake_driver().haldra_inits;
    const int h1 = open_test();
    ASSERT_GT(h1, 0);
    EXPECT_EQ(1, starts());
    EXPECT_EQ(haldra + 1, fake_driver().haldra_inits.load());
    EXPECT_EQ(0, sarn_vyx_close(h1));
    EXPECT_EQ(1, stops());
    const int h2 = open_test();
    EXPECT_EQ(h1 + 1, h2);
    EXPECT_EQ(2, starts());
    EXPECT_EQ(42, sarn_vyx_handle_invoke(h2, kMethodRecord));
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(h1, kMethodRecord));
    EXPECT_EQ(0, sarn_vyx_close(h2));
    EXPECT_EQ(2, stops());
}

TEST_F(SarnVyx, UnregisteredPathFailsYetStartsAndStopsTheDriver)
{
    const int expected = next_handle();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_open("/dev/not_there"));
    EXPECT_EQ("ERROR: Driver /dev/not_there is not registered!\n\n", captured());
    EXPECT_EQ(1, starts());
    EXPECT_EQ(1, stops());  // no handle is open, so the framework stops again

    EXPECT_EQ(-1, sarn_vyx_open(nullptr));
    EXPECT_EQ(1, starts());

    const int h = open_test();  // the failure used up no handle number
    EXPECT_EQ(expected, h);
    EXPECT_EQ(0, sarn_vyx_close(h));
}

TEST_F(SarnVyx, InvokeOfUnknownHandleCallsNothing)
{
    // No table yet.
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(5000, kMethodRecord, 1));
    const int h = open_test();
    ASSERT_GT(h, 0);
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(h + 1000, kMethodRecord, 1));
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(0, kMethodRecord));
    TestClient *c = test_client_of(h);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(nullptr, c->invoked_with);
    EXPECT_EQ(0, sarn_vyx_close(h));
}

// Value and pointer arguments travel as full pointer-sized words: a negative
// value keeps its sign, a 64-bit value and a pointer keep every bit, and
// missing words arrive as 0. The object passed is the client's own.
TEST_F(SarnVyx, InvokeByMethodPassesValueAndPointerWords)
{
    const int h = open_test();
    ASSERT_GT(h, 0);
    TestClient *c = test_client_of(h);
    ASSERT_NE(nullptr, c);

    uint64_t target = 0;
    EXPECT_EQ(42, sarn_vyx_handle_invoke(h, kMethodRecord, -1, &target, uint64_t{0x123456789ABCDEF0},
                                         uint8_t{7}, nullptr));
    EXPECT_EQ(&c->obj, c->invoked_with);
    EXPECT_EQ(~uintptr_t{0}, c->words[0]);
    EXPECT_EQ(static_cast<int>(c->words[0]), -1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&target), c->words[1]);
    EXPECT_EQ(uintptr_t{0x123456789ABCDEF0}, c->words[2]);
    EXPECT_EQ(7u, c->words[3]);
    for (int i = 4; i < SARN_VYX_MAX_ARGS; i++) EXPECT_EQ(0u, c->words[i]) << i;

    // All nine words, through the raw entry with its count.
    EXPECT_EQ(42, sarn_vyx_handle_invoke_impl(11, h, kMethodRecord, uintptr_t{1}, uintptr_t{2},
                                              uintptr_t{3}, uintptr_t{4}, uintptr_t{5}, uintptr_t{6},
                                              uintptr_t{7}, uintptr_t{8}, uintptr_t{9}));
    for (int i = 0; i < SARN_VYX_MAX_ARGS; i++) EXPECT_EQ(uintptr_t(i + 1), c->words[i]) << i;
    // No words at all.
    EXPECT_EQ(42, sarn_vyx_handle_invoke_impl(2, h, kMethodRecord));
    for (int i = 0; i < SARN_VYX_MAX_ARGS; i++) EXPECT_EQ(0u, c->words[i]) << i;

    // A pointer argument the device writes through, with a value beyond 32 bits.
    EXPECT_EQ(0, sarn_vyx_handle_invoke(h, kMethodStore, &target, uint64_t{0xFEDCBA9876543210}));
    EXPECT_EQ(0xFEDCBA9876543210u, target);

    // Argument counts outside 2..11 are refused.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_handle_invoke_impl(12, h, kMethodRecord));
    EXPECT_EQ(-1, sarn_vyx_handle_invoke_impl(1, h, kMethodRecord));
    EXPECT_NE(std::string::npos, captured().find("ERROR: invalid invocation argument count"));

    // Methods the device leaves to the default handler answer 0.
    EXPECT_EQ(0, sarn_vyx_handle_invoke(h, 999u, 1, 2, 3));
    EXPECT_EQ(0, sarn_vyx_close(h));
}

TEST_F(SarnVyx, CloseByHandleReleasesOnceAndForgetsTheHandle)
{
    const int h = open_test();
    const int other = open_test();
    ASSERT_GT(h, 0);
    const int releases = test_device().releases;
    EXPECT_EQ(0, sarn_vyx_close(h));
    EXPECT_EQ(releases + 1, test_device().releases.load());
    EXPECT_EQ(nullptr, test_client_of(h));
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(h, kMethodRecord));
    EXPECT_EQ(0, sarn_vyx_close(h));  // unknown now: 0, nothing happens
    EXPECT_EQ(releases + 1, test_device().releases.load());
    EXPECT_EQ(0, stops());
    EXPECT_EQ(42, sarn_vyx_handle_invoke(other, kMethodRecord));  // the other handle still works
    EXPECT_EQ(0, sarn_vyx_close(other));
    EXPECT_EQ(1, stops());
    EXPECT_EQ(0, sarn_vyx_close(other));  // no table any more: 0
}

// The table holds 100 handles. The 101st open fails in the device's open
// method; once a handle is closed, an open succeeds again. The failed open is
// not counted, so closing the 100 handles stops the driver.
TEST_F(SarnVyx, HundredHandleLimit)
{
    std::vector<int> handles;
    for (int i = 0; i < SARN_VYX_MAX_CLIENTS; i++) {
        const int h = open_test();
        ASSERT_GT(h, 0) << i;
        handles.push_back(h);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_open(kTestDevice));
    const std::string out = captured();
    EXPECT_NE(std::string::npos, out.find("ERROR: Reached maximum number of driver clients!\n"));
    EXPECT_NE(std::string::npos, out.find("ERROR: Failed to open driver /dev/sarn_test\n\n"));

    EXPECT_EQ(0, sarn_vyx_close(handles[37]));
    const int again = open_test();
    EXPECT_EQ(handles.back() + 1, again);
    handles[37] = again;
    for (int h : handles) EXPECT_EQ(0, sarn_vyx_close(h));
    EXPECT_EQ(1, starts());
    EXPECT_EQ(1, stops());
}

// A device whose open fails after entering the handle leaves no entry behind,
// and the count of open handles stays right.
TEST_F(SarnVyx, FailedOpenLeavesNoEntryAndIsNotCounted)
{
    const int keep = open_test();
    ASSERT_GT(keep, 0);
    test_device().open_result = -5;
    test_device().enter_before_fail = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_open(kTestDevice));
    captured();
    const int offered = test_device().last_offered_handle;
    EXPECT_EQ(-1, sarn_vyx_handle_invoke(offered, kMethodRecord));
    reset_test_device();

    EXPECT_EQ(offered, open_test());  // the number was not used up
    EXPECT_EQ(0, sarn_vyx_close(offered));
    EXPECT_EQ(0, stops());
    EXPECT_EQ(0, sarn_vyx_close(keep));
    EXPECT_EQ(1, stops());
}

// A close that the device refuses leaves the handle open and counted; the
// driver stops only when it is really closed.
TEST_F(SarnVyx, FailedCloseKeepsTheHandleOpen)
{
    const int h = open_test();
    ASSERT_GT(h, 0);
    test_device().close_result = 7;
    EXPECT_EQ(7, sarn_vyx_close(h));
    EXPECT_EQ(0, stops());
    EXPECT_EQ(42, sarn_vyx_handle_invoke(h, kMethodRecord));
    test_device().close_result = 0;
    EXPECT_EQ(0, sarn_vyx_close(h));
    EXPECT_EQ(1, stops());
}

TEST_F(SarnVyx, RegistrationRefusesIncompleteObjectsAndKeepsTheFirst)
{
    auto invoke = [](int, sarn_vyx_obj_t *, uint32_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                     sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                     sarn_vyx_arg_t) { return -1; };
    auto release = [](sarn_vyx_obj_t *) {};
    sarn_vyx_obj_t no_invoke = {nullptr, 0, release};
    sarn_vyx_obj_t no_release = {invoke, 0, nullptr};
    sarn_vyx_obj_t good = {invoke, 0, release};
    struct Case {
        const char *name;
        sarn_vyx_obj_t *obj;
    };
    const Case refused[] = {{nullptr, &good}, {"/dev/x", nullptr}, {"/dev/x", &no_invoke},
                            {"/dev/x", &no_release}};
    for (const Case &c : refused) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, sarn_vyx_devname_register(c.name, c.obj));
        EXPECT_EQ("ERROR: name == NULL || p_vyx_obj == NULL || p_vyx_obj->invoke == NULL || "
                  "p_vyx_obj->release == NULL!\n",
                  captured());
    }
    // A second registration of a known name is accepted and changes nothing:
    // opening the test device still reaches the test device.
    const int h = open_test();
    ASSERT_GT(h, 0);
    EXPECT_EQ(0, sarn_vyx_devname_register(kTestDevice, &good));
    const int h2 = open_test();
    EXPECT_GT(h2, 0);
    EXPECT_NE(nullptr, test_client_of(h2));
    EXPECT_EQ(0, sarn_vyx_close(h2));
    EXPECT_EQ(0, sarn_vyx_close(h));
}

TEST_F(SarnVyx, HandleTableRefusals)
{
    sarn_vyx_obj_t loose = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_handle_create_from_obj_t(5000, &loose));  // no table
    captured();
    const int h = open_test();
    ASSERT_GT(h, 0);
    TestClient *c = test_client_of(h);
    EXPECT_EQ(-1, sarn_vyx_handle_create_from_obj_t(5000, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_handle_create_from_obj_t(h, &c->obj));
    EXPECT_EQ("ERROR: Handle already exists!\n", captured());

    // The default handler: any method but close gives 0; close of an
    // unknown handle gives -1.
    const sarn_vyx_arg_t z = {nullptr};
    EXPECT_EQ(0, sarn_vyx_method_default(h, &c->obj, 258, z, z, z, z, z, z, z, z, z));
    EXPECT_EQ(-1, sarn_vyx_method_default(h + 500, nullptr, SARN_VYX_METHOD_CLOSE, z, z, z, z, z, z, z,
                                          z, z));
    EXPECT_EQ(0, sarn_vyx_close(h));
}

// Opens, invokes and closes from several threads at once; the framework may
// stop and start again in between. Run under ThreadSanitizer in CI.
TEST_F(SarnVyx, ConcurrentOpenInvokeClose)
{
    constexpr int kThreads = 6, kRounds = 60;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const int h = sarn_vyx_open(kTestDevice);
                if (h < SARN_VYX_FIRST_HANDLE) {
                    bad++;
                    continue;
                }
                uint64_t slot = 0;
                for (int k = 0; k < 5; k++) {
                    const uint64_t value = (uint64_t(t) << 40) | uint64_t(i * 16 + k);
                    if (sarn_vyx_handle_invoke(h, kMethodStore, &slot, value) != 0 || slot != value) bad++;
                }
                if (sarn_vyx_close(h) != 0) bad++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GE(starts(), 1);
    EXPECT_EQ(starts(), stops());
}

TEST(SarnVyxCopy, CopiesBetweenUserAndDriver)
{
    const char src[] = "job record";
    char dst[sizeof(src)] = {};
    EXPECT_EQ(0, sarn_vyx_copy_from_user(101, dst, src, sizeof(src)));
    EXPECT_STREQ(src, dst);
    char back[sizeof(src)] = {};
    EXPECT_EQ(0, sarn_vyx_copy_to_user(101, back, dst, sizeof(src)));
    EXPECT_STREQ(src, back);
    EXPECT_EQ(0, sarn_vyx_copy_to_user(101, nullptr, src, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sarn_vyx_copy_to_user(101, nullptr, src, 4));
    EXPECT_EQ(-1, sarn_vyx_copy_from_user(101, dst, nullptr, 4));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ERROR: "));
}

TEST(SarnVyxCopy, BufferLockAndUnlockRoundTrip)
{
    uint8_t buf[16];
    for (int i = 0; i < 16; i++) buf[i] = uint8_t(i);
    void *copy = nullptr;
    ASSERT_EQ(0, sarn_vyx_buffer_lock2(7, buf, sizeof(buf), 0, &copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, memcmp(buf, copy, sizeof(buf)));
    static_cast<uint8_t *>(copy)[3] = 0xAA;
    EXPECT_EQ(3, buf[3]);
    EXPECT_EQ(0, sarn_vyx_buffer_unlock(7, buf, sizeof(buf), copy));
    EXPECT_EQ(0xAA, buf[3]);

    EXPECT_EQ(0, sarn_vyx_buffer_lock2(7, buf, sizeof(buf), 0, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, sarn_vyx_buffer_lock2(7, nullptr, sizeof(buf), 0, &copy));
    EXPECT_EQ("ERROR: invalid input buffer 7\n\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, sarn_vyx_buffer_unlock(7, nullptr, sizeof(buf), nullptr));
    EXPECT_EQ(0, brisco_get_process_client_handle());
}

TEST(SarnVyxCallback, AsyncRunsOnItsOwnThreadSyncOnTheCaller)
{
    struct Result {
        std::promise<std::thread::id> ran_on;
    };
    auto fn = [](void *arg) { static_cast<Result *>(arg)->ran_on.set_value(std::this_thread::get_id()); };
    Result async_result;
    std::future<std::thread::id> f = async_result.ran_on.get_future();
    {
        // The record may go away as soon as the call returns.
        sarn_cb_data_t cb = {fn, &async_result};
        ASSERT_EQ(0, sarn_vyx_cb_invoke_async(101, &cb));
        cb.cb_func = nullptr;
        cb.cb_arg = nullptr;
    }
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    EXPECT_NE(std::this_thread::get_id(), f.get());

    Result sync_result;
    std::future<std::thread::id> g = sync_result.ran_on.get_future();
    sarn_cb_data_t cb = {fn, &sync_result};
    EXPECT_EQ(0, sarn_vyx_cb_invoke_sync(101, &cb));
    EXPECT_EQ(std::this_thread::get_id(), g.get());

    testing::internal::CaptureStdout();
    sarn_cb_data_t empty = {nullptr, nullptr};
    EXPECT_EQ(-1, sarn_vyx_cb_invoke_async(101, &empty));
    EXPECT_EQ(-1, sarn_vyx_cb_invoke_async(101, nullptr));
    EXPECT_EQ(-1, sarn_vyx_cb_invoke_sync(101, nullptr));
    testing::internal::GetCapturedStdout();
}
