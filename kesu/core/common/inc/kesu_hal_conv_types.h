// Convolution records both HAL paths use: how a convolution-family layer's
// activation is split over nodes, and the state of an incremental (streaming)
// layer kept between runs. The incremental record is also a file record of the
// precompiled path's metadata: its layout is fixed.
#pragma once

#include <cstdint>

typedef enum {
    ACTV_NO_SPLIT = 0,
    ACTV_SPLIT_ON_H_X = 1,
    ACTV_SPLIT_ON_W_Y = 2,
    ACTV_SPLIT_ON_X_C_O = 3,
    ACTV_SPLIT_ON_C_O = 4,
    ACTV_SPLIT_GLOBAL_AVG_POOL = 5,
    ACTV_SPLIT_ON_X_Y = 6,
} ConvActvSplitType;

#pragma pack(push, 1)
typedef struct {
    uint16_t full_in_w;
    uint16_t full_out_w;
    uint16_t last_row_idx;
    uint16_t out_row_index;
    uint16_t is_first_frame;
    uint16_t padding;
    uint32_t in_actv_buf;
} Conv_incremental_info;
#pragma pack(pop)

static_assert(sizeof(Conv_incremental_info) == 16);
