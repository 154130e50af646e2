// Entry points of the simulated accelerator cores, called by the driver's
// simulator platform glue, and the cache stubs of the simulated platform.
//
// Each core is reached through an opaque handle made by
// kesu_derva_hw_simulator_init. Register reads and writes take the core mutex,
// so they never interleave with a running job. Completions come back only
// through the five interrupt callbacks given at init (general, done 1-4), called
// on the core's worker thread with the driver's interrupt number; a callback must
// not wait for a thread that needs the same core.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kesu_interrupt_fn_ptr_t)(int32_t irq);

typedef struct kesu_derva_core_sim_internal_ctx_t kesu_derva_core_sim_internal_ctx_t;
typedef kesu_derva_core_sim_internal_ctx_t *kesu_derva_core_sim_ctx_t;

typedef enum cache_simulator_reverse_flush_flag_t {
    CACHE_SIMULATOR_REVERSE_FLUSH_SOFT = 0,
    CACHE_SIMULATOR_REVERSE_FLUSH_HARD = 1,
} cache_simulator_reverse_flush_flag_t;

// Creates core `coreId` with its worker running. No interrupt is delivered until
// the driver enables it.
kesu_derva_core_sim_ctx_t kesu_derva_hw_simulator_init(
    uint32_t coreId, kesu_interrupt_fn_ptr_t interruptGeneralFnPtr, int32_t interruptGeneralFnParam,
    kesu_interrupt_fn_ptr_t interruptDone1FnPtr, int32_t interruptDone1FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone2FnPtr, int32_t interruptDone2FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone3FnPtr, int32_t interruptDone3FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone4FnPtr, int32_t interruptDone4FnPtrParam);

// Stops the core's worker and returns once it has ended. The core stays
// allocated and still answers register accesses.
void kesu_derva_hw_simulator_deinit(kesu_derva_core_sim_ctx_t ctx);

// 32-bit register access at a byte offset of the core's register window. A
// refused or null-handle read gives 0; a refused write changes nothing.
uint32_t kesu_derva_hw_simulator_reg_read32(kesu_derva_core_sim_ctx_t ctx, uint32_t offset);
void kesu_derva_hw_simulator_reg_write32(kesu_derva_core_sim_ctx_t ctx, uint32_t offset, uint32_t value);

// Delivery of one interrupt, by the driver's interrupt number.
void kesu_derva_hw_simulator_enable_interrupt(kesu_derva_core_sim_ctx_t ctx, int32_t irqPtrParam);
void kesu_derva_hw_simulator_disable_interrupt(kesu_derva_core_sim_ctx_t ctx, int32_t irqPtrParam);

void kesu_derva_hw_simulator_core_power_ctl(kesu_derva_core_sim_ctx_t ctx, uint32_t val);

// Host addresses serve unchanged as physical addresses and the simulated
// platform has no cache: these do nothing.
uintptr_t kesu_cache_simulator_virt_to_phys(uintptr_t vaddr);
int kesu_cache_simulator_flush(uintptr_t vaddr, size_t size);
int kesu_cache_simulator_invalidate(uintptr_t vaddr, size_t size);
int kesu_cache_simulator_reverse_flush(uint32_t paddr, uint32_t size, cache_simulator_reverse_flush_flag_t flag);

#ifdef __cplusplus
}

class kesu_derva_wrapper_t;
// The adapter behind a handle (null for a null handle); for the simulator's own
// tools and tests.
kesu_derva_wrapper_t *kesu_derva_hw_simulator_adapter(kesu_derva_core_sim_ctx_t ctx);
// Frees a core after kesu_derva_hw_simulator_deinit (the system keeps its cores
// for the life of the process; tools and tests release theirs).
void kesu_derva_hw_simulator_release(kesu_derva_core_sim_ctx_t ctx);
#endif
