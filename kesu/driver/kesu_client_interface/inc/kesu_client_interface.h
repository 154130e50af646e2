// The driver client library: the only way the HAL and the offload adaptor reach
// the accelerator driver. Most calls are one invocation of "/dev/kesu" on the
// client's handle; open, cache maintenance, memory validation and the
// translation of a job's node chain carry logic of their own.
//
// The client handle is the framework's integer handle; callers keep it in a
// pointer-sized slot (`kesu_ptr`). Every call returns kesu_sts_t (0 success);
// a wrapper returns the invocation's result unchanged (-1 for an unknown handle).
#pragma once

#include <cstdint>

#include "kesu_driver_types.h"

typedef void *kesu_ptr;

inline int kesu_handle_of(kesu_ptr p) { return (int)(intptr_t)p; }

// ---- Open and close ----

// Opens the device, stores the handle in *handle, agrees the API version with
// the driver (asked once per process) and, when `info` is given, sends it.
kesu_sts_t kesu_open(kesu_client_info_set_t *info, kesu_ptr *handle);
kesu_sts_t kesu_close(kesu_ptr handle);

// ---- GET ----
kesu_sts_t kesu_get_core_count(kesu_ptr handle, uint32_t *count);
kesu_sts_t kesu_get_hw_sched_info(kesu_ptr handle, kesu_hw_sch_info_t *info);
kesu_sts_t kesu_get_core_info(kesu_ptr handle, kesu_core_info_t *info);
kesu_sts_t kesu_get_bus_utilization(kesu_ptr handle, bus_util_data_t *data);
kesu_sts_t kesu_get_core_cycle(kesu_ptr handle, uint32_t *khz);
kesu_sts_t kesu_get_client_info(kesu_ptr handle, kesu_client_info_get_t *info);
kesu_sts_t kesu_get_scheduling_mode(kesu_ptr handle, uint32_t *mode);
kesu_sts_t kesu_get_clocks_info(kesu_ptr handle, kesu_clock_info_t *info);
kesu_sts_t kesu_get_driver_info(kesu_ptr handle, kesu_driver_info_t *info);
// Returns the secure mode itself (1 or 2), answered from the cache once known.
uint32_t kesu_get_secure_mode(kesu_ptr handle);
kesu_sts_t kesu_get_dsp_id(kesu_ptr handle, uint32_t *id);

// ---- SET ----
kesu_sts_t kesu_set_programmable_lut(kesu_ptr handle, kesu_programmable_lut_data_t *lut);
kesu_sts_t kesu_set_client_info(kesu_ptr handle, kesu_client_info_set_t *info);
kesu_sts_t kesu_power_manage(kesu_ptr handle, uint8_t enable);
kesu_sts_t kesu_set_bw_core_clk_vote_data(kesu_ptr handle, offline_vote_data_t *vote);
kesu_sts_t kesu_set_coproc_profile_data(kesu_ptr handle, kesu_job_coproc_profile_info_t *info);
// Translates a job's node chain (in the client while the driver reports the
// secure mode, which it always does here).
kesu_sts_t kesu_translate_cfgs(kesu_ptr handle, kesu_cmd_translate_config_t *cmd);
kesu_sts_t kesu_modify_cfg(kesu_ptr handle, kesu_cmd_modify_config_t *cmd);
kesu_sts_t kesu_set_core_sb_size(kesu_ptr handle, uint32_t size_kb);

// ---- Methods ----
kesu_sts_t kesu_commit(kesu_ptr handle);
kesu_sts_t kesu_uncommit(kesu_ptr handle);
kesu_sts_t kesu_execute_sync(kesu_ptr handle, kesu_cmd_execute_t *cmd);
kesu_sts_t kesu_execute_async(kesu_ptr handle, kesu_cmd_execute_t *cmd);

// ---- Local operations ----

// Stores the completion callback and its argument in `data`: 0, or 4 when any
// of the three is null.
kesu_sts_t kesu_init_callback(kesu_async_data_t *data, void (*cb)(void *), void *arg);

// Registers one of the caller's accelerator buffers (type below 5, non-null,
// non-empty): 0, else 4. While any buffer is registered, the translation
// refuses a node address outside every registered buffer.
kesu_sts_t kesu_set_buffer_info(uint32_t type, void *ptr, uint32_t size);
// Forgets the registrations of one buffer type: 0.
kesu_sts_t kesu_clear_buffer_info(uint32_t type);

// The memory a client's jobs may have the cores touch. A region of `type`
// (the buffer types above) is registered for the client `handle`; once a
// client has registered any region, a transfer of its jobs outside all of its
// regions fails the node with the memory-bound error and touches nothing.
// kesu_register_client_buffer: 0; 4 for a null handle or pointer, an empty
// region, or a region at or above 4 GB; 1 when the platform refuses it.
// kesu_release_client_buffers drops the client's regions of `type`, or every
// region and chain of the client for KESU_BUFFER_TYPE_ALL: 0.
inline constexpr uint32_t KESU_BUFFER_TYPE_ALL = 0xFFFFFFFFu;
// Or'ed into the type given to kesu_register_client_buffer: the jobs may read
// the region (node configurations, constant data, input ports) but a node
// that would write into it fails with the memory-bound error. Releasing a
// type releases its read-only regions too.
inline constexpr uint32_t KESU_BUFFER_READ_ONLY = 0x80000000u;
kesu_sts_t kesu_register_client_buffer(kesu_ptr handle, uint32_t type, const void *ptr, uint64_t size);
kesu_sts_t kesu_release_client_buffers(kesu_ptr handle, uint32_t type);
kesu_sts_t kesu_config_debug_features(void);

// The physical address of `va`, or 0 when it has none (at or above 4 GB) or
// when its low 32 bits are not a multiple of `alignment`.
uint64_t kesu_translate_va_to_pa(uintptr_t va, uint32_t alignment);
kesu_sts_t kesu_flush_hw_cfg(Kesu_HW_Config_V6 *cfg);
kesu_sts_t kesu_perform_cache_ops(kesu_cmd_cache_op_t *head);
kesu_sts_t kesu_validate_memory(uintptr_t va, uint32_t size);

// Client-side translation of a job's chain (the secure-mode path of
// kesu_translate_cfgs).
kesu_sts_t kesu_translate(kesu_ptr handle, kesu_cmd_translate_config_t *cmd);
// Checks the repeat lists of a chain: 1 pass, 0 fail.
int kesu_debug_job_sanity_check(kesu_config_virt_addr_info_t *head);

// Most nodes one translation or check walks; a longer chain (or a cycle) is refused.
inline constexpr uint32_t KESU_MAX_CHAIN_NODES = 65535;
