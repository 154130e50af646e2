/*
 * Stands in for the driver beneath the framework's tests. kesu_vyx_init registers a test device
 * whose open takes a slot from a fixed pool and enters the slot's object in the handle table;
 * later calls on that handle reach test_client_invoke, and test_client_release returns the slot.
 * Tests steer failures through test_device() and read what happened from it and from
 * fake_driver().
 */
#include "test_devices.h"

#include <cstring>
#include <mutex>

#include "sarn_vyx.h"

namespace {

constexpr int kPool = 2 * SARN_VYX_MAX_CLIENTS;
TestClient g_clients[kPool];
// Slots are taken by opens and given back by closes. The framework does not
// hold its client-table lock while a device closes a handle, so an open and a
// close may run at once: the pool has a lock of its own.
std::mutex g_clients_lock;

void give_back(TestClient *c)
{
    std::lock_guard<std::mutex> lock(g_clients_lock);
    // Only the flag changes: handle and words keep their old values until the next open zeroes the
    // slot.
    c->in_use = false;
}

int test_client_invoke(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                       sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5,
                       sarn_vyx_arg_t a6, sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);
void test_client_release(sarn_vyx_obj_t *obj);

int test_device_invoke(int handle, sarn_vyx_obj_t *, uint32_t method, sarn_vyx_arg_t,
                       sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                       sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t)
{
    if (method != SARN_VYX_METHOD_OPEN) return -1;
    TestDeviceControl &ctl = test_device();
    ctl.opens_seen++;
    // Recorded before any failure is decided, so refused opens are counted too.
    ctl.last_offered_handle = handle;
    const int fail = ctl.open_result.load();
    // A plain failure leaves here with no slot taken and no handle entered; with enter_before_fail
    // set, the open carries on and fails at the end instead.
    if (fail < 0 && !ctl.enter_before_fail) return fail;
    TestClient *c = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_clients_lock);
        for (auto &slot : g_clients) {
            if (!slot.in_use) {
                c = &slot;
                break;
            }
        }
        if (c == nullptr) return -1;
        // Wipes what the slot's last user recorded. in_use is set before the lock is dropped, so a
        // concurrent open cannot pick the same slot.
        memset(static_cast<void *>(c), 0, sizeof(*c));
        c->obj = {test_client_invoke, 0x51FFFE, test_client_release};
        c->handle = handle;
        c->in_use = true;
    }
    if (sarn_vyx_handle_create_from_obj_t(handle, &c->obj) != 0) {
        give_back(c);
        return -1;
    }
    if (fail < 0) {
        // The handle has already been entered, yet the open reports failure: an open_result of -5
        // returns -5, with last_opened_handle unchanged and releases not raised here.
        give_back(c);
        return fail;
    }
    ctl.last_opened_handle = handle;
    return 0;
}

void test_device_release(sarn_vyx_obj_t *) {}

sarn_vyx_obj_t g_test_device = {test_device_invoke, 0x51FFFE, test_device_release};

int test_client_invoke(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1,
                       sarn_vyx_arg_t a2, sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5,
                       sarn_vyx_arg_t a6, sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9)
{
    // Valid only while obj is the first member of TestClient.
    auto *c = reinterpret_cast<TestClient *>(obj);
    switch (method) {
    case SARN_VYX_METHOD_CLOSE: {
        const int rc = test_device().close_result.load();
        // Returning early skips the default close, and later closes fail too until close_result is
        // zero again.
        if (rc != 0) return rc;
        return sarn_vyx_method_default(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    case kMethodRecord: {
        const sarn_vyx_arg_t a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
        // SARN_VYX_MAX_ARGS must not exceed the nine entries of a.
        for (int i = 0; i < SARN_VYX_MAX_ARGS; i++) c->words[i] = a[i].num;
        c->invoked_with = obj;
        return 42;
    }
    case kMethodStore:
        *static_cast<uint64_t *>(a1.ptr) = a2.num;
        return 0;
    default:
        return sarn_vyx_method_default(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
}

void test_client_release(sarn_vyx_obj_t *obj)
{
    // The slot is freed before the count rises, so a test that sees the new count can rely on the
    // slot being back.
    give_back(reinterpret_cast<TestClient *>(obj));
    test_device().releases++;
}

// The stub device is registered but never opened by the tests.
int stub_invoke(int, sarn_vyx_obj_t *, uint32_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t, sarn_vyx_arg_t,
                sarn_vyx_arg_t)
{
    return -1;
}
void stub_release(sarn_vyx_obj_t *) {}
sarn_vyx_obj_t g_stub_device = {stub_invoke, 0x51FFFE, stub_release};

}  // namespace

FakeDriverCounters &fake_driver()
{
    static FakeDriverCounters c;
    return c;
}

TestDeviceControl &test_device()
{
    static TestDeviceControl c;
    return c;
}

void reset_test_device()
{
    // Only the switches are reset; releases, opens_seen and the last handles carry over between
    // tests.
    TestDeviceControl &c = test_device();
    c.open_result = 0;
    c.enter_before_fail = false;
    c.close_result = 0;
}

TestClient *test_client_of(int handle)
{
    for (auto &slot : g_clients) {
        // A returned slot still holds its old handle number, so the number alone could match a
        // closed client.
        if (slot.in_use && slot.handle == handle) return &slot;
    }
    return nullptr;
}

// ---- The driver's entry points, as the framework calls them ----

void haldra_driver_init(void)
{
    fake_driver().haldra_inits++;
    sarn_vyx_devname_register(kTestStubDevice, &g_stub_device);
}

int kesu_vyx_init(void)
{
    FakeDriverCounters &f = fake_driver();
    // haldra_inits must be exactly one ahead: 1 against 0 on the first start, 2 against 1 on the
    // second. Equal counts mean this ran first.
    if (f.haldra_inits.load() != f.inits.load() + 1) f.order_errors++;
    f.inits++;
    return sarn_vyx_devname_register(kTestDevice, &g_test_device);
}

void kesu_vyx_deinit(void) { fake_driver().deinits++; }

// ---- The simulated platform's cache stubs ----

extern "C" int kesu_cache_simulator_flush(uintptr_t vaddr, size_t size)
{
    FakeDriverCounters &f = fake_driver();
    f.flushes++;
    f.last_cache_addr = vaddr;
    f.last_cache_size = size;
    // Differs from the 2 returned by invalidate, so a caller can tell which stub answered; both
    // share the last address and size.
    return 1;
}

extern "C" int kesu_cache_simulator_invalidate(uintptr_t vaddr, size_t size)
{
    FakeDriverCounters &f = fake_driver();
    f.invalidates++;
    f.last_cache_addr = vaddr;
    f.last_cache_size = size;
    return 2;
}
