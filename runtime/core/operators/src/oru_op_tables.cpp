// The registry of host operators and the dispatch tables built from it.
//
// Every operator file registers its type(s) with one `constexpr` row in its
// header; the builder below places each row at its type code and the
// static_asserts refuse a build in which a row lands in another slot, a type
// is registered twice or a code lies above the table. Types with no operator
// keep an empty row: loading a layer of that type fails with the missing-load
// line, and the memory plan reserves the bare header for the ones listed as
// header-only.
#include "oru_op_tables.h"

#include "oru_op_qmath.h"
#include "oru_op_recurrent.h"
#include "oru_op_reduce.h"
#include "oru_op_conv1d.h"
#include "oru_op_matmul.h"
#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superpool.h"
#include "oru_op_supergemm.h"
#include "oru_op_streaming.h"
#include "oru_op_superelem.h"
#include "oru_op_superlayer.h"
#include "oru_op_shape.h"
#include "oru_op_layout.h"

namespace {

constexpr uint32_t kTypes = ORU_LAYER_TYPE_NUM_LAYERS;

// The operators built so far; order does not matter.
constexpr oru_op_row kRegistered[] = {
    oru_op_row_no_op,       oru_op_row_framer,     oru_op_row_flow_control, oru_op_row_hw_job,
    oru_op_row_directpp,    oru_op_row_supergemm,  oru_op_row_superadd,     oru_op_row_supersub,
    oru_op_row_supermul,    oru_op_row_superdeconv, oru_op_row_superscale,  oru_op_row_cache_op,
    oru_op_row_supermin,    oru_op_row_supermax,
    oru_op_row_reduce, oru_op_row_reducemean, oru_op_row_argmax, oru_op_row_argmin,
    oru_op_row_globalavgpool, oru_op_row_maxout, oru_op_row_max, oru_op_row_min,
    oru_op_row_supermaxpool, oru_op_row_superavgpool,
    oru_op_row_superconv,
    oru_op_row_conv1d,
    oru_op_row_matmul,
    oru_op_row_div, oru_op_row_pow, oru_op_row_exp, oru_op_row_log, oru_op_row_sqrt, oru_op_row_prelu,
    oru_op_row_softmax, oru_op_row_logsoftmax, oru_op_row_layernorm,
    oru_op_row_lstm,
    oru_op_row_gru,
    oru_op_row_reshape,     oru_op_row_shape,      oru_op_row_squeeze,      oru_op_row_unsqueeze,
    oru_op_row_gather,      oru_op_row_concat,     oru_op_row_transpose,    oru_op_row_slice,
    oru_op_row_pad,
};

// Types with no operator yet whose online object is the bare layer header
// (the memory plan reserves it; their load still fails as missing).
constexpr uint32_t kHeaderOnly[] = {
    ORU_LAYER_TYPE_CONVOLUTION, ORU_LAYER_TYPE_RELU, ORU_LAYER_TYPE_MAX_POOL, ORU_LAYER_TYPE_BATCH_NORMALIZE,
    ORU_LAYER_TYPE_ADD, ORU_LAYER_TYPE_MUL, ORU_LAYER_TYPE_TANH, ORU_LAYER_TYPE_SUB, ORU_LAYER_TYPE_CLIP,
    ORU_LAYER_TYPE_SIGMOID, ORU_LAYER_TYPE_GEMM, ORU_LAYER_TYPE_AVERAGE_POOL, ORU_LAYER_TYPE_CONVTRANSPOSE,
};

struct Registry {
    oru_op_row rows[kTypes];
    bool out_of_range;
    bool duplicate;
};

constexpr Registry build_registry()
{
    Registry r{};
    bool taken[kTypes] = {};
    for (uint32_t t = 0; t < kTypes; ++t) {
        r.rows[t] = oru_op_row{t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    }
    auto place = [&](const oru_op_row &row) {
        if (row.type >= kTypes) {
            r.out_of_range = true;
            return;
        }
        r.duplicate = r.duplicate || taken[row.type];
        taken[row.type] = true;
        r.rows[row.type] = row;
    };
    for (const oru_op_row &row : kRegistered) {
        place(row);
    }
    for (uint32_t t : kHeaderOnly) {
        place(oru_op_row{t, nullptr, nullptr, nullptr, nullptr, nullptr, oru_op_online_size_header_only});
    }
    return r;
}

constexpr bool every_slot_holds_its_type(const Registry &r)
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        if (r.rows[t].type != t) {
            return false;
        }
    }
    return true;
}

constexpr Registry kRegistry = build_registry();
static_assert(!kRegistry.out_of_range, "a registration row names a type code above the table");
static_assert(!kRegistry.duplicate, "a layer type is registered twice");
static_assert(every_slot_holds_its_type(kRegistry), "a registration row sits at another type's slot");

// The runtime's dispatch tables, copied from the registry at compile time.
struct DispatchTables {
    oru_op_init_fptr_t init[kTypes];
    oru_op_exec_fptr_t exec[kTypes];
};

constexpr DispatchTables build_dispatch(const Registry &r)
{
    DispatchTables d{};
    for (uint32_t t = 0; t < kTypes; ++t) {
        d.init[t] = {r.rows[t].init, r.rows[t].load};
        d.exec[t] = {r.rows[t].forward, r.rows[t].load2, r.rows[t].reset};
    }
    return d;
}

constinit DispatchTables g_dispatch = build_dispatch(kRegistry);

}  // namespace

oru_op_init_fptr_t (&oru_op_init_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS] = g_dispatch.init;
oru_op_exec_fptr_t (&oru_op_exec_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS] = g_dispatch.exec;

const oru_op_row *const oru_op_registered_rows = kRegistered;
const size_t oru_op_registered_row_count = sizeof(kRegistered) / sizeof(kRegistered[0]);

const oru_op_row *oru_op_registry_row(uint32_t type)
{
    return type < kTypes ? &kRegistry.rows[type] : nullptr;
}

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
