// Rows of the operator dispatch tables, one per layer type in code order.
// A type without host code keeps an empty row: loading a layer of that type
// fails with the missing-load line.
#include "oru_op_tables.h"

#include "oru_op_common.h"
#include "oru_op_superdeconv.h"
#include "oru_op_supergemm.h"
#include "oru_op_streaming.h"
#include "oru_op_superelem.h"
#include "oru_op_superlayer.h"

oru_op_init_fptr_t oru_op_init_fptr_table[ORU_LAYER_TYPE_NUM_LAYERS] = {
    //  init     load
    {nullptr, nullptr}, // 0 CONVOLUTION
    {nullptr, nullptr}, // 1 RESERVED_1
    {nullptr, nullptr}, // 2 RELU
    {nullptr, nullptr}, // 3 LOGSOFTMAX
    {nullptr, nullptr}, // 4 MAX_OUT
    {nullptr, nullptr}, // 5 MAX_POOL
    {nullptr, nullptr}, // 6 RESERVED_6
    {nullptr, nullptr}, // 7 RESHAPE
    {nullptr, nullptr}, // 8 LSTM
    {nullptr, nullptr}, // 9 RESERVED_9
    {nullptr, nullptr}, // 10 GRU
    {nullptr, nullptr}, // 11 RESERVED_11
    {nullptr, nullptr}, // 12 TRANSPOSE
    {nullptr, nullptr}, // 13 RESERVED_13
    {nullptr, nullptr}, // 14 BATCH_NORMALIZE
    {nullptr, nullptr}, // 15 QUANTIZE
    {nullptr, nullptr}, // 16 ADD
    {nullptr, nullptr}, // 17 MATMUL
    {nullptr, nullptr}, // 18 DIV
    {nullptr, nullptr}, // 19 RESERVED_19
    {oru_op_layer_init_base, no_op_load}, // 20 NO_OP
    {nullptr, nullptr}, // 21 REDUCEMEAN
    {nullptr, nullptr}, // 22 RESERVED_22
    {framer_init, framer_load}, // 23 FRAMER
    {nullptr, nullptr}, // 24 SLICE
    {nullptr, nullptr}, // 25 SHAPE
    {nullptr, nullptr}, // 26 SQUEEZE
    {nullptr, nullptr}, // 27 UNSQUEEZE
    {nullptr, nullptr}, // 28 MUL
    {nullptr, nullptr}, // 29 MAX
    {nullptr, nullptr}, // 30 CONCAT
    {nullptr, nullptr}, // 31 RESERVED_31
    {nullptr, nullptr}, // 32 SOFTMAX
    {nullptr, nullptr}, // 33 TANH
    {nullptr, nullptr}, // 34 REDUCE
    {nullptr, nullptr}, // 35 CONV1D
    {nullptr, nullptr}, // 36 SUB
    {nullptr, nullptr}, // 37 POW
    {nullptr, nullptr}, // 38 CLIP
    {nullptr, nullptr}, // 39 SIGMOID
    {nullptr, nullptr}, // 40 RESERVED_40
    {nullptr, nullptr}, // 41 GATHER
    {nullptr, nullptr}, // 42 LOG
    {nullptr, nullptr}, // 43 SQRT
    {nullptr, nullptr}, // 44 RESERVED_44
    {nullptr, nullptr}, // 45 RESERVED_45
    {nullptr, nullptr}, // 46 RESERVED_46
    {nullptr, nullptr}, // 47 EXP
    {nullptr, nullptr}, // 48 RESERVED_48
    {nullptr, nullptr}, // 49 RESERVED_49
    {nullptr, nullptr}, // 50 GEMM
    {nullptr, nullptr}, // 51 RESERVED_51
    {nullptr, nullptr}, // 52 GLOBAL_AVERAGE_POOL
    {nullptr, nullptr}, // 53 AVERAGE_POOL
    {nullptr, nullptr}, // 54 ARGMAX
    {nullptr, nullptr}, // 55 ARGMIN
    {nullptr, nullptr}, // 56 RESERVED_56
    {nullptr, nullptr}, // 57 CONVTRANSPOSE
    {nullptr, nullptr}, // 58 PAD
    {nullptr, nullptr}, // 59 PRELU
    {nullptr, nullptr}, // 60 MIN
    {nullptr, nullptr}, // 61 SUPERCONV
    {nullptr, nullptr}, // 62 SUPERGEMM
    {nullptr, nullptr}, // 63 SUPERADD
    {nullptr, nullptr}, // 64 SUPERSUB
    {nullptr, nullptr}, // 65 SUPERMUL
    {nullptr, nullptr}, // 66 SUPERDIV
    {nullptr, nullptr}, // 67 SUPERDECONV
    {flowcontrol_init, flowcontrol_load}, // 68 FLOW_CONTROL
    {nullptr, nullptr}, // 69 SUPERAVGPOOL
    {nullptr, nullptr}, // 70 SUPERMAXPOOL
    {nullptr, nullptr}, // 71 LAYERNORM
    {nullptr, hw_op_load}, // 72 HW_JOB
    {nullptr, nullptr}, // 73 SYS_JOB
    {directpp_init, directpp_load}, // 74 DIRECTPP
    {nullptr, nullptr}, // 75 SUPERCONV_v5
    {supergemm_init, supergemm_load}, // 76 SUPERGEMM_v5
    {superadd_init, superadd_load}, // 77 SUPERADD_v5
    {supersub_init, supersub_load}, // 78 SUPERSUB_v5
    {supermul_init, supermul_load}, // 79 SUPERMUL_v5
    {superdeconv_init, superdeconv_load}, // 80 SUPERDECONV_v5
    {nullptr, nullptr}, // 81 SUPERAVGPOOL_v5
    {nullptr, nullptr}, // 82 SUPERMAXPOOL_v5
    {nullptr, nullptr}, // 83 LAYERNORM_v5
    {superscale_init, superscale_load}, // 84 SUPERSCALE
    {cache_op_init, cache_op_load}, // 85 CACHE_OP
    {supermin_init, supermin_load}, // 86 SUPERMIN
    {supermax_init, supermax_load}, // 87 SUPERMAX
};

oru_op_exec_fptr_t oru_op_exec_fptr_table[ORU_LAYER_TYPE_NUM_LAYERS] = {
    //  forward  load2    reset
    {nullptr, nullptr, nullptr}, // 0 CONVOLUTION
    {nullptr, nullptr, nullptr}, // 1 RESERVED_1
    {nullptr, nullptr, nullptr}, // 2 RELU
    {nullptr, nullptr, nullptr}, // 3 LOGSOFTMAX
    {nullptr, nullptr, nullptr}, // 4 MAX_OUT
    {nullptr, nullptr, nullptr}, // 5 MAX_POOL
    {nullptr, nullptr, nullptr}, // 6 RESERVED_6
    {nullptr, nullptr, nullptr}, // 7 RESHAPE
    {nullptr, nullptr, nullptr}, // 8 LSTM
    {nullptr, nullptr, nullptr}, // 9 RESERVED_9
    {nullptr, nullptr, nullptr}, // 10 GRU
    {nullptr, nullptr, nullptr}, // 11 RESERVED_11
    {nullptr, nullptr, nullptr}, // 12 TRANSPOSE
    {nullptr, nullptr, nullptr}, // 13 RESERVED_13
    {nullptr, nullptr, nullptr}, // 14 BATCH_NORMALIZE
    {nullptr, nullptr, nullptr}, // 15 QUANTIZE
    {nullptr, nullptr, nullptr}, // 16 ADD
    {nullptr, nullptr, nullptr}, // 17 MATMUL
    {nullptr, nullptr, nullptr}, // 18 DIV
    {nullptr, nullptr, nullptr}, // 19 RESERVED_19
    {no_op_forward, nullptr, nullptr}, // 20 NO_OP
    {nullptr, nullptr, nullptr}, // 21 REDUCEMEAN
    {nullptr, nullptr, nullptr}, // 22 RESERVED_22
    {framer_forward, framer_load2, framer_reset}, // 23 FRAMER
    {nullptr, nullptr, nullptr}, // 24 SLICE
    {nullptr, nullptr, nullptr}, // 25 SHAPE
    {nullptr, nullptr, nullptr}, // 26 SQUEEZE
    {nullptr, nullptr, nullptr}, // 27 UNSQUEEZE
    {nullptr, nullptr, nullptr}, // 28 MUL
    {nullptr, nullptr, nullptr}, // 29 MAX
    {nullptr, nullptr, nullptr}, // 30 CONCAT
    {nullptr, nullptr, nullptr}, // 31 RESERVED_31
    {nullptr, nullptr, nullptr}, // 32 SOFTMAX
    {nullptr, nullptr, nullptr}, // 33 TANH
    {nullptr, nullptr, nullptr}, // 34 REDUCE
    {nullptr, nullptr, nullptr}, // 35 CONV1D
    {nullptr, nullptr, nullptr}, // 36 SUB
    {nullptr, nullptr, nullptr}, // 37 POW
    {nullptr, nullptr, nullptr}, // 38 CLIP
    {nullptr, nullptr, nullptr}, // 39 SIGMOID
    {nullptr, nullptr, nullptr}, // 40 RESERVED_40
    {nullptr, nullptr, nullptr}, // 41 GATHER
    {nullptr, nullptr, nullptr}, // 42 LOG
    {nullptr, nullptr, nullptr}, // 43 SQRT
    {nullptr, nullptr, nullptr}, // 44 RESERVED_44
    {nullptr, nullptr, nullptr}, // 45 RESERVED_45
    {nullptr, nullptr, nullptr}, // 46 RESERVED_46
    {nullptr, nullptr, nullptr}, // 47 EXP
    {nullptr, nullptr, nullptr}, // 48 RESERVED_48
    {nullptr, nullptr, nullptr}, // 49 RESERVED_49
    {nullptr, nullptr, nullptr}, // 50 GEMM
    {nullptr, nullptr, nullptr}, // 51 RESERVED_51
    {nullptr, nullptr, nullptr}, // 52 GLOBAL_AVERAGE_POOL
    {nullptr, nullptr, nullptr}, // 53 AVERAGE_POOL
    {nullptr, nullptr, nullptr}, // 54 ARGMAX
    {nullptr, nullptr, nullptr}, // 55 ARGMIN
    {nullptr, nullptr, nullptr}, // 56 RESERVED_56
    {nullptr, nullptr, nullptr}, // 57 CONVTRANSPOSE
    {nullptr, nullptr, nullptr}, // 58 PAD
    {nullptr, nullptr, nullptr}, // 59 PRELU
    {nullptr, nullptr, nullptr}, // 60 MIN
    {nullptr, nullptr, nullptr}, // 61 SUPERCONV
    {nullptr, nullptr, nullptr}, // 62 SUPERGEMM
    {nullptr, nullptr, nullptr}, // 63 SUPERADD
    {nullptr, nullptr, nullptr}, // 64 SUPERSUB
    {nullptr, nullptr, nullptr}, // 65 SUPERMUL
    {nullptr, nullptr, nullptr}, // 66 SUPERDIV
    {nullptr, nullptr, nullptr}, // 67 SUPERDECONV
    {flowcontrol_forward, nullptr, flowcontrol_reset}, // 68 FLOW_CONTROL
    {nullptr, nullptr, nullptr}, // 69 SUPERAVGPOOL
    {nullptr, nullptr, nullptr}, // 70 SUPERMAXPOOL
    {nullptr, nullptr, nullptr}, // 71 LAYERNORM
    {nullptr, nullptr, hw_op_reset}, // 72 HW_JOB
    {nullptr, nullptr, nullptr}, // 73 SYS_JOB
    {directpp_forward, nullptr, nullptr}, // 74 DIRECTPP
    {nullptr, nullptr, nullptr}, // 75 SUPERCONV_v5
    {supergemm_forward, supergemm_load2, nullptr}, // 76 SUPERGEMM_v5
    {superelem_forward, superadd_load2, nullptr}, // 77 SUPERADD_v5
    {superelem_forward, supersub_load2, nullptr}, // 78 SUPERSUB_v5
    {superelem_forward, supermul_load2, nullptr}, // 79 SUPERMUL_v5
    {superdeconv_forward, superdeconv_load2, nullptr}, // 80 SUPERDECONV_v5
    {nullptr, nullptr, nullptr}, // 81 SUPERAVGPOOL_v5
    {nullptr, nullptr, nullptr}, // 82 SUPERMAXPOOL_v5
    {nullptr, nullptr, nullptr}, // 83 LAYERNORM_v5
    {superscale_forward, superscale_load2, nullptr}, // 84 SUPERSCALE
    {cache_op_forward, nullptr, nullptr}, // 85 CACHE_OP
    {superelem_forward, supermin_load2, nullptr}, // 86 SUPERMIN
    {superelem_forward, supermax_load2, nullptr}, // 87 SUPERMAX
};

static_assert(sizeof(oru_op_init_fptr_table) / sizeof(oru_op_init_fptr_table[0]) == ORU_LAYER_TYPE_NUM_LAYERS);
static_assert(sizeof(oru_op_exec_fptr_table) / sizeof(oru_op_exec_fptr_table[0]) == ORU_LAYER_TYPE_NUM_LAYERS);

ORU_RESULT oru_op_tables_install_row(uint32_t type, const oru_op_init_fptr_t *init_row,
                                     const oru_op_exec_fptr_t *exec_row, oru_op_init_fptr_t *saved_init_row,
                                     oru_op_exec_fptr_t *saved_exec_row)
{
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS) {
        return ORU_FAIL;
    }
    if (saved_init_row != nullptr) {
        *saved_init_row = oru_op_init_fptr_table[type];
    }
    if (saved_exec_row != nullptr) {
        *saved_exec_row = oru_op_exec_fptr_table[type];
    }
    if (init_row != nullptr) {
        oru_op_init_fptr_table[type] = *init_row;
    }
    if (exec_row != nullptr) {
        oru_op_exec_fptr_table[type] = *exec_row;
    }
    return ORU_SUCCESS;
}
