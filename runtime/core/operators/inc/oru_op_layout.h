// Layers that rearrange tensors by strided copies: TRANSPOSE (general
// permutations and moves into and out of the channel-sliced layout), SLICE
// (plain, single-axis and strided) and PAD (constant and edge). Each picks its
// implementation at init from the layouts and parameters involved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_common.h"
#include "oru_op_registry.h"
#include "oru_result.h"

// ---- records (model file) ---------------------------------------------------

// Counted list of int32 in a record: 8 + 4*count bytes, rounded up to 8.
typedef struct Int32List {
    int32_t count;
    int32_t padding;
    int32_t list[];
} Int32List;

// Followed by an Int32List: output dimension i takes input dimension list[i].
typedef struct Transpose_Offline {
    oru_op_layer_offline base;
    int32_t stride_per_frame;  // 16
    int32_t padding;           // 20
    uint64_t permute;          // 24: pointer slot, not read from the file
} Transpose_Offline;

// Followed by the lists of axes, starts, ends and (version 1) strides.
typedef struct Slice_Offline {
    oru_op_layer_offline base;
} Slice_Offline;
typedef Slice_Offline Slice_Offline_Legacy;

typedef enum PAD_TYPE {
    CONSTANT = 0,
    EDGE = 1,
    RANDOM = 2,
} PAD_TYPE;

// Followed by pad_dim[2*rank]: begin and end pad of each input dimension in
// logical order.
typedef struct Pad_Offline {
    oru_op_layer_offline base;
    int32_t pad_type;   // 16: PAD_TYPE
    int32_t pad_value;  // 20
} Pad_Offline;

static_assert(sizeof(Int32List) == 8);
static_assert(sizeof(Transpose_Offline) == 32);
static_assert(offsetof(Transpose_Offline, stride_per_frame) == 16);
static_assert(offsetof(Transpose_Offline, padding) == 20);
static_assert(offsetof(Transpose_Offline, permute) == 24);
static_assert(sizeof(Slice_Offline) == 16);
static_assert(sizeof(Pad_Offline) == 24);
static_assert(offsetof(Pad_Offline, pad_type) == 16);
static_assert(offsetof(Pad_Offline, pad_value) == 20);

// ---- online objects ---------------------------------------------------------

typedef enum ORU_TRANSPOSE_IMPL {
    ORU_TRANSPOSE_DEFAULT = 0,
    ORU_TRANSPOSE_NWHC_TO_SLICE = 1,
    ORU_TRANSPOSE_SLICE_TO_NWHC = 2,
    ORU_TRANSPOSE_SLICE_TO_OTHER = 3,
    ORU_TRANSPOSE_OTHER_TO_SLICE = 4,
} ORU_TRANSPOSE_IMPL;

// The permutation list is copied directly behind the object.
typedef struct Transpose {
    oru_op_layer base;
    int32_t stride_per_frame;
    Int32List *permute;  // NULL: identity
    int32_t impl;        // ORU_TRANSPOSE_IMPL
} Transpose;

typedef enum SLICE_SW_IMPL {
    SLICE_SW_DEAULT_IMPL = 0,
    SLICE_SW_SINGLE_AIXS_OPT = 1,
    SLICE_SW_STRIDED_SLICE_IMPL = 2,
} SLICE_SW_IMPL;

typedef struct SliceAttr {
    int32_t starts[ORU_TENSOR_MAX_DIMS];   // per logical dimension, filled by init
    int32_t ends[ORU_TENSOR_MAX_DIMS];
    int32_t strides[ORU_TENSOR_MAX_DIMS];
    const Int32List *attr_axes;            // the record's lists
    const Int32List *attr_starts;
    const Int32List *attr_ends;
    const Int32List *attr_strides;         // NULL for version 0
} SliceAttr;

// The single-axis copy plan; overlays the start of SliceAttr::starts.
typedef struct SliceMemCpyImpl {
    uint32_t input_offset;
    uint32_t input_stride;
    uint32_t copy_size;
    uint32_t num_copies;
} SliceMemCpyImpl;

typedef union AttrOrImplDetail {
    SliceAttr attr;
    SliceMemCpyImpl impl;
} AttrOrImplDetail;

typedef struct Slice {
    oru_op_layer base;
    AttrOrImplDetail attrOrImpl;
    int32_t impl;  // SLICE_SW_IMPL
} Slice;

typedef enum PAD_SW_IMPL {
    PAD_SW_DEAULT_IMPL = 0,
    PAD_SW_SINGLE_DIM_OPT = 1,
} PAD_SW_IMPL;

typedef struct Pad {
    oru_op_layer base;
    int32_t pad_type;
    int32_t pad_value;
    // Reverse dimension order, end before begin: entry 2k+1 is the begin pad
    // and entry 2k the end pad of logical dimension rank-1-k.
    int32_t pad_dims[2 * ORU_TENSOR_MAX_DIMS];
    int32_t impl;  // PAD_SW_IMPL
} Pad;

// ---- strided copy shared by the three layers -----------------------------------

// One level of a nested copy: `count` steps, the source and destination
// advancing by their strides (bytes; negative walks downwards).
typedef struct oru_copy_level {
    uint64_t count;
    int64_t in_stride;
    int64_t out_stride;
} oru_copy_level;

// Copies, for every combination of the levels' indices (levels[0]
// outermost), `elem` bytes from src + src_offset + sum(i*in_stride) to dst +
// dst_offset + sum(i*out_stride). Inner levels that are contiguous on both
// sides are merged into longer runs. Refuses (false, nothing copied) any walk
// that would leave [0, src_size) or [0, dst_size).
bool oru_op_strided_copy(uint8_t *dst, uint64_t dst_size, int64_t dst_offset, const uint8_t *src, uint64_t src_size,
                         int64_t src_offset, const oru_copy_level *levels, uint32_t level_count, uint64_t elem);

// The levels of a walk over `in` in its memory order (N, W, S, H, c for a
// channel-sliced tensor, whose channels move by whole slices), counting the
// dimensions of `counted`, with the byte strides of `in` (times `in_step` of
// each logical dimension) and of `out`. `in_first` and `out_first` (NULL for
// all 0) give the first position of each logical dimension on either side;
// their byte offsets are returned in *src_offset and *dst_offset. Returns the
// number of levels written (at most ORU_TENSOR_MAX_DIMS).
uint32_t oru_op_layout_levels(const oru_tensor_offline *counted, const oru_tensor_offline *in,
                              const oru_tensor_offline *out, const int32_t *in_first, const int32_t *in_step,
                              const int32_t *out_first, oru_copy_level *levels, int64_t *src_offset,
                              int64_t *dst_offset);

// ---- entries ----------------------------------------------------------------

ORU_RESULT transpose_load(oru_op_layer *layer);
ORU_RESULT transpose_init(oru_op_layer *layer);
ORU_RESULT transpose_forward(oru_op_layer *layer);

ORU_RESULT slice_load(oru_op_layer *layer);
ORU_RESULT slice_init(oru_op_layer *layer);
ORU_RESULT slice_forward(oru_op_layer *layer);
ORU_RESULT load_from_slice_offline(oru_op_layer *layer);
ORU_RESULT load_from_slice_offline_legacy(oru_op_layer *layer);

ORU_RESULT pad_load(oru_op_layer *layer);
ORU_RESULT pad_init(oru_op_layer *layer);
ORU_RESULT pad_forward(oru_op_layer *layer);

uint32_t transpose_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t slice_online_size(const oru_op_layer_offline *record, uint32_t input_count);
uint32_t pad_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

// oru_op_transpose.cpp
inline constexpr oru_op_row oru_op_row_transpose = {
    .type = ORU_LAYER_TYPE_TRANSPOSE,
    .init = transpose_init,
    .load = transpose_load,
    .forward = transpose_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = transpose_online_size,
    .writes = oru_op_writes_none,
};
// oru_op_slice.cpp
inline constexpr oru_op_row oru_op_row_slice = {
    .type = ORU_LAYER_TYPE_SLICE,
    .init = slice_init,
    .load = slice_load,
    .forward = slice_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = slice_online_size,
    .writes = oru_op_writes_none,
};
// oru_op_pad.cpp
inline constexpr oru_op_row oru_op_row_pad = {
    .type = ORU_LAYER_TYPE_PAD,
    .init = pad_init,
    .load = pad_load,
    .forward = pad_forward,
    .load2 = nullptr,
    .reset = nullptr,
    .online_size = pad_online_size,
    .writes = oru_op_writes_none,
};
