// The contract between the portable driver and its platform glue.
//
// Each function is tagged with who implements it and who calls it. The
// simulator platform (platform/sim) is the only glue that reaches the
// simulated cores; the common operations here need no simulator.
#pragma once

#include <cstdint>

#include "kesu_driver_context.h"

// ---- Implemented by the platform glue, called by the driver ----

// Creates the two cores and hooks their interrupts up: 0, or non-zero.
int kesu_platform_init(void);
// Shuts the cores down (their state stays allocated).
void kesu_platform_deinit(void);
// 32-bit register access in the window of `core` (0 or 1).
uint32_t kesu_reg_read32(uint32_t core, uint32_t offset);
void kesu_reg_write32(uint32_t core, uint32_t offset, uint32_t value);
// Enables an interrupt number on the OS table and on its core: 0, or the
// table's non-zero result.
int kesu_platform_interrupt_enable(uint32_t interrupt_num);
int kesu_platform_interrupt_acknowledge(uint32_t interrupt_num);
// Fills the fixed facts of a core (version, MACs, buffer sizes): 0, or 4 for
// a core above 1.
kesu_sts_t kesu_platform_get_core_info(uint32_t core, kesu_core_info_t *info);
int kesu_platform_config_llc(void);
int kesu_get_client_context_type(kesu_driver_client_context *client);
int kesu_platform_wait_core_power_state(uint32_t core);
void *kesu_platform_get_secure_mem_pool(void);

// ---- Implemented by the platform's common part, called by the driver ----

// The fixed facts of the two simulated cores (version, MACs, scratch-buffer
// and TCM sizes): 0, or 4 with a line for a core above 1. The simulator
// platform answers kesu_platform_get_core_info with it.
kesu_sts_t kesu_platform_sim_core_info(uint32_t core, kesu_core_info_t *info);

uint32_t kesu_platform_get_core_count_common(void);
// Switch a core's power domain on or off through the clock service: 0, or 1.
kesu_sts_t kesu_platform_enable_core_power_common(uint32_t core);
kesu_sts_t kesu_platform_disable_core_power_common(uint32_t core);
// Physical address of a client's buffer, or 0 (unknown process, no physical
// address, or not a multiple of `alignment`).
uint64_t kesu_platform_translate_buffer_va(int32_t client_handle, uintptr_t va, uint32_t alignment);

// ---- Memory guard of the cores ----

// The platform's memory guard: which host memory each client may have the
// cores touch, and which job chains belong to which client. A platform that
// confines its cores' transfers installs its operations when it starts; until
// then the client library's registrations have nothing to reach.
typedef struct kesu_platform_mem_guard_ops {
    // 0, or non-zero when the platform refuses the region.
    int (*add_region)(uint64_t owner, uint32_t type, uint64_t begin, uint64_t size);
    // Drops the owner's regions of `type`, or of every type and its chains
    // for KESU_BUFFER_TYPE_ALL.
    void (*remove_regions)(uint64_t owner, uint32_t type);
    void (*bind_chain)(uint64_t owner, uint64_t head);
} kesu_platform_mem_guard_ops;

void kesu_platform_set_mem_guard(const kesu_platform_mem_guard_ops *ops);
// The installed operations, or null.
const kesu_platform_mem_guard_ops *kesu_platform_mem_guard(void);

// The chain whose first node configuration lies at physical address `head`
// belongs to the client `owner` (the client library's handle): the guard
// learns it, and so does the driver, for kesu_platform_check_job_head.
void kesu_platform_mem_guard_claim_chain(uint64_t owner, uint64_t head);
// Whether a job of `owner` may start at `head`: 0, or 4 with a line when the
// owner has registered memory (its jobs are confined) and `head` is not a
// chain it claimed, or the head's configuration does not lie wholly inside
// one of its regions. A client that registered nothing, or a platform
// without a guard, is not confined: 0.
kesu_sts_t kesu_platform_check_job_head(uint64_t owner, uint64_t head);
// The client `owner` is gone: every region and chain claim it left behind is
// dropped, in the guard and in the driver's account, so that nothing of it
// passes to a later client under the same handle number.
void kesu_platform_mem_guard_forget(uint64_t owner);
// The client with driver id `client_id` has closed (its jobs are done): the
// cores keep nothing it left on them for a later client under the same id.
void kesu_platform_client_closed(uint32_t client_id);
// The scratch-buffer configurations written to the cores from now on are asked
// for by the client with driver id `client_id` (negative: by no client), so
// that a configuration the cores refuse fails that client's jobs only.
void kesu_platform_scratch_config_client(int32_t client_id);
