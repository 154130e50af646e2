// The offload adaptor's handle, embedded in every runtime instance context and
// handed to the adaptor's functions. It moves with the instance context into
// the persistent buffer at apply, so it holds no self-references.
#pragma once

#include <cstdint>

#include "oru_types.h"

// Client performance settings kept by the adaptor.
typedef struct offload_manager_client_config {
    uint16_t ftrt_ratio;
    uint32_t frames_per_second;
    uint8_t is_island_client;
    uint8_t priority;            // ORU priority 0 (default, very low) to 3 (high)
    uint8_t non_real_time_flag;  // 0 or 1
} offload_manager_client_config;

// Memory kinds of the scratch, persistent and model buffers.
typedef struct adaptor_buffer_mem_types_t {
    ORU_MEM_TYPE scratch_mem_type;
    ORU_MEM_TYPE persistent_mem_type;
    ORU_MEM_TYPE model_mem_type;
} adaptor_buffer_mem_types_t;

// Adaptor flags (adaptor_ctx_common_t.flags).
#define ADAPTOR_FLAG_DRIVER_OPEN 0x1u
#define ADAPTOR_FLAG_COMMITTED 0x2u
#define ADAPTOR_FLAG_DISABLE_ASYNC 0x4u
#define ADAPTOR_FLAG_ALLOC_COPROC 0x8u
// 0x10 unused.
#define ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK 0x20u
#define ADAPTOR_FLAG_PREINIT_FINALISED 0x40u
#define ADAPTOR_FLAG_UBUF_DISABLED 0x80u

typedef struct adaptor_ctx_common_t {
    void *driver_handle;
    uint8_t flags;
    oru_mla_affinity_t mla_affinity;
    offload_manager_client_config client_perf_cfg;
    oru_memory_manager_t mem_mgr;
    oru_event_config_t *event_cfg_ptr;
    uint32_t merged_group_count;
    adaptor_buffer_mem_types_t oru_buffer_mem_types;
} adaptor_ctx_common_t;

typedef struct hal_ctx_t {
    void *memory;
    uint32_t size;
    uint32_t flags;   // bit 0: asynchronous handling required
} hal_ctx_t;

typedef struct adaptor_ctx_legacy_t {
    hal_ctx_t hal_ctx;
    void *cycles_bw_evaluation_ctx;
    uint32_t sized_layers;   // layers whose memory requirement was reported
} adaptor_ctx_legacy_t;

typedef struct adaptor_mem_req_t {
    uint32_t size;
    uint32_t alignment;
} adaptor_mem_req_t;

typedef struct adaptor_ctx_new_t {
    adaptor_mem_req_t hal_client_mem;
    int32_t hal_bw_mem_type;   // 0 DDR, 1 TCM counters
    void *hal_preinit_mem;
    void *hal_per_client_handle;
    void *hal_preinit_handle;
} adaptor_ctx_new_t;

typedef union adaptor_ctx_custom_t {
    adaptor_ctx_legacy_t ctx_legacy;
    adaptor_ctx_new_t ctx_new;
} adaptor_ctx_custom_t;

typedef struct adaptor_ctx_t {
    adaptor_ctx_common_t ctx_common;
    adaptor_ctx_custom_t ctx_custom;
    bool is_new_path;
} adaptor_ctx_t;

// Per-layer state of an accelerator layer on the precompiled-configuration
// path, kept inside the HW_JOB layer's object and written only by the adaptor.
typedef struct adaptor_op_ctx_new_t {
    uint8_t flags;                            // ADAPTOR_OP_CTX_FLAG_ bits
    uint32_t merged_group;
    void *hal_op_handle;                      // the HAL op
    struct adaptor_op_ctx_new_t *head_ctx;    // head of the layer's linked group; NULL for a head or unlinked layer
} adaptor_op_ctx_new_t;

#define ADAPTOR_OP_CTX_FLAG_INITIALISED 0x1u
// The op's nodes were found to write its output whole: the output's layout
// and the nodes do not change when buffers are bound again, so the check
// is not repeated then.
#define ADAPTOR_OP_CTX_FLAG_OUTPUT_JUDGED 0x2u
