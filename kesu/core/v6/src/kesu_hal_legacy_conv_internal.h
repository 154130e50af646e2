// Private helpers of the convolution family of the online-configured HAL.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy_conv.h"

namespace hal_legacy {

// Everything requirements and init derive from a layer description, the same
// both times (the memory asked for at requirements is sized by it).
typedef struct {
    const kesu_hal_super_op_conv *layer;
    kesu_hal_core_type core;
    Data_BitWidth_Type bw;
    uint8_t ib, wb, ob;
    ConvCfgType cfg;
    Conv_split_local_info plan;
    uint32_t kernel_elems;  // kernel pad included
    uint32_t kernel_bytes;
    uint32_t kernel_pad;
    uint16_t num_nodes;  // node configurations
    uint32_t total;      // executions
} conv_layer_plan_t;

// Alignment of an incremental layer's circular input buffer; sizing adds it
// whole so that the aligned buffer always fits.
inline constexpr uint32_t KESU_HAL_CONV_CIRC_BUF_ALIGN = 128;

bool conv_is_pool(uint32_t t);
bool conv_is_cv(uint32_t t);
// Channels of one stored kernel pixel. A transposed convolution whose input
// is narrower than a channel slice runs in forced slice mode, where the cores
// read every kernel pixel as a whole input slice (the channels past the input
// zero); other layers store their kernel channels.
uint32_t conv_kernel_chans(const ConvCfgType *c, bool transposed, uint8_t in_bits);
void conv_kernel_elems(const ConvCfgType *c, bool transposed, uint8_t in_bits, uint8_t wgt_bits, uint32_t *elems,
                       uint32_t *pad_bytes);
HAL_RESULT conv_layer_bits(const kesu_hal_super_op_conv *conv, Data_BitWidth_Type *bw, uint8_t *ib, uint8_t *wb,
                           uint8_t *ob);
// Entry checks, working description and plan; `who` names the caller in its lines.
HAL_RESULT conv_prepare_layer(kesu_hal_super_op_conv *conv, uint32_t t, conv_layer_plan_t *lp, const char *who,
                              bool at_init);
void conv_add_layer_mem(const conv_layer_plan_t *lp, kesu_hal_op_req *req);
bool conv_needs_circ_buf(const ConvCfgType *c);
uint32_t conv_circ_buf_size(const ConvCfgType *c);
// Process-scratch bytes of the aligned input rows and of the aligned output rows.
void conv_scratch_parts(const ConvCfgType *c, uint32_t *in_part, uint32_t *out_part);
// The same from a layer's row strides, row counts and alignment flags.
void conv_scratch_parts_of(bool in_align, bool out_align, bool incremental, const Conv_row_align_info_legacy *a,
                           uint32_t Yi, uint32_t Yo,
                           uint32_t *in_part, uint32_t *out_part);

}  // namespace hal_legacy
