// Shared pieces of the legacy layer translation: the tensor and common-field
// translation every type uses, the fused post-processing, the convolution
// parameters, and the per-type translators the translation table names.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_sm_ln.h"
#include "oru_adaptor_translate.h"
#include "oru_layer_records.h"

namespace adaptor_tr {

using hal_tensor = hal_legacy::kesu_hal_tensor_t;
using hal_base = hal_legacy::kesu_hal_base_layer_t;
using hal_super_op = hal_legacy::kesu_hal_super_op;

// 1 when the home buffer of the tensor (model buffer for constants, persistent
// buffer for persistent tensors, scratch buffer for the others) lies in TCM.
uint32_t tensor_home_is_tcm(const oru_tensor_offline *t, const adaptor_buffer_mem_types_t *types);

// Fills a HAL tensor from a runtime tensor: element type, shape, quantisation,
// address (moved back by the front skip of an activation), the weight-metadata
// formats, cache and memory-type bits (the homes' memory types from `tr`),
// and whether it holds compressed streams (from the layers of the model that
// write it). 5 for an element type the HAL does not know or a metadata format
// without data.
ORU_RESULT init_hal_core_tensor(hal_tensor *hal, const oru_tensor *t, const adaptor_translate *tr);

// The layer fields every HAL type shares (flags, layer index, unified-buffer
// session role); cu_shift as given.
void init_hal_basic_layer_props(hal_base *base, const adaptor_translate *tr, uint32_t cu_shift);

// The tensors of a fused layer: any of weight, bias and pp may be NULL.
typedef struct superlayer_io {
    const oru_tensor *in, *weight, *out, *bias, *pp;
    hal_tensor *in_slot, *weight_slot, *out_slot;
} superlayer_io;

// The host's product, element-wise and pooling layers have no inline
// pooling and refuse a record that asks for it, while the cores would pool
// the output: such a record is refused, naming the layer (`type` names its
// kind in the line).
ORU_RESULT check_no_inline_pooling(const oru_op_layer *layer, const SuperLayerProps &props, const char *type);

// Common fields, post-processing flags, activation, dequantisation,
// quantisation, the three tensors, bias and PP buffer of a fused layer.
ORU_RESULT init_hal_superlayer(hal_super_op *op, const adaptor_translate *tr, const SuperLayerProps *props,
                               const superlayer_io *io);

// The window, skips, strides and the input and output formats of a layer of
// the convolution family.
void set_conv_params(hal_legacy::kesu_hal_conv_pool_param *param, const PoolingParam *pool, int16_t pool_pad_value,
                     const oru_tensor *in, const oru_tensor *out, hal_tensor *hal_in, hal_tensor *hal_out);

// Layouts the accelerator reads and writes directly.
bool is_hw_dims_form(uint32_t dims_form);

// The tensor slots behind the HAL record of the block.
hal_tensor *block_slots(const adaptor_translate *tr, uint32_t record_size);

// Per-type translators: the block is allocated and zeroed, `hal_layer` and
// `type` are set; `record_size` is the size of the HAL record before the slots.
typedef ORU_RESULT (*translate_fn)(adaptor_translate *tr, uint32_t record_size);

ORU_RESULT translate_superconv(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_superdeconv(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_superpool(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_global_avgpool(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_directpp(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_superscale(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_supergemm(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_matmul(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_elementwise(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_softmax(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_layernorm(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_lstm(adaptor_translate *tr, uint32_t record_size);
ORU_RESULT translate_gru(adaptor_translate *tr, uint32_t record_size);

}  // namespace adaptor_tr
