// The record of a layer compiled for the accelerator (type HW_JOB): its
// precompiled node configurations and HAL op metadata, and how it may be
// linked to the next accelerator layer. Read by the HW_JOB operator, the
// layer linking of the runtime and the offload adaptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_layer.h"

// Linking rule of an accelerator layer (low 3 bits of record byte 28).
typedef enum HW_LINKING_FLAGS {
    FLAG_HW_NOT_LINKABLE = 0,
    FLAG_HW_CONDITIONAL_LINKING = 1,
    FLAG_HW_LINKING_WITHOUT_LOOPBACK = 2,
    FLAG_HW_LINKING_WITH_LOOPBACK_OUTPUT_WRITE_ENABLE = 3,
    FLAG_HW_LINKING_WITH_LOOPBACK_OUTPUT_WRITE_DISABLE = 4,
} HW_LINKING_FLAGS;

// 36 bytes: the record head, then the layer's place in HAL_META and HW_CFGS.
typedef struct oru_op_layer_hw_offline {
    oru_op_layer_offline base;
    uint32_t original_type;          // 16: the layer type it was compiled from
    uint32_t num_hw_cfgs;            // 20: its node configurations
    uint32_t offset_to_hal_op_meta;  // 24: byte offset of its op metadata in HAL_META
    uint32_t hw_link_info;           // 28: bits 0-2 hw_link_type, bits 3-31 reserved
    uint32_t offset_to_hw_cfgs;      // 32: byte offset of its first node configuration in HW_CFGS
} oru_op_layer_hw_offline;

static_assert(sizeof(oru_op_layer_hw_offline) == 36, "accelerator layer record is 36 bytes");
static_assert(offsetof(oru_op_layer_hw_offline, original_type) == 16);
static_assert(offsetof(oru_op_layer_hw_offline, num_hw_cfgs) == 20);
static_assert(offsetof(oru_op_layer_hw_offline, offset_to_hal_op_meta) == 24);
static_assert(offsetof(oru_op_layer_hw_offline, hw_link_info) == 28);
static_assert(offsetof(oru_op_layer_hw_offline, offset_to_hw_cfgs) == 32);

// Size of one precompiled node configuration in HW_CFGS.
#define ORU_HW_CFG_SIZE 128u

static inline uint32_t oru_op_layer_hw_offline_get_link_type(const oru_op_layer_hw_offline *record)
{
    return record->hw_link_info & 0x7u;
}

// The online object of an accelerator layer (HW_JOB): bound by its load, its
// adaptor state written and read only by the offload adaptor.
typedef struct HwOp {
    oru_op_layer base;
    uint8_t *hw_cfgs;                       // the layer's first node configuration
    uint8_t *hal_meta;                      // its op metadata in HAL_META
    adaptor_op_ctx_new_t adaptor_context;   // written and read by the adaptor
} HwOp;
