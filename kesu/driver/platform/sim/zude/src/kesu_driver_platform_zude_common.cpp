// The simulator platform: the two cores are simulated cores, created at the
// driver's start with the OS interrupt entry as their interrupt callback.
// Register accesses, interrupt enabling and the fixed core facts go to them.
#include "kesu_client_interface.h"
#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_platform_sim.h"
#include "KesuUbuf.h"
#include "Kesu_MemGuard.h"
#include "sarn_interrupt.h"

namespace {

// Interrupt numbers of a core: general, then done 1-4.
constexpr int32_t kCoreIrqs[KESU_NUM_CORES][5] = {
    {244, 245, 246, 247, 248},
    {376, 377, 378, 379, 380},
};
constexpr int32_t kLastCore0Irq = 375;

kesu_derva_core_sim_ctx_t dervaCores[KESU_NUM_CORES] = {};
// The cores are stopped, not freed, by the shut-down; the next start frees
// them before it makes new ones.
bool dervaCoresStopped = false;

alignas(64) uint8_t SecureCfgMemPool[64 * 1024];

void on_interrupt(int32_t irq) { triggerInterrupt(irq); }

// The simulated cores confine every job of a client to the client's memory.
const kesu_platform_mem_guard_ops kSimMemGuard = {
    kesu_derva_mem_guard_add,
    kesu_derva_mem_guard_remove,
    kesu_derva_mem_guard_bind_chain,
};
static_assert(KESU_DERVA_MEM_GUARD_ALL_TYPES == 0xFFFFFFFFu, "one value names every region type");
static_assert(KESU_DERVA_MEM_GUARD_READ_ONLY == KESU_BUFFER_READ_ONLY, "one bit marks a read-only region");

kesu_derva_core_sim_ctx_t core_handle(uint32_t core) { return core < KESU_NUM_CORES ? dervaCores[core] : nullptr; }

}  // namespace

kesu_derva_core_sim_ctx_t kesu_platform_sim_core(uint32_t core) { return core_handle(core); }

int kesu_platform_init(void)
{
    if (dervaCoresStopped) {
        for (kesu_derva_core_sim_ctx_t &h : dervaCores) {
            kesu_derva_hw_simulator_release(h);
            h = nullptr;
        }
        dervaCoresStopped = false;
    }
    for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
        if (dervaCores[core] != nullptr) continue;
        const int32_t *irq = kCoreIrqs[core];
        dervaCores[core] = kesu_derva_hw_simulator_init(core, on_interrupt, irq[0], on_interrupt, irq[1], on_interrupt,
                                                        irq[2], on_interrupt, irq[3], on_interrupt, irq[4]);
        if (dervaCores[core] == nullptr) return 1;
    }
    kesu_platform_set_mem_guard(&kSimMemGuard);
    return 0;
}

void kesu_platform_deinit(void)
{
    for (kesu_derva_core_sim_ctx_t h : dervaCores)
        if (h != nullptr) kesu_derva_hw_simulator_deinit(h);
    dervaCoresStopped = true;
}

uint32_t kesu_reg_read32(uint32_t core, uint32_t offset)
{
    return kesu_derva_hw_simulator_reg_read32(core_handle(core), offset);
}

void kesu_reg_write32(uint32_t core, uint32_t offset, uint32_t value)
{
    kesu_derva_hw_simulator_reg_write32(core_handle(core), offset, value);
}

int kesu_platform_interrupt_enable(uint32_t interrupt_num)
{
    const int rc = sarn_interrupt_enable((int)interrupt_num);
    if (rc != 0) return rc;
    kesu_derva_hw_simulator_enable_interrupt(core_handle((int32_t)interrupt_num > kLastCore0Irq ? 1 : 0),
                                             (int32_t)interrupt_num);
    return 0;
}

int kesu_platform_interrupt_acknowledge(uint32_t interrupt_num) { return sarn_interrupt_acknowledge((int)interrupt_num); }

kesu_sts_t kesu_platform_get_core_info(uint32_t core, kesu_core_info_t *info)
{
    return kesu_platform_sim_core_info(core, info);
}

int kesu_platform_config_llc(void) { return 0; }

void kesu_platform_client_closed(uint32_t client_id)
{
    KesuUbuf::get_instance()->clientClosed(static_cast<uint8_t>(client_id));
}
void kesu_platform_scratch_config_client(int32_t client_id)
{
    KesuUbuf::get_instance()->setConfigClient(client_id);  // negative: no client
}
int kesu_get_client_context_type(kesu_driver_client_context *) { return 0; }
int kesu_platform_wait_core_power_state(uint32_t) { return 0; }
void *kesu_platform_get_secure_mem_pool(void) { return SecureCfgMemPool; }
