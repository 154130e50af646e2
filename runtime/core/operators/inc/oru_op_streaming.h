// Streaming and hand-off layers: FRAMER collects successive inputs into a
// sliding window, FLOW_CONTROL lets the rest of the network run on a
// delay-and-stride schedule, NO_OP copies its input, CACHE_OP cleans or
// invalidates listed ranges of relocation buffers, and HW_JOB binds a layer
// compiled for the accelerator to its node configurations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_hw_layer.h"
#include "oru_layer.h"
#include "oru_op_common.h"
#include "oru_op_registry.h"
#include "oru_result.h"

// ---- records (model file) ---------------------------------------------------

typedef enum FRAMER_BLOCK_MODE {
    FRAMER_BLOCK = 0,           // ORU_NEED_MORE until a window is complete
    FRAMER_NO_BLOCK_LEFT = 1,   // start empty, never block
    FRAMER_NO_BLOCK_RIGHT = 2,  // start full of zero points, never block
} FRAMER_BLOCK_MODE;

typedef struct Framer_Offline {
    oru_op_layer_offline base;
    int32_t frame_width;        // 16: entries kept along the framed dimension
    int32_t stride;             // 20: entries dropped when a full window moves on
    int32_t transpose;          // 24: the framed dimension becomes the output's last
    int32_t block_mode;         // 28: FRAMER_BLOCK_MODE
    int16_t prefilled_entries;  // 32
    int8_t dim_index;           // 34: the framed logical dimension
    uint8_t padding[5];         // 35
} Framer_Offline;

typedef struct Framer_Offline_Legacy {
    oru_op_layer_offline base;
    int32_t frame_width;
    int32_t stride;
    int32_t transpose;
    int32_t block_mode;
    int16_t prefilled_entries;
    int16_t padding2;
    int32_t padding;
} Framer_Offline_Legacy;

typedef struct FlowControl_Offline {
    oru_op_layer_offline base;
    int32_t delay;   // 16
    int32_t stride;  // 20
} FlowControl_Offline;

#define ORU_CACHE_OP_FLUSH 0x1u
#define ORU_CACHE_OP_INVALIDATE 0x2u

typedef struct oru_cache_operation_entry {
    uint32_t buf_id;      // relocation buffer number
    uint32_t buf_offset;  // bytes
    uint32_t size;        // bytes
    uint32_t flags;       // bit 0 flush, bit 1 invalidate
} oru_cache_operation_entry;

// Followed directly by total_num_cache_ops entries.
typedef struct Cache_Op_Offline {
    oru_op_layer_offline base;
    uint32_t total_num_cache_ops;  // 16
} Cache_Op_Offline;

static_assert(sizeof(Framer_Offline) == 40);
static_assert(offsetof(Framer_Offline, frame_width) == 16);
static_assert(offsetof(Framer_Offline, stride) == 20);
static_assert(offsetof(Framer_Offline, transpose) == 24);
static_assert(offsetof(Framer_Offline, block_mode) == 28);
static_assert(offsetof(Framer_Offline, prefilled_entries) == 32);
static_assert(offsetof(Framer_Offline, dim_index) == 34);
static_assert(offsetof(Framer_Offline, padding) == 35);
static_assert(sizeof(Framer_Offline_Legacy) == 40);
static_assert(offsetof(Framer_Offline_Legacy, prefilled_entries) == 32);
static_assert(offsetof(Framer_Offline_Legacy, padding) == 36);
static_assert(sizeof(FlowControl_Offline) == 24);
static_assert(offsetof(FlowControl_Offline, delay) == 16);
static_assert(offsetof(FlowControl_Offline, stride) == 20);
static_assert(sizeof(oru_cache_operation_entry) == 16);
static_assert(sizeof(Cache_Op_Offline) == 20);
static_assert(offsetof(Cache_Op_Offline, total_num_cache_ops) == 16);

// ---- online objects ---------------------------------------------------------

// Copies `dim` consecutive elements from src to dst, dst advancing by `step`
// elements per element.
typedef void (*framer_copy_fn)(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step);

typedef struct Framer_Helpers {
    framer_copy_fn _framer_copy_data;
} Framer_Helpers;

typedef struct Framer {
    oru_op_layer base;
    int32_t frame_width;
    int32_t stride;
    int32_t transpose;
    int32_t block_mode;
    int32_t frame_index;        // calls seen (incremental mode)
    int32_t frame_pos;          // entries in the window, or the next ring row (incremental)
    Framer_Helpers fptr;
    int16_t prefilled_entries;
    int8_t dim_index;
} Framer;

typedef struct FlowControl {
    oru_op_layer base;
    int32_t delay;
    int32_t stride;
    int32_t frame_index;  // calls seen
} FlowControl;

// HwOp, the online object of an accelerator layer, is in oru_hw_layer.h.

// ---- entries ----------------------------------------------------------------

ORU_RESULT framer_load(oru_op_layer *layer);
ORU_RESULT framer_init(oru_op_layer *layer);
ORU_RESULT framer_load2(oru_op_layer *layer);
ORU_RESULT framer_forward(oru_op_layer *layer);
ORU_RESULT framer_reset(oru_op_layer *layer);

ORU_RESULT flowcontrol_load(oru_op_layer *layer);
ORU_RESULT flowcontrol_init(oru_op_layer *layer);
ORU_RESULT flowcontrol_forward(oru_op_layer *layer);
ORU_RESULT flowcontrol_reset(oru_op_layer *layer);

ORU_RESULT no_op_load(oru_op_layer *layer);
ORU_RESULT no_op_forward(oru_op_layer *layer);

ORU_RESULT cache_op_load(oru_op_layer *layer);
ORU_RESULT cache_op_init(oru_op_layer *layer);
ORU_RESULT cache_op_forward(oru_op_layer *layer);

ORU_RESULT hw_op_load(oru_op_layer *layer);
ORU_RESULT hw_op_reset(oru_op_layer *layer);

// Copy kernels of the transposed framer, by element width.
void framer_copy_data_s8(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step);
void framer_copy_data_s16(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step);
void framer_copy_data_s32(uint8_t *dst, const uint8_t *src, int32_t dim, int32_t step);

// Online object sizes of these types, in the form of the memory plan's size
// rows (record, input count); every load writes the same size.
uint32_t framer_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t flowcontrol_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t no_op_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t cache_op_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t hw_op_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

// oru_op_framer.cpp
inline constexpr oru_op_row oru_op_row_framer = {
    .type = ORU_LAYER_TYPE_FRAMER,
    .init = framer_init,
    .load = framer_load,
    .forward = framer_forward,
    .load2 = framer_load2,
    .reset = framer_reset,
    .online_size = framer_online_size,
    .writes = oru_op_writes_none,
};
// oru_op_flow.cpp
inline constexpr oru_op_row oru_op_row_flow_control = {
    .type = ORU_LAYER_TYPE_FLOW_CONTROL,
    .init = flowcontrol_init,
    .load = flowcontrol_load,
    .forward = flowcontrol_forward,
    .load2 = nullptr,
    .reset = flowcontrol_reset,
    .online_size = flowcontrol_online_size,
    .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_no_op = {
    .type = ORU_LAYER_TYPE_NO_OP,
    .init = oru_op_layer_init_base,
    .load = no_op_load,
    .forward = no_op_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = no_op_online_size,
    .writes = oru_op_writes_none,
};
// oru_op_handoff.cpp
inline constexpr oru_op_row oru_op_row_cache_op = {
    .type = ORU_LAYER_TYPE_CACHE_OP,
    .init = cache_op_init,
    .load = cache_op_load,
    .forward = cache_op_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = cache_op_online_size,
    .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_hw_job = {
    .type = ORU_LAYER_TYPE_HW_JOB,
    .init = nullptr,
    .load = hw_op_load,
    .forward = nullptr,
    .load2 = nullptr,
    .reset = hw_op_reset,
    .online_size = hw_op_online_size,
    .writes = oru_op_writes_none,
};

