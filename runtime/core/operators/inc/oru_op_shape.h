// Shape, gather and concatenation layers: RESHAPE, SHAPE, SQUEEZE, UNSQUEEZE,
// CONCAT and GATHER move or relabel bytes without arithmetic, for every
// element width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_common.h"
#include "oru_op_registry.h"
#include "oru_result.h"

// ---- records (model file) ---------------------------------------------------

typedef struct Squeeze_Offline {
    oru_op_layer_offline base;
    // A mask of 5 (binary 101) removes dimensions 0 and 2 together, so the bit numbers refer to
    // the shape before any removal.
    int32_t axes_flags;  // 16: bit d set: logical dimension d is removed
    // Rounds the record from 20 bytes up to 24, a multiple of 8.
    int32_t padding;     // 20
} Squeeze_Offline;

// Matches Squeeze_Offline byte for byte, so nothing in the layout distinguishes the two; the
// layer's type has to.
typedef struct Unsqueeze_Offline {
    oru_op_layer_offline base;
    int32_t axes_flags;  // 16
    int32_t padding;     // 20
} Unsqueeze_Offline;

typedef struct Gather_Offline {
    oru_op_layer_offline base;
    // With rank 4, -1 names dimension 3 and -4 names dimension 0.
    int32_t axis;      // 16: negative counts from the end
    int8_t keepdims;   // 20 (not used)
    int8_t padding1;   // 21
    int16_t padding2;  // 22
} Gather_Offline;

// The axis here is documented as 0 to 4, without the negative form that Gather_Offline accepts, so
// the two axis fields can't be treated alike.
typedef struct Concat_Offline {
    oru_op_layer_offline base;
    int32_t axis;        // 16: logical dimension 0 to 4
    int32_t num_inputs;  // 20
} Concat_Offline;

// These checks fix the byte positions that model files rely on. Inserting or resizing a field
// breaks the build here instead of silently shifting every value after it.
static_assert(sizeof(Squeeze_Offline) == 24);
static_assert(offsetof(Squeeze_Offline, axes_flags) == 16);
static_assert(offsetof(Squeeze_Offline, padding) == 20);
static_assert(sizeof(Unsqueeze_Offline) == 24);
static_assert(offsetof(Unsqueeze_Offline, axes_flags) == 16);
static_assert(sizeof(Gather_Offline) == 24);
static_assert(offsetof(Gather_Offline, axis) == 16);
static_assert(offsetof(Gather_Offline, keepdims) == 20);
static_assert(offsetof(Gather_Offline, padding1) == 21);
static_assert(offsetof(Gather_Offline, padding2) == 22);
static_assert(sizeof(Concat_Offline) == 24);
static_assert(offsetof(Concat_Offline, axis) == 16);
static_assert(offsetof(Concat_Offline, num_inputs) == 20);

// ---- online objects ---------------------------------------------------------

typedef struct Squeeze {
    // Kept first in each online object of this header, so that the oru_op_layer pointer handed to
    // an entry can be converted to the full type.
    oru_op_layer base;
    int32_t axes_flags;
    int32_t padding;
} Squeeze;

typedef struct Unsqueeze {
    oru_op_layer base;
    int32_t axes_flags;
    int32_t padding;
} Unsqueeze;

// Repeats the fields of Gather_Offline in the same order and widths, 8 bytes in all, but behind
// the online header instead of the 16-byte record header. Offsets from the start of the struct
// therefore don't carry over.
typedef struct Gather {
    oru_op_layer base;
    int32_t axis;
    int8_t keepdims;
    int8_t padding1;
    int16_t padding2;
} Gather;

// Keeps only the axis; the record's num_inputs has no field here, so code holding just this object
// has to get the number of inputs elsewhere. The axis is 4 bytes, yet the size reported for the
// object must still be a multiple of 8.
typedef struct Concat {
    oru_op_layer base;
    int32_t axis;
} Concat;

// ---- entries ----------------------------------------------------------------

ORU_RESULT reshape_load(oru_op_layer *layer);
// RESHAPE has no record or online struct of its own in this header, which is why its row can use
// the bare-header size.
ORU_RESULT reshape_init(oru_op_layer *layer);
ORU_RESULT reshape_forward(oru_op_layer *layer);

ORU_RESULT shape_load(oru_op_layer *layer);
ORU_RESULT shape_init(oru_op_layer *layer);
ORU_RESULT shape_forward(oru_op_layer *layer);

ORU_RESULT squeeze_load(oru_op_layer *layer);
ORU_RESULT squeeze_init(oru_op_layer *layer);
ORU_RESULT squeeze_forward(oru_op_layer *layer);

ORU_RESULT unsqueeze_load(oru_op_layer *layer);
ORU_RESULT unsqueeze_init(oru_op_layer *layer);
ORU_RESULT unsqueeze_forward(oru_op_layer *layer);

ORU_RESULT gather_load(oru_op_layer *layer);
ORU_RESULT gather_init(oru_op_layer *layer);
ORU_RESULT gather_forward(oru_op_layer *layer);

ORU_RESULT concat_load(oru_op_layer *layer);
ORU_RESULT concat_init(oru_op_layer *layer);
ORU_RESULT concat_forward(oru_op_layer *layer);

// Only the four types with fields beyond the layer header need a size function. Each result must
// equal the size that the type's load writes, because the memory plan reserves exactly that much;
// a new field in an online struct has to be reflected in both places.
uint32_t squeeze_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t unsqueeze_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t gather_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t concat_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

// oru_op_shape.cpp
inline constexpr oru_op_row oru_op_row_reshape = {
    .type = ORU_LAYER_TYPE_RESHAPE,
    .init = reshape_init,
    .load = reshape_load,
    .forward = reshape_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = oru_op_online_size_header_only,
    .writes = oru_op_writes_none,
};
// Like RESHAPE, builds a bare layer header. Giving SHAPE a field of its own would require
// replacing the header-only size function, or the object would outgrow its reserved space.
inline constexpr oru_op_row oru_op_row_shape = {
    .type = ORU_LAYER_TYPE_SHAPE,
    .init = shape_init,
    .load = shape_load,
    .forward = shape_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = oru_op_online_size_header_only,
    .writes = oru_op_writes_none,
};
// The null load2 and reset mark steps this type doesn't have. A squeeze layer that began to keep
// state between calls would need a reset entry here.
inline constexpr oru_op_row oru_op_row_squeeze = {
    .type = ORU_LAYER_TYPE_SQUEEZE,
    .init = squeeze_init,
    .load = squeeze_load,
    .forward = squeeze_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = squeeze_online_size,
    .writes = oru_op_writes_none,
};
// Uses its own size function although Unsqueeze currently has the same fields as Squeeze, so
// either struct can change without affecting the other's row.
inline constexpr oru_op_row oru_op_row_unsqueeze = {
    .type = ORU_LAYER_TYPE_UNSQUEEZE,
    .init = unsqueeze_init,
    .load = unsqueeze_load,
    .forward = unsqueeze_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = unsqueeze_online_size,
    .writes = oru_op_writes_none,
};
// oru_op_gather_concat.cpp
inline constexpr oru_op_row oru_op_row_gather = {
    .type = ORU_LAYER_TYPE_GATHER,
    .init = gather_init,
    .load = gather_load,
    .forward = gather_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = gather_online_size,
    .writes = oru_op_writes_none,
};
// Declares no written inputs, so the parse-time checks take its outputs as the only tensors it
// fills. If concat_forward began using an input as scratch, that position would have to be listed
// with ORU_OP_WRITTEN_INPUTS.
inline constexpr oru_op_row oru_op_row_concat = {
    .type = ORU_LAYER_TYPE_CONCAT,
    .init = concat_init,
    .load = concat_load,
    .forward = concat_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = concat_online_size,
    .writes = oru_op_writes_none,
};
