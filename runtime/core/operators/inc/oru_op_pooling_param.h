// Window geometry shared by convolution and pooling layers (64 bytes, as in
// the model file). Axis 1 runs along H (dims[2]) and axis 2 along W (dims[3])
// of an [N, C, H, W] tensor; axis 0 carries no spatial meaning.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct PoolingParam {
    int16_t ndim;
    int16_t group;
    int32_t kernel[3];
    int32_t stride[3];
    int32_t dilation[3];
    int32_t padding_start[3];
    int32_t padding_end[3];
} PoolingParam;

static_assert(sizeof(PoolingParam) == 64, "PoolingParam is 64 bytes");
static_assert(offsetof(PoolingParam, group) == 2);
static_assert(offsetof(PoolingParam, kernel) == 4);
static_assert(offsetof(PoolingParam, stride) == 16);
static_assert(offsetof(PoolingParam, dilation) == 28);
static_assert(offsetof(PoolingParam, padding_start) == 40);
static_assert(offsetof(PoolingParam, padding_end) == 52);
