// The SuperLayerProps record every fused ("super") layer carries in the model
// (oru_records_superlayer.h): reading it from a layer record, the accumulator
// it picks and its validation against the layer's tensors. The
// post-processing chain that carries the record out is in oru_op_postproc.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_records_superlayer.h"
#include "oru_result.h"
#include "oru_tensor.h"

// Copies the 40 props bytes at byte `offset` of a layer record into `props`.
// 1 (nothing copied) when the record is missing or its head's size does not
// cover the props.
ORU_RESULT superlayer_props_read(const oru_op_layer_offline *record, uint32_t offset, SuperLayerProps *props);

// The accumulator of a fused layer: output32 when the model gives it; else the
// output itself when it is s32 and no inline pooling is asked (props may be
// NULL: no pooling); else NULL.
oru_tensor *superlayer_pick_accumulator(oru_tensor *output32, oru_tensor *output, const SuperLayerProps *props);

// ---- validation --------------------------------------------------------------

// Validation of a fused layer's props against its tensors; run by each fused
// layer's init for host layers. 0, 1 or 5 (ORU_INVALID_PARAMETER) after one
// line naming the fault.
ORU_RESULT check_superlayer_mode(const SuperLayerProps *props, const oru_tensor *output, const oru_tensor *output32,
                                 const oru_tensor *scale_0, const oru_tensor *scale_1, const oru_tensor *bias);
