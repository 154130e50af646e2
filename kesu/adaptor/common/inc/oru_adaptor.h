// The offload adaptor as the runtime sees it: the handle's set-up, options and
// release, the entry points that reach the handle's path, the layer resets,
// and each path's own steps that the runtime calls directly while it plans
// memory, prepares the instance and votes. The adaptor's driver connection
// (the offload manager), which the runtime also uses for the core query,
// commits, power and cache maintenance, is in oru_adaptor_offload_manager.h.
#pragma once

#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_adaptor_offload_manager.h"
#include "oru_layer.h"
#include "oru_property.h"
#include "oru_result.h"

// Bits of the handle's init configuration word (adaptor_ctx_init_cfg_t.flags).
#define ADAPTOR_INIT_CFG_ALLOCATE_COPROC 0x1u
#define ADAPTOR_INIT_CFG_DISABLE_ASYNC 0x2u
#define ADAPTOR_INIT_CFG_IS_LPI_CLIENT 0x4u
// 0x8 unused: the runtime never keeps loopback out of the links it asks for.
#define ADAPTOR_INIT_CFG_FORCE_OUTPUT_WRITEBACK 0x10u
#define ADAPTOR_INIT_CFG_IS_NEW_PATH 0x20u

typedef struct adaptor_ctx_init_cfg_t {
    uint32_t flags;  // ADAPTOR_INIT_CFG_ bits
    void *info;      // unused (NULL)
} adaptor_ctx_init_cfg_t;

typedef enum ADAPTOR_SET_HANDLE_OPTIONS {
    ADAPTOR_SET_HANDLE_OPTION_EVENT_CFG = 0,        // info: oru_event_config_t*
    ADAPTOR_SET_HANDLE_OPTION_BUFFER_MEM_TYPE = 1,  // info: adaptor_buffer_mem_types_t*
} ADAPTOR_SET_HANDLE_OPTIONS;

typedef struct adaptor_ctx_set_cfg_t {
    uint32_t option;  // ADAPTOR_SET_HANDLE_OPTIONS
    void *info;
} adaptor_ctx_set_cfg_t;

// ---- Handle -------------------------------------------------------------------

// Chooses the path (init bit 5), keeps the flags, opens the driver client and,
// on the precompiled path, pre-initialises the HAL. Any failure releases what
// was taken and gives 1.
ORU_RESULT oru_adaptor_handle_init(adaptor_ctx_t *handle, const adaptor_ctx_init_cfg_t *cfg);
ORU_RESULT oru_adaptor_set_handle(adaptor_ctx_t *handle, const adaptor_ctx_set_cfg_t *cfg);
ORU_RESULT oru_adaptor_handle_deinit(adaptor_ctx_t *handle);
// The adaptor's static memory (persistent section 5).
ORU_RESULT oru_adaptor_set_memory(adaptor_ctx_t *handle, void *memory, uint32_t size);

// Options of the handle the runtime's properties set and read.
ORU_RESULT oru_adaptor_disable_ubuf(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_update_ubuf_size(adaptor_ctx_t *handle, uint32_t size_kb);
ORU_RESULT oru_adaptor_set_mla_affinity(adaptor_ctx_t *handle, oru_mla_affinity_t *affinity);
ORU_RESULT oru_adaptor_get_mla_affinity(adaptor_ctx_t *handle, oru_mla_affinity_t *affinity);
ORU_RESULT oru_adaptor_set_client_perf_cfg(adaptor_ctx_t *handle, offload_manager_client_config *cfg);
ORU_RESULT oru_adaptor_get_client_perf_cfg(adaptor_ctx_t *handle, offload_manager_client_config *cfg);

// ---- Entry points reaching the handle's path --------------------------------------

// Each goes through the ops table of the handle's path; a NULL handle is
// refused with 1.
ORU_RESULT oru_adaptor_init_hal_client(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_deinit_hal_client(adaptor_ctx_t *handle);
// `scratch` is the adaptor's scratch section (ignored on the precompiled path).
ORU_RESULT oru_adaptor_init_layer(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch);
ORU_RESULT oru_adaptor_link_layers(adaptor_ctx_t *handle, oru_op_layer *prev, oru_op_layer *cur);
ORU_RESULT oru_adaptor_set_jobs(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_execute(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_get_offload_info(adaptor_ctx_t *handle, oru_op_layer *layer, oru_mla_offload_info_t *info);
ORU_RESULT oru_adaptor_deinit_layer(adaptor_ctx_t *handle, oru_op_layer *layer);

// Layer resets of the two adaptor paths, called by the reset entry of an
// accelerator layer (HW_JOB on the precompiled-configuration path).
ORU_RESULT oru_adaptor_reset_new(struct oru_op_layer *layer);
ORU_RESULT oru_adaptor_reset_legacy(struct oru_op_layer *layer);

// ---- Precompiled-configuration path: memory plan and votes --------------------------

ORU_RESULT oru_adaptor_layer_preinit_new(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_preinit_finalize_new(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_preinit_get_memory_req_new(adaptor_ctx_t *handle, adaptor_mem_req_t *req);
// Bytes the layer moves in the memory type the bandwidth vote counts.
ORU_RESULT oru_adaptor_evaluate_layer_bw_new(adaptor_ctx_t *handle, oru_op_layer *layer, uint64_t *bytes);
// Votes from the model's VOTING_CYCLES section and the total bytes.
ORU_RESULT oru_adaptor_offload_manager_commit_cycles_bw_new(adaptor_ctx_t *handle, uint64_t total_bytes,
                                                            const uint8_t *voting_cycles, uint32_t voting_size);

// ---- Legacy path: memory plan, cache flags and votes ---------------------------------

// HAL memory requirement of a layer, as reported to the memory plan.
typedef struct hal_mem_req {
    uint32_t scratch_size;
    uint32_t static_size;
} hal_mem_req;

// Memory plan: a layer's {process scratch, static memory}, then the HAL
// context's share of the static memory.
ORU_RESULT oru_adaptor_layer_get_mem_req_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, struct hal_mem_req *req);
ORU_RESULT oru_adaptor_get_hal_ctx_size_legacy(adaptor_ctx_t *handle, uint32_t *size);
// After a new scratch buffer: every buffer of the layer again, and its process scratch.
ORU_RESULT oru_adaptor_reinit_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch);
// Cache-flag optimisation: the scratch bytes the layer's chain needs, then the update.
ORU_RESULT oru_adaptor_get_layer_cache_scratch_size_legacy(adaptor_ctx_t *handle, oru_op_layer *layer,
                                                           uint32_t *size);
ORU_RESULT oru_adaptor_layer_cache_size_calc_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, uint32_t size,
                                                    void *buffer);
// Votes, in this order: bandwidth per layer, bus utilisation, cycles per layer, commit.
ORU_RESULT oru_adaptor_evaluate_layer_bw_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_offload_manager_get_current_bus_utilization_legacy(adaptor_ctx_t *handle);
ORU_RESULT oru_adaptor_evaluate_layer_cycles_legacy(adaptor_ctx_t *handle, oru_op_layer *layer);
ORU_RESULT oru_adaptor_offload_manager_commit_cycles_bw_legacy(adaptor_ctx_t *handle);
