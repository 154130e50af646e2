// Test doubles for the framework's tests: the driver's start and stop entry
// points, the simulated platform's cache stubs, and a test device that opens
// clients into the handle table the way a real device does.
#pragma once

#include <atomic>
#include <cstdint>

#include "sarn_vyx.h"

// The device that the fake kesu_vyx_init registers, and the stub device of
// the fake haldra_driver_init.
inline constexpr const char *kTestDevice = "/dev/sarn_test";
inline constexpr const char *kTestStubDevice = "/dev/sarn_test_stub";

// Methods of the test device beyond open and close.
enum : uint32_t {
    kMethodRecord = 300,  // records its nine words in the client; returns 42
    kMethodStore = 301,   // *(uint64_t *)a1 = a2; returns 0
};

struct FakeDriverCounters {
    std::atomic<int> haldra_inits{0};
    std::atomic<int> inits{0};
    std::atomic<int> deinits{0};
    std::atomic<int> order_errors{0};  // kesu_vyx_init seen before haldra_driver_init
    std::atomic<int> flushes{0};
    std::atomic<int> invalidates{0};
    std::atomic<uintptr_t> last_cache_addr{0};
    std::atomic<size_t> last_cache_size{0};
};
FakeDriverCounters &fake_driver();

// An open client of the test device; its object is the one the framework
// stores for the handle.
struct TestClient {
    sarn_vyx_obj_t obj;  // first, as every client embeds it
    int handle;
    bool in_use;
    uintptr_t words[SARN_VYX_MAX_ARGS];
    sarn_vyx_obj_t *invoked_with;
};

// Behaviour switches of the test device (set by a test, reset by reset_test_device).
struct TestDeviceControl {
    std::atomic<int> open_result{0};        // a negative value fails the open...
    std::atomic<bool> enter_before_fail{false};  // ...after entering the handle
    std::atomic<int> close_result{0};       // non-zero fails the close
    std::atomic<int> releases{0};
    std::atomic<int> opens_seen{0};
    std::atomic<int> last_offered_handle{0};
    std::atomic<int> last_opened_handle{0};  // of the last open that succeeded
};
TestDeviceControl &test_device();
void reset_test_device();

// The client record behind an open handle of the test device, or null.
TestClient *test_client_of(int handle);
