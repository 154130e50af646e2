// State and helpers shared by the files of the legacy path: the per-layer op
// context (the layer's kesu_context), the cycle and bandwidth evaluation
// context, and the layer translation wrapped for the two places that need it.
#pragma once

#include <cstdint>

#include "kesu_hal_cycle_calc.h"
#include "kesu_hal_legacy.h"
#include "oru_adaptor_path_ops.h"
#include "oru_adaptor_translate.h"
#include "oru_event.h"

// Per-layer adaptor state of the legacy path, carved from the adaptor's
// static memory and hung on the layer's kesu_context.
typedef struct adaptor_op_ctx_legacy_t {
    hal_legacy::kesu_hal_t hal_handle;
    hal_mem_req mem_req;                      // process scratch and static memory as the HAL reported them
    hal_legacy::kesu_hal_link_info link_info;
    uint8_t flags;                            // bit 0: initialised
    void *static_memory;
    struct adaptor_op_ctx_legacy_t *head_ctx; // head of the linked group; NULL for a head or an unlinked op
    uint32_t merged_group;
} adaptor_op_ctx_legacy_t;

typedef enum adaptor_mem_types_t {
    ADAPTOR_MEM_TYPE_DDR_LLC = 0,
    ADAPTOR_MEM_TYPE_TCM = 1,
    ADAPTOR_MEM_TYPE_UBUF = 2,
} adaptor_mem_types_t;

// Cycle and bandwidth evaluation context (heap, lives with the handle).
typedef struct cycles_bw_evaluation_ctx_t {
    kesu_hal_cycle_clk_info_t *hal_cycles_calc_ctx;
    float bus_util;              // 0 to 1
    adaptor_mem_types_t mem_type;
    uint64_t bw_bytes_accum;
    uint64_t cycles_accum[2];    // per core
} cycles_bw_evaluation_ctx_t;

// Bytes per layer beyond the HAL's static memory that the adaptor's static
// memory must hold: the op context and the alignment gaps before it and
// before the static memory. The requirement reports a fixed allowance; what
// the records of this build need beyond it is added to the HAL context's
// share once per layer.
inline constexpr uint32_t ORU_ADAPTOR_LEGACY_STATIC_ALLOWANCE = 100;
inline constexpr uint32_t ORU_ADAPTOR_LEGACY_STATIC_ALIGN = 64;
inline constexpr uint32_t ORU_ADAPTOR_LEGACY_OP_CTX_ALIGN = alignof(adaptor_op_ctx_legacy_t) < 4
                                                               ? 4
                                                               : alignof(adaptor_op_ctx_legacy_t);
inline constexpr uint32_t ORU_ADAPTOR_LEGACY_HAL_CTX_ALIGN = 64;
inline constexpr uint32_t ORU_ADAPTOR_LEGACY_SCRATCH_ALIGN = 32;

inline adaptor_op_ctx_legacy_t *oru_adaptor_legacy_op_ctx(const oru_op_layer *layer)
{
    return layer == nullptr ? nullptr : static_cast<adaptor_op_ctx_legacy_t *>(layer->kesu_context);
}

inline bool oru_adaptor_legacy_op_initialised(const adaptor_op_ctx_legacy_t *octx)
{
    return octx != nullptr && (octx->flags & ADAPTOR_OP_CTX_FLAG_INITIALISED) != 0;
}

// The head of the op's linked group, or the op itself.
adaptor_op_ctx_legacy_t *oru_adaptor_op_ctx_get_head(adaptor_op_ctx_legacy_t *octx);
bool is_op_linked(const adaptor_op_ctx_legacy_t *octx);

inline cycles_bw_evaluation_ctx_t *oru_adaptor_legacy_eval_ctx(const adaptor_ctx_t *handle)
{
    return static_cast<cycles_bw_evaluation_ctx_t *>(handle->ctx_custom.ctx_legacy.cycles_bw_evaluation_ctx);
}

// Translates the layer with the handle's affinity, asynchronous-disable flag
// and buffer memory types. On failure prints the translation line and gives
// the translation's result; the block is released in either case by
// adaptor_translate_deinit.
// The input positions of `layer` that each run binds anew to the caller's
// buffers (with its first output): its activation input (the second input
// when the host takes the first as the weight) and its other operand when
// that is an activation, except for a recurrent layer (-1 when none).
typedef struct {
    int32_t in;
    int32_t wgt;
} oru_adaptor_legacy_run_io;
oru_adaptor_legacy_run_io oru_adaptor_legacy_run_io_of(const oru_op_layer *layer);

// An accelerator layer's nodes are bound to its tensors when it is prepared;
// each run binds anew only the positions above. A model input or output
// tensor at any other position would be read or written at the place it
// had at apply, not in the caller's buffer of the run: refused, with a line.
ORU_RESULT oru_adaptor_legacy_check_port_slots(const oru_op_layer *layer);

ORU_RESULT oru_adaptor_legacy_translate(const adaptor_ctx_t *handle, oru_op_layer *layer, bool disable_ubuf,
                                        adaptor_translate *translation);

// Plans the layer's nodes once in memory of its own and releases them, so
// that a rule only the node writer applies refuses the layer while the model
// is loaded; the HAL prints the rule's line, then the layer's.
ORU_RESULT oru_adaptor_legacy_trial_plan(const adaptor_ctx_t *handle, oru_op_layer *layer);

// Fills the event 7 record from the HAL's op information (by HAL layer type).
ORU_RESULT offload_op_info_translation(oru_offload_op_info_t *info, const hal_legacy::kesu_hal_op_kesu_info *hal_info,
                                       const adaptor_translate *translation);

// Refuses a planned op whose nodes reach past the layer's tensors or its
// process scratch (the HAL prints the line naming the node and the buffer).
ORU_RESULT oru_adaptor_legacy_check_reach(const oru_op_layer *layer, hal_legacy::kesu_hal_t op, const void *scratch,
                                          uint32_t scratch_size);

// The scratch address the HAL gets: rounded up to 32 bytes.
inline void *oru_adaptor_legacy_scratch_addr(void *scratch)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(scratch);
    return reinterpret_cast<void *>((a + (ORU_ADAPTOR_LEGACY_SCRATCH_ALIGN - 1)) &
                                    ~static_cast<uintptr_t>(ORU_ADAPTOR_LEGACY_SCRATCH_ALIGN - 1));
}
