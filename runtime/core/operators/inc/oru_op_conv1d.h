// CONV1D (layer type 35): one-dimensional convolution of s8 activations with
// s8 weights into int32 results, with optional bias and ReLU, in four forms:
// depth-wise, 1x1 (one matrix product per batch and group), im2col over a
// column buffer the model plans, and direct.
//
// Tensors: input 0 x [N, C_in, W_in], 1 w [C_out, C_in / group, K]
// (depth-wise [C, 1, K]), 2 bias (int32 per output channel, optional), 3 the
// column buffer of the im2col form; output 0 y [N, C_out, W_out], int32. In
// layout 0x34210 a rank-3 [N, C, W] tensor is stored N, W, C.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_result.h"
#include "oru_tensor.h"

// GRAPH record of type 35 (40 bytes).
typedef struct Conv1d_Offline {
    oru_op_layer_offline base;
    int32_t kernel;  // taps
    int32_t stride;
    int32_t dilation;
    int32_t pad_left;
    int32_t pad_right;
    int32_t conv_flags;  // bit 0: ReLU on the result
} Conv1d_Offline;

static_assert(sizeof(Conv1d_Offline) == 40, "Conv1d_Offline is 40 bytes");
static_assert(offsetof(Conv1d_Offline, kernel) == 16);
static_assert(offsetof(Conv1d_Offline, stride) == 20);
static_assert(offsetof(Conv1d_Offline, dilation) == 24);
static_assert(offsetof(Conv1d_Offline, pad_left) == 28);
static_assert(offsetof(Conv1d_Offline, pad_right) == 32);
static_assert(offsetof(Conv1d_Offline, conv_flags) == 36);

#define CONV1D_FLAG_RELU 0x1

struct Conv1d;
// Direct form: 0 or 1.
typedef ORU_RESULT (*conv1d_intf)(const struct Conv1d *layer, const oru_tensor *x, const oru_tensor *w,
                                  oru_tensor *y);
// Column-buffer checks and copies of the im2col form (not used on this host).
typedef ORU_RESULT (*conv1d_im2col_copy_intf)(const struct Conv1d *layer, const oru_tensor *x, oru_tensor *col);
// out[c] += (w[c] - wz) * x[c] over len channels, in int32.
typedef void (*conv1d_muladd_vector_intf)(int32_t *out, const int8_t *w, const int8_t *x, int32_t wz, int32_t len);
// out[c] += (w[c] - wz) * xv over len channels, in int32.
typedef void (*conv1d_muladd_scalar_intf)(int32_t *out, const int8_t *w, int32_t xv, int32_t wz, int32_t len);

typedef struct Conv1d_Helpers {
    conv1d_intf _conv1d;
    conv1d_im2col_copy_intf _conv1d_im2col_copy_check;
    conv1d_im2col_copy_intf _conv1d_im2col_copy_valid;
    conv1d_muladd_vector_intf _vector_muladd_vector;
    conv1d_muladd_scalar_intf _vector_muladd_scalar;
} Conv1d_Helpers;

typedef struct Conv1d {
    oru_op_layer layer;
    int32_t kernel;
    int32_t stride;
    int32_t dilation;
    int32_t pad_left;
    int32_t pad_right;
    int32_t conv_flags;
    Conv1d_Helpers fptr;
    int16_t group;
    int16_t reserved;
} Conv1d;

ORU_RESULT conv1d_load(oru_op_layer *layer);
ORU_RESULT conv1d_init(oru_op_layer *layer);
ORU_RESULT conv1d_load2(oru_op_layer *layer);
ORU_RESULT conv1d_forward(oru_op_layer *layer);
uint32_t conv1d_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// CONV1D fills its patch matrix (input 3) when the model gives one.
ORU_OP_WRITTEN_INPUTS(oru_op_writes_conv1d, 3u)

inline constexpr oru_op_row oru_op_row_conv1d = {
    .type = ORU_LAYER_TYPE_CONV1D,
    .init = conv1d_init,
    .load = conv1d_load,
    .forward = conv1d_forward,
    .load2 = conv1d_load2,
    .reset = nullptr,
    .online_size = conv1d_online_size,
    .writes = oru_op_writes_conv1d,
};

// The forms; each returns 0 or the failing step's code.
ORU_RESULT conv1d_chan_first_s8_s8(const Conv1d *layer, const oru_tensor *x, const oru_tensor *w, oru_tensor *y);
ORU_RESULT conv1d_forward_depthwise(Conv1d *layer, const oru_tensor *x, const oru_tensor *w, oru_tensor *y);
ORU_RESULT conv1d_1x1_forward(Conv1d *layer, const oru_tensor *x, const oru_tensor *w, oru_tensor *y);
ORU_RESULT conv1d_forward_with_im2col(Conv1d *layer, const oru_tensor *x, const oru_tensor *w, oru_tensor *col,
                                      oru_tensor *y);
// Fills the column buffer for batch n and group g: one row per output
// position, per tap the group's channels or the input's zero point.
ORU_RESULT conv1d_im2col(const Conv1d *layer, const oru_tensor *x, oru_tensor *col, int32_t n, int32_t g);

void conv1d_muladd_vector_s8_s8_s32(int32_t *out, const int8_t *w, const int8_t *x, int32_t wz, int32_t len);
void conv1d_muladd_scalar_s8_s8_s32(int32_t *out, const int8_t *w, int32_t xv, int32_t wz, int32_t len);
