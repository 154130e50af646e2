/*
 * Keeps register contents, a log of register writes and call counts in one process-wide object,
 * which the platform calls update and the tests inspect. Calls that touch this state take its
 * lock; the core facts come from the simulator's own function, and the remaining calls are
 * fixed-result stubs.
 */
#include "fake_platform.h"

#include <cstdio>

#include "kesu_driver.h"
#include "kesu_driver_platform.h"

FakePlatform &fake_platform()
{
    static FakePlatform p;
    return p;
}

std::vector<uint32_t> FakePlatform::writes_to(uint32_t core, uint32_t offset)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint32_t> v;
    for (const RegWrite &w : writes)
        if (w.core == core && w.offset == offset) v.push_back(w.value);
    return v;
}

int kesu_platform_init(void)
{
    FakePlatform &p = fake_platform();
    std::lock_guard<std::mutex> g(p.lock);
    p.init_calls++;
    const uint32_t versions[2] = {0x60000000u, 0x60010000u};
    // Only the first three words of each core are rewritten, so other registers and the write log
    // survive a restart, and a changed subsys_cfg shows up at the next init.
    for (uint32_t core = 0; core < 2; core++) {
        p.regs[core][0] = versions[core];
        p.regs[core][1] = core;
        p.regs[core][2] = p.subsys_cfg;
    }
    return 0;
}

void kesu_platform_deinit(void)
{
    FakePlatform &p = fake_platform();
    std::lock_guard<std::mutex> g(p.lock);
    p.deinit_calls++;
}

uint32_t kesu_reg_read32(uint32_t core, uint32_t offset) { return fake_platform().reg(core, offset); }

void kesu_reg_write32(uint32_t core, uint32_t offset, uint32_t value)
{
    FakePlatform &p = fake_platform();
    std::lock_guard<std::mutex> g(p.lock);
    // Offsets are in bytes and the array holds 32-bit words: offset 8 lands in regs[core][2]. The
    // core must be below 2 and the offset below 0x10000.
    p.regs[core][offset / 4] = value;
    p.writes.push_back({core, offset, value});
    if (offset == KESU_REG_SCRATCH_BUF_CTL) p.sb_ctl_clients.push_back(p.sb_config_client);
}

int kesu_platform_interrupt_enable(uint32_t) { return 0; }
int kesu_platform_interrupt_acknowledge(uint32_t) { return 0; }

kesu_sts_t kesu_platform_get_core_info(uint32_t core, kesu_core_info_t *info)
{
    return kesu_platform_sim_core_info(core, info);
}

int kesu_platform_config_llc(void) { return 0; }
void kesu_platform_client_closed(uint32_t) {}
void kesu_platform_scratch_config_client(int32_t client_id)
{
    FakePlatform &p = fake_platform();
    std::lock_guard<std::mutex> g(p.lock);
    p.sb_config_client = client_id < 0 ? -1 : client_id;
}
int kesu_get_client_context_type(kesu_driver_client_context *) { return 0; }
int kesu_platform_wait_core_power_state(uint32_t) { return 0; }
void *kesu_platform_get_secure_mem_pool(void) { return nullptr; }

extern "C" int kesu_cache_simulator_flush(uintptr_t, size_t)
{
    FakePlatform &p = fake_platform();
    std::lock_guard<std::mutex> g(p.lock);
    p.flushes++;
    // With fail_flush_after at 2, two flushes succeed and lower it to 0; the third returns 1 and
    // sets -1, so later ones succeed again.
    if (p.fail_flush_after == 0) {
        p.fail_flush_after = -1;
        return 1;
    }
    if (p.fail_flush_after > 0) p.fail_flush_after--;
    return 0;
}

extern "C" int kesu_cache_simulator_invalidate(uintptr_t, size_t) { return 0; }
