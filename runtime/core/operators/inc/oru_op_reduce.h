// Layers that combine many input elements into fewer output elements. The
// reductions along chosen axes are declared here: REDUCE (six kinds),
// REDUCEMEAN, ARGMAX and ARGMIN; REDUCE and REDUCEMEAN treat their data as
// int32. The pool-like layers of the same family (GLOBAL_AVERAGE_POOL,
// MAX_OUT, MAX and MIN) are declared in oru_op_poollike.h, which this header
// brings along.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_poollike.h"
#include "oru_op_registry.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- records ---------------------------------------------------------------

typedef enum REDUCE_TYPE {
    // Numbering starts at 1, so a zero type byte matches none of the kinds. The values are stored
    // in model records, so renumbering an entry would change how existing models are read.
    REDUCE_L1 = 1,
    REDUCE_L2 = 2,
    REDUCE_SUM = 3,
    REDUCE_SUM_SQUARE = 4,
    REDUCE_MIN = 5,
    REDUCE_MAX = 6,
} REDUCE_TYPE;

typedef struct Reduce_Offline {
    oru_op_layer_offline layer;
    // The mask can name several dimensions at once: 6 (binary 110) reduces dimensions 1 and 2.
    // Because 0 means every dimension, no mask can express "reduce nothing".
    int32_t axes_flags;  // bit d: reduce dimension d; 0 reduces all
    uint8_t type;        // REDUCE_TYPE
    uint8_t keepdims;
    uint8_t inQ;
    uint8_t outQ;
    uint8_t accumQ;
    // Fills bytes 25 to 31, which brings the record to 32 bytes, a multiple of 8.
    uint8_t mem_pad[7];
} Reduce_Offline;
static_assert(sizeof(Reduce_Offline) == 32);
static_assert(offsetof(Reduce_Offline, axes_flags) == 16);
static_assert(offsetof(Reduce_Offline, type) == 20);
static_assert(offsetof(Reduce_Offline, accumQ) == 24);

// Has the same 32-byte size as Reduce_Offline but another field order, so the size can't tell the
// two apart. Read through the wrong struct, a legacy type of 3 at offset 16 would pass for an
// axes_flags of 3, meaning dimensions 0 and 1. This form carries no Q values.
typedef struct Reduce_Offline_Legacy {
    oru_op_layer_offline layer;
    int32_t type;
    int32_t padding;
    int32_t keepdims;
    int32_t axes_flags;
} Reduce_Offline_Legacy;
static_assert(sizeof(Reduce_Offline_Legacy) == 32);
static_assert(offsetof(Reduce_Offline_Legacy, axes_flags) == 28);

typedef struct ReduceMean_Offline {
    oru_op_layer_offline layer;
    int32_t axes_flags;
    uint8_t keepdims;
    uint8_t inQ;
    uint8_t outQ;
    uint8_t padding;
} ReduceMean_Offline;
static_assert(sizeof(ReduceMean_Offline) == 24);
static_assert(offsetof(ReduceMean_Offline, outQ) == 22);

// Swaps the first two fields of ReduceMean_Offline at an equal size of 24 bytes: a legacy keepdims
// of 1 read as the newer axes_flags would select dimension 0. It has no Q bytes either.
typedef struct ReduceMean_Offline_Legacy {
    oru_op_layer_offline layer;
    int32_t keepdims;
    int32_t axes_flags;
} ReduceMean_Offline_Legacy;
static_assert(sizeof(ReduceMean_Offline_Legacy) == 24);

// The axis is one dimension number, not a bit mask as in the reduce records: 2 means dimension 2
// here, but dimension 1 in an axes_flags field.
typedef struct ArgMax_Offline {
    oru_op_layer_offline layer;
    int32_t axis;
    int32_t keepdims;
} ArgMax_Offline;
typedef ArgMax_Offline ArgMin_Offline;
static_assert(sizeof(ArgMax_Offline) == 24);
static_assert(offsetof(ArgMax_Offline, keepdims) == 20);

// ---- online objects ----------------------------------------------------------

typedef struct Reduce {
    // The header has to stay the first member: the entries receive an oru_op_layer pointer, and
    // only at offset 0 is that also the address of the whole object.
    oru_op_layer layer;
    uint8_t type;
    uint8_t keepdims;
    // Follows two single bytes, so the compiler aligns it with a gap. The field order also differs
    // from Reduce_Offline, so values must be carried over by name, not by copying the record's
    // tail.
    int32_t axes_flags;
    uint8_t inQ;
    uint8_t outQ;
    uint8_t accumQ;
} Reduce;

typedef struct ReduceMean {
    oru_op_layer layer;
    int32_t axes_flags;
    uint8_t keepdims;
    // Signed because the output may have the smaller Q: input Q 7 and output Q 5 give -2. The
    // difference of the two unsigned bytes has to lie within -128 to 127 to be held here.
    int8_t Q_diff;  // output Q minus input Q
} ReduceMean;

// Index of the first extreme of `count` values `stride` bytes apart.
typedef int32_t (*arg_scan_fn)(const uint8_t *data, int32_t count, int32_t stride);
// Holds the scanner for one element width and one direction, so the choice among the six functions
// below is made once, when the pointer is stored.
typedef struct Argmax_Helpers {
    arg_scan_fn scan;
} Argmax_Helpers;
typedef Argmax_Helpers Argmin_Helpers;

// An axis of -1 on a rank-4 tensor is held as 3 once init has run. Code that runs earlier can't
// rely on it being a valid index.
typedef struct ArgMax {
    oru_op_layer layer;
    int32_t axis;  // normalised to [0, rank) by init
    int32_t keepdims;
    Argmax_Helpers fptr;
} ArgMax;
// Sharing the struct also means sharing its size function; a field added for one of the two types
// appears in both.
typedef ArgMax ArgMin;

// The result counts values, not bytes, and ties go to the lowest index: 3, 7, 7 gives 1. The
// stride is in bytes whatever the width, so adjacent int16 values need 2 and adjacent int32 values
// need 4.
int32_t argmax_value_s8(const uint8_t *data, int32_t count, int32_t stride);
int32_t argmax_value_s16(const uint8_t *data, int32_t count, int32_t stride);
int32_t argmax_value_s32(const uint8_t *data, int32_t count, int32_t stride);
int32_t argmin_value_s8(const uint8_t *data, int32_t count, int32_t stride);
int32_t argmin_value_s16(const uint8_t *data, int32_t count, int32_t stride);
int32_t argmin_value_s32(const uint8_t *data, int32_t count, int32_t stride);

// ---- entries -------------------------------------------------------------------

ORU_RESULT reduce_load(oru_op_layer *layer);
ORU_RESULT reduce_init(oru_op_layer *layer);
ORU_RESULT reduce_forward(oru_op_layer *layer);
// Works from the record alone, since the memory plan needs the size before the object exists. It
// must agree with the size reduce_load writes into the object.
uint32_t reduce_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT reducemean_load(oru_op_layer *layer);
ORU_RESULT reducemean_init(oru_op_layer *layer);
ORU_RESULT reducemean_forward(oru_op_layer *layer);
uint32_t reducemean_online_size(const oru_op_layer_offline *record, uint32_t input_count);

ORU_RESULT argmax_load(oru_op_layer *layer);
ORU_RESULT argmax_init(oru_op_layer *layer);
ORU_RESULT argmax_load2(oru_op_layer *layer);
ORU_RESULT argmax_forward(oru_op_layer *layer);
ORU_RESULT argmin_load(oru_op_layer *layer);
ORU_RESULT argmin_init(oru_op_layer *layer);
ORU_RESULT argmin_load2(oru_op_layer *layer);
ORU_RESULT argmin_forward(oru_op_layer *layer);
// Serves both ARGMAX and ARGMIN, whose records and online objects are the same structs.
uint32_t argmax_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ---------------

inline constexpr oru_op_row oru_op_row_reduce = {
    .type = ORU_LAYER_TYPE_REDUCE, .init = reduce_init, .load = reduce_load, .forward = reduce_forward,
    .load2 = nullptr, .reset = nullptr, .online_size = reduce_online_size, .writes = oru_op_writes_none,
};
// Designated initialisers must follow the member order of oru_op_row. Leaving out the writes
// member would clear its declared flag, which the build refuses.
inline constexpr oru_op_row oru_op_row_reducemean = {
    .type = ORU_LAYER_TYPE_REDUCEMEAN, .init = reducemean_init, .load = reducemean_load,
    .forward = reducemean_forward, .load2 = nullptr, .reset = nullptr, .online_size = reducemean_online_size,
    .writes = oru_op_writes_none,
};
inline constexpr oru_op_row oru_op_row_argmax = {
    .type = ORU_LAYER_TYPE_ARGMAX, .init = argmax_init, .load = argmax_load, .forward = argmax_forward,
    .load2 = argmax_load2, .reset = nullptr, .online_size = argmax_online_size, .writes = oru_op_writes_none,
};
// Borrows the ARGMAX size function, which stays right only while ArgMin is an alias of ArgMax.
inline constexpr oru_op_row oru_op_row_argmin = {
    .type = ORU_LAYER_TYPE_ARGMIN, .init = argmin_init, .load = argmin_load, .forward = argmin_forward,
    .load2 = argmin_load2, .reset = nullptr, .online_size = argmax_online_size, .writes = oru_op_writes_none,
};
