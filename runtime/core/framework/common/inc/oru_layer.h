// Layer records: the 16-byte head of every layer record in the GRAPH section,
// the online layer header every operator object begins with, the layer-type
// codes and the layer accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_tensor.h"

struct brell_ctx_t;

typedef enum ORU_LAYER_TYPE {
    ORU_LAYER_TYPE_CONVOLUTION = 0,
    ORU_LAYER_TYPE_RESERVED_1 = 1,
    ORU_LAYER_TYPE_RELU = 2,
    ORU_LAYER_TYPE_LOGSOFTMAX = 3,
    ORU_LAYER_TYPE_MAX_OUT = 4,
    ORU_LAYER_TYPE_MAX_POOL = 5,
    ORU_LAYER_TYPE_RESERVED_6 = 6,
    ORU_LAYER_TYPE_RESHAPE = 7,
    ORU_LAYER_TYPE_LSTM = 8,
    ORU_LAYER_TYPE_RESERVED_9 = 9,
    ORU_LAYER_TYPE_GRU = 10,
    ORU_LAYER_TYPE_RESERVED_11 = 11,
    ORU_LAYER_TYPE_TRANSPOSE = 12,
    ORU_LAYER_TYPE_RESERVED_13 = 13,
    ORU_LAYER_TYPE_BATCH_NORMALIZE = 14,
    ORU_LAYER_TYPE_QUANTIZE = 15,
    ORU_LAYER_TYPE_ADD = 16,
    ORU_LAYER_TYPE_MATMUL = 17,
    ORU_LAYER_TYPE_DIV = 18,
    ORU_LAYER_TYPE_RESERVED_19 = 19,
    ORU_LAYER_TYPE_NO_OP = 20,
    ORU_LAYER_TYPE_REDUCEMEAN = 21,
    ORU_LAYER_TYPE_RESERVED_22 = 22,
    ORU_LAYER_TYPE_FRAMER = 23,
    ORU_LAYER_TYPE_SLICE = 24,
    ORU_LAYER_TYPE_SHAPE = 25,
    ORU_LAYER_TYPE_SQUEEZE = 26,
    ORU_LAYER_TYPE_UNSQUEEZE = 27,
    ORU_LAYER_TYPE_MUL = 28,
    ORU_LAYER_TYPE_MAX = 29,
    ORU_LAYER_TYPE_CONCAT = 30,
    ORU_LAYER_TYPE_RESERVED_31 = 31,
    ORU_LAYER_TYPE_SOFTMAX = 32,
    ORU_LAYER_TYPE_TANH = 33,
    ORU_LAYER_TYPE_REDUCE = 34,
    ORU_LAYER_TYPE_CONV1D = 35,
    ORU_LAYER_TYPE_SUB = 36,
    ORU_LAYER_TYPE_POW = 37,
    ORU_LAYER_TYPE_CLIP = 38,
    ORU_LAYER_TYPE_SIGMOID = 39,
    ORU_LAYER_TYPE_RESERVED_40 = 40,
    ORU_LAYER_TYPE_GATHER = 41,
    ORU_LAYER_TYPE_LOG = 42,
    ORU_LAYER_TYPE_SQRT = 43,
    ORU_LAYER_TYPE_RESERVED_44 = 44,
    ORU_LAYER_TYPE_RESERVED_45 = 45,
    ORU_LAYER_TYPE_RESERVED_46 = 46,
    ORU_LAYER_TYPE_EXP = 47,
    ORU_LAYER_TYPE_RESERVED_48 = 48,
    ORU_LAYER_TYPE_RESERVED_49 = 49,
    ORU_LAYER_TYPE_GEMM = 50,
    ORU_LAYER_TYPE_RESERVED_51 = 51,
    ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL = 52,
    ORU_LAYER_TYPE_AVERAGE_POOL = 53,
    ORU_LAYER_TYPE_ARGMAX = 54,
    ORU_LAYER_TYPE_ARGMIN = 55,
    ORU_LAYER_TYPE_RESERVED_56 = 56,
    ORU_LAYER_TYPE_CONVTRANSPOSE = 57,
    ORU_LAYER_TYPE_PAD = 58,
    ORU_LAYER_TYPE_PRELU = 59,
    ORU_LAYER_TYPE_MIN = 60,
    ORU_LAYER_TYPE_SUPERCONV = 61,
    ORU_LAYER_TYPE_SUPERGEMM = 62,
    ORU_LAYER_TYPE_SUPERADD = 63,
    ORU_LAYER_TYPE_SUPERSUB = 64,
    ORU_LAYER_TYPE_SUPERMUL = 65,
    ORU_LAYER_TYPE_SUPERDIV = 66,
    ORU_LAYER_TYPE_SUPERDECONV = 67,
    ORU_LAYER_TYPE_FLOW_CONTROL = 68,
    ORU_LAYER_TYPE_SUPERAVGPOOL = 69,
    ORU_LAYER_TYPE_SUPERMAXPOOL = 70,
    ORU_LAYER_TYPE_LAYERNORM = 71,
    ORU_LAYER_TYPE_HW_JOB = 72,
    ORU_LAYER_TYPE_SYS_JOB = 73,
    ORU_LAYER_TYPE_DIRECTPP = 74,
    ORU_LAYER_TYPE_SUPERCONV_v5 = 75,
    ORU_LAYER_TYPE_SUPERGEMM_v5 = 76,
    ORU_LAYER_TYPE_SUPERADD_v5 = 77,
    ORU_LAYER_TYPE_SUPERSUB_v5 = 78,
    ORU_LAYER_TYPE_SUPERMUL_v5 = 79,
    ORU_LAYER_TYPE_SUPERDECONV_v5 = 80,
    ORU_LAYER_TYPE_SUPERAVGPOOL_v5 = 81,
    ORU_LAYER_TYPE_SUPERMAXPOOL_v5 = 82,
    ORU_LAYER_TYPE_LAYERNORM_v5 = 83,
    ORU_LAYER_TYPE_SUPERSCALE = 84,
    ORU_LAYER_TYPE_CACHE_OP = 85,
    ORU_LAYER_TYPE_SUPERMIN = 86,
    ORU_LAYER_TYPE_SUPERMAX = 87,
    ORU_LAYER_TYPE_NUM_LAYERS = 88,
} ORU_LAYER_TYPE;

// Layer flags (record flags plus the bits set at run time).
#define ORU_LAYER_FLAG_INCREMENTAL 0x1u
#define ORU_LAYER_FLAG_MAXOUT_CHANNELS_INNER 0x4u
#define ORU_LAYER_FLAG_OUTPUT_TRANSPOSED 0x8u
#define ORU_LAYER_FLAG_OFFLOAD 0x80u
#define ORU_LAYER_FLAG_NO_OP_SKIPPABLE 0x100u
#define ORU_LAYER_FLAG_SKIPPABLE 0x200u
#define ORU_LAYER_FLAG_ADAPTOR_EXEC 0x400u
#define ORU_LAYER_FLAG_KEEP_OUTPUT_A 0x800u
#define ORU_LAYER_FLAG_KEEP_OUTPUT_B 0x1000u
#define ORU_LAYER_FLAG_UBUF_SESSION_1 0x4000u
#define ORU_LAYER_FLAG_UBUF_SESSION_2 0x8000u
#define ORU_LAYER_FLAG_UBUF_SESSION_3 0x10000u
#define ORU_LAYER_FLAG_STATEFUL 0x20000u
#define ORU_LAYER_FLAG_MODEL_IO 0x8000000u
#define ORU_LAYER_FLAG_GROUP_HEAD 0x10000000u
#define ORU_LAYER_FLAG_GROUP_LAST 0x20000000u
#define ORU_LAYER_FLAG_LPI_CLIENT 0x40000000u

// A layer the accelerator runs: flagged for the offload adaptor (0x80), of any
// type but NO_OP, which the host always runs as a copy. (A HW_JOB layer's
// nodes run on the accelerator whatever its flags.)
static inline bool oru_layer_is_offloaded(uint32_t flags, uint32_t type)
{
    return (flags & ORU_LAYER_FLAG_OFFLOAD) != 0 && type != ORU_LAYER_TYPE_NO_OP;
}

// A layer that writes one window of its output per execution and keeps the
// rest from the executions before: the types whose host operator or
// accelerator plan streams when the record is marked incremental (the host
// convolution, max pool, max-out and framer; the accelerator's convolutions
// and pools, whose nodes write a circular buffer's rows). The other types
// ignore the mark and write their whole output; the host average pool always
// averages the whole window.
static inline bool oru_layer_writes_output_window(uint32_t flags, uint32_t type)
{
    if ((flags & ORU_LAYER_FLAG_INCREMENTAL) == 0) {
        return false;
    }
    switch (type) {
    case ORU_LAYER_TYPE_SUPERCONV_v5:
    case ORU_LAYER_TYPE_SUPERMAXPOOL_v5:
    case ORU_LAYER_TYPE_MAX_OUT:
    case ORU_LAYER_TYPE_FRAMER:
        return true;
    case ORU_LAYER_TYPE_SUPERAVGPOOL_v5:
        return oru_layer_is_offloaded(flags, type);
    default:
        return false;
    }
}

// Record layouts selected by the head's version byte.
typedef enum OFFLINE_LAYER_VERSION {
    OFFLINE_LAYER_VERSION_0 = 0,
    OFFLINE_LAYER_VERSION_1 = 1,
    OFFLINE_LAYER_VERSION_2 = 2,
    OFFLINE_LAYER_VERSION_3 = 3,
} OFFLINE_LAYER_VERSION;

// Head of every layer record in the GRAPH section (16 bytes).
typedef struct oru_op_layer_offline {
    uint32_t type;
    int32_t size;          // whole record, head included
    uint32_t flags;
    int16_t layer_index;
    uint8_t version;
    uint8_t padding;
} oru_op_layer_offline;

static_assert(sizeof(oru_op_layer_offline) == 16, "layer record head is 16 bytes");
static_assert(offsetof(oru_op_layer_offline, size) == 4);
static_assert(offsetof(oru_op_layer_offline, flags) == 8);
static_assert(offsetof(oru_op_layer_offline, layer_index) == 12);
static_assert(offsetof(oru_op_layer_offline, version) == 14);
static_assert(offsetof(oru_op_layer_offline, padding) == 15);

// Header of every online layer object; each type appends its own fields.
typedef struct oru_op_layer {
    uint32_t type;
    int16_t size;          // whole online object, written by the type's load
    uint16_t layer_index;
    uint32_t flags;
    int16_t input_count;
    int16_t output_count;
    struct brell_ctx_t *oru_context;
    void *kesu_context;
    oru_tensor_online **input_tensors;
    oru_tensor_online **output_tensors;
    const oru_op_layer_offline *offline_layer_ptr;
} oru_op_layer;

// The online layer list: indexed by layer_index.
typedef struct oru_op_layerList {
    int32_t count;
    int32_t padding;
    oru_op_layer *layers[];
} oru_op_layerList;

int32_t oru_op_layer_get_input_count(const oru_op_layer *layer);
int32_t oru_op_layer_get_output_count(const oru_op_layer *layer);
oru_tensor *oru_op_layer_get_input(const oru_op_layer *layer, int32_t index);
oru_tensor *oru_op_layer_get_output(const oru_op_layer *layer, int32_t index);
int32_t oru_op_layer_is_skippable(const oru_op_layer *layer);

// True when every input and output tensor of the layer that has a descriptor
// has at most ORU_TENSOR_MAX_DIMS dims: the dims, slot and stride arrays hold
// five entries, while the descriptor's 4-bit ndim field can claim up to 15.
// The check the host operators and the offload translation make before they
// walk a tensor by its ndim; missing tensors are left to their own checks.
inline bool oru_op_layer_ranks_usable(const oru_op_layer *layer)
{
    return oru_tensor_ranks_are_usable(layer->input_tensors, layer->input_count) &&
           oru_tensor_ranks_are_usable(layer->output_tensors, layer->output_count);
}
