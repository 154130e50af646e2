// Online object sizes per layer type, in code order.
#include "oru_op_sizes.h"
#include "oru_op_superdeconv.h"
#include "oru_op_supergemm.h"
#include "oru_op_streaming.h"
#include "oru_op_superelem.h"
#include "oru_op_superlayer.h"

uint32_t oru_op_online_size_header_only(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return (static_cast<uint32_t>(sizeof(oru_op_layer)) + 7u) & ~7u;
}

oru_op_online_size_fn oru_op_online_size_table[ORU_LAYER_TYPE_NUM_LAYERS] = {
    oru_op_online_size_header_only, // 0 CONVOLUTION
    nullptr, // 1 RESERVED_1
    oru_op_online_size_header_only, // 2 RELU
    oru_op_online_size_header_only, // 3 LOGSOFTMAX
    oru_op_online_size_header_only, // 4 MAX_OUT
    oru_op_online_size_header_only, // 5 MAX_POOL
    nullptr, // 6 RESERVED_6
    oru_op_online_size_header_only, // 7 RESHAPE
    oru_op_online_size_header_only, // 8 LSTM
    nullptr, // 9 RESERVED_9
    oru_op_online_size_header_only, // 10 GRU
    nullptr, // 11 RESERVED_11
    oru_op_online_size_header_only, // 12 TRANSPOSE
    nullptr, // 13 RESERVED_13
    oru_op_online_size_header_only, // 14 BATCH_NORMALIZE
    nullptr, // 15 QUANTIZE
    oru_op_online_size_header_only, // 16 ADD
    oru_op_online_size_header_only, // 17 MATMUL
    oru_op_online_size_header_only, // 18 DIV
    nullptr, // 19 RESERVED_19
    no_op_online_size,              // 20 NO_OP
    oru_op_online_size_header_only, // 21 REDUCEMEAN
    nullptr, // 22 RESERVED_22
    framer_online_size,             // 23 FRAMER
    oru_op_online_size_header_only, // 24 SLICE
    oru_op_online_size_header_only, // 25 SHAPE
    oru_op_online_size_header_only, // 26 SQUEEZE
    oru_op_online_size_header_only, // 27 UNSQUEEZE
    oru_op_online_size_header_only, // 28 MUL
    oru_op_online_size_header_only, // 29 MAX
    oru_op_online_size_header_only, // 30 CONCAT
    nullptr, // 31 RESERVED_31
    oru_op_online_size_header_only, // 32 SOFTMAX
    oru_op_online_size_header_only, // 33 TANH
    oru_op_online_size_header_only, // 34 REDUCE
    oru_op_online_size_header_only, // 35 CONV1D
    oru_op_online_size_header_only, // 36 SUB
    oru_op_online_size_header_only, // 37 POW
    oru_op_online_size_header_only, // 38 CLIP
    oru_op_online_size_header_only, // 39 SIGMOID
    nullptr, // 40 RESERVED_40
    oru_op_online_size_header_only, // 41 GATHER
    oru_op_online_size_header_only, // 42 LOG
    oru_op_online_size_header_only, // 43 SQRT
    nullptr, // 44 RESERVED_44
    nullptr, // 45 RESERVED_45
    nullptr, // 46 RESERVED_46
    oru_op_online_size_header_only, // 47 EXP
    nullptr, // 48 RESERVED_48
    nullptr, // 49 RESERVED_49
    oru_op_online_size_header_only, // 50 GEMM
    nullptr, // 51 RESERVED_51
    oru_op_online_size_header_only, // 52 GLOBAL_AVERAGE_POOL
    oru_op_online_size_header_only, // 53 AVERAGE_POOL
    oru_op_online_size_header_only, // 54 ARGMAX
    oru_op_online_size_header_only, // 55 ARGMIN
    nullptr, // 56 RESERVED_56
    oru_op_online_size_header_only, // 57 CONVTRANSPOSE
    oru_op_online_size_header_only, // 58 PAD
    oru_op_online_size_header_only, // 59 PRELU
    oru_op_online_size_header_only, // 60 MIN
    nullptr, // 61 SUPERCONV
    nullptr, // 62 SUPERGEMM
    nullptr, // 63 SUPERADD
    nullptr, // 64 SUPERSUB
    nullptr, // 65 SUPERMUL
    nullptr, // 66 SUPERDIV
    nullptr, // 67 SUPERDECONV
    flowcontrol_online_size,        // 68 FLOW_CONTROL
    nullptr, // 69 SUPERAVGPOOL
    nullptr, // 70 SUPERMAXPOOL
    nullptr, // 71 LAYERNORM
    hw_op_online_size,              // 72 HW_JOB
    nullptr, // 73 SYS_JOB
    directpp_online_size,           // 74 DIRECTPP
    oru_op_online_size_header_only, // 75 SUPERCONV_v5
    supergemm_online_size,          // 76 SUPERGEMM_v5
    superelem_online_size,          // 77 SUPERADD_v5
    superelem_online_size,          // 78 SUPERSUB_v5
    superelem_online_size,          // 79 SUPERMUL_v5
    superdeconv_online_size,        // 80 SUPERDECONV_v5
    oru_op_online_size_header_only, // 81 SUPERAVGPOOL_v5
    oru_op_online_size_header_only, // 82 SUPERMAXPOOL_v5
    oru_op_online_size_header_only, // 83 LAYERNORM_v5
    superscale_online_size,         // 84 SUPERSCALE
    cache_op_online_size,           // 85 CACHE_OP
    superelem_online_size,          // 86 SUPERMIN
    superelem_online_size,          // 87 SUPERMAX
};

static_assert(sizeof(oru_op_online_size_table) / sizeof(oru_op_online_size_table[0]) == ORU_LAYER_TYPE_NUM_LAYERS);

uint32_t oru_op_layer_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    if (record == nullptr || record->type >= ORU_LAYER_TYPE_NUM_LAYERS ||
        oru_op_online_size_table[record->type] == nullptr) {
        return 0;
    }
    return oru_op_online_size_table[record->type](record, input_count);
}
