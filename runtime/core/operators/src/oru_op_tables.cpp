// The registry of host operators and the dispatch tables built from it.
//
// ORU_OP_LAYER_TYPES below is the one list of the layer types: one line per
// ORU_LAYER_TYPE code, in code order, saying what the runtime has for it.
// The registry is that list expanded in place, so the static_asserts can
// refuse a build in which a type has no line (a deleted row), two lines, a
// line out of order, or a line naming another type's row. Each operator file
// exports its `constexpr` row in its header; adding an operator turns the
// type's line from HEADER_ONLY or NONE into OP with that row.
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
#include "oru_op_directpp.h"
#include "oru_op_poollike.h"
#include "oru_op_shape.h"
#include "oru_op_layout.h"

// Every layer type, in code order:
//   OP(TYPE, row)       a host operator, registered with its row;
//   HEADER_ONLY(TYPE)   no operator yet, but the memory plan reserves the bare
//                       layer header for its layers (their load still fails
//                       as missing);
//   NONE(TYPE)          no operator and no online object.
// TYPE is the code's name without the ORU_LAYER_TYPE_ prefix.
#define ORU_OP_LAYER_TYPES(OP, HEADER_ONLY, NONE) \
    HEADER_ONLY(CONVOLUTION)                                     /*  0 */ \
    NONE(RESERVED_1)                                             /*  1 */ \
    HEADER_ONLY(RELU)                                            /*  2 */ \
    OP(LOGSOFTMAX, oru_op_row_logsoftmax)                        /*  3 */ \
    OP(MAX_OUT, oru_op_row_maxout)                               /*  4 */ \
    HEADER_ONLY(MAX_POOL)                                        /*  5 */ \
    NONE(RESERVED_6)                                             /*  6 */ \
    OP(RESHAPE, oru_op_row_reshape)                              /*  7 */ \
    OP(LSTM, oru_op_row_lstm)                                    /*  8 */ \
    NONE(RESERVED_9)                                             /*  9 */ \
    OP(GRU, oru_op_row_gru)                                      /* 10 */ \
    NONE(RESERVED_11)                                            /* 11 */ \
    OP(TRANSPOSE, oru_op_row_transpose)                          /* 12 */ \
    NONE(RESERVED_13)                                            /* 13 */ \
    HEADER_ONLY(BATCH_NORMALIZE)                                 /* 14 */ \
    NONE(QUANTIZE)                                               /* 15 */ \
    HEADER_ONLY(ADD)                                             /* 16 */ \
    OP(MATMUL, oru_op_row_matmul)                                /* 17 */ \
    OP(DIV, oru_op_row_div)                                      /* 18 */ \
    NONE(RESERVED_19)                                            /* 19 */ \
    OP(NO_OP, oru_op_row_no_op)                                  /* 20 */ \
    OP(REDUCEMEAN, oru_op_row_reducemean)                        /* 21 */ \
    NONE(RESERVED_22)                                            /* 22 */ \
    OP(FRAMER, oru_op_row_framer)                                /* 23 */ \
    OP(SLICE, oru_op_row_slice)                                  /* 24 */ \
    OP(SHAPE, oru_op_row_shape)                                  /* 25 */ \
    OP(SQUEEZE, oru_op_row_squeeze)                              /* 26 */ \
    OP(UNSQUEEZE, oru_op_row_unsqueeze)                          /* 27 */ \
    HEADER_ONLY(MUL)                                             /* 28 */ \
    OP(MAX, oru_op_row_max)                                      /* 29 */ \
    OP(CONCAT, oru_op_row_concat)                                /* 30 */ \
    NONE(RESERVED_31)                                            /* 31 */ \
    OP(SOFTMAX, oru_op_row_softmax)                              /* 32 */ \
    HEADER_ONLY(TANH)                                            /* 33 */ \
    OP(REDUCE, oru_op_row_reduce)                                /* 34 */ \
    OP(CONV1D, oru_op_row_conv1d)                                /* 35 */ \
    HEADER_ONLY(SUB)                                             /* 36 */ \
    OP(POW, oru_op_row_pow)                                      /* 37 */ \
    HEADER_ONLY(CLIP)                                            /* 38 */ \
    HEADER_ONLY(SIGMOID)                                         /* 39 */ \
    NONE(RESERVED_40)                                            /* 40 */ \
    OP(GATHER, oru_op_row_gather)                                /* 41 */ \
    OP(LOG, oru_op_row_log)                                      /* 42 */ \
    OP(SQRT, oru_op_row_sqrt)                                    /* 43 */ \
    NONE(RESERVED_44)                                            /* 44 */ \
    NONE(RESERVED_45)                                            /* 45 */ \
    NONE(RESERVED_46)                                            /* 46 */ \
    OP(EXP, oru_op_row_exp)                                      /* 47 */ \
    NONE(RESERVED_48)                                            /* 48 */ \
    NONE(RESERVED_49)                                            /* 49 */ \
    HEADER_ONLY(GEMM)                                            /* 50 */ \
    NONE(RESERVED_51)                                            /* 51 */ \
    OP(GLOBAL_AVERAGE_POOL, oru_op_row_globalavgpool)            /* 52 */ \
    HEADER_ONLY(AVERAGE_POOL)                                    /* 53 */ \
    OP(ARGMAX, oru_op_row_argmax)                                /* 54 */ \
    OP(ARGMIN, oru_op_row_argmin)                                /* 55 */ \
    NONE(RESERVED_56)                                            /* 56 */ \
    HEADER_ONLY(CONVTRANSPOSE)                                   /* 57 */ \
    OP(PAD, oru_op_row_pad)                                      /* 58 */ \
    OP(PRELU, oru_op_row_prelu)                                  /* 59 */ \
    OP(MIN, oru_op_row_min)                                      /* 60 */ \
    NONE(SUPERCONV)                                              /* 61 */ \
    NONE(SUPERGEMM)                                              /* 62 */ \
    NONE(SUPERADD)                                               /* 63 */ \
    NONE(SUPERSUB)                                               /* 64 */ \
    NONE(SUPERMUL)                                               /* 65 */ \
    NONE(SUPERDIV)                                               /* 66 */ \
    NONE(SUPERDECONV)                                            /* 67 */ \
    OP(FLOW_CONTROL, oru_op_row_flow_control)                    /* 68 */ \
    NONE(SUPERAVGPOOL)                                           /* 69 */ \
    NONE(SUPERMAXPOOL)                                           /* 70 */ \
    NONE(LAYERNORM)                                              /* 71 */ \
    OP(HW_JOB, oru_op_row_hw_job)                                /* 72 */ \
    NONE(SYS_JOB)                                                /* 73 */ \
    OP(DIRECTPP, oru_op_row_directpp)                            /* 74 */ \
    OP(SUPERCONV_v5, oru_op_row_superconv)                       /* 75 */ \
    OP(SUPERGEMM_v5, oru_op_row_supergemm)                       /* 76 */ \
    OP(SUPERADD_v5, oru_op_row_superadd)                         /* 77 */ \
    OP(SUPERSUB_v5, oru_op_row_supersub)                         /* 78 */ \
    OP(SUPERMUL_v5, oru_op_row_supermul)                         /* 79 */ \
    OP(SUPERDECONV_v5, oru_op_row_superdeconv)                   /* 80 */ \
    OP(SUPERAVGPOOL_v5, oru_op_row_superavgpool)                 /* 81 */ \
    OP(SUPERMAXPOOL_v5, oru_op_row_supermaxpool)                 /* 82 */ \
    OP(LAYERNORM_v5, oru_op_row_layernorm)                       /* 83 */ \
    OP(SUPERSCALE, oru_op_row_superscale)                        /* 84 */ \
    OP(CACHE_OP, oru_op_row_cache_op)                            /* 85 */ \
    OP(SUPERMIN, oru_op_row_supermin)                            /* 86 */ \
    OP(SUPERMAX, oru_op_row_supermax)                            /* 87 */

namespace {

// Expands the list of layer types several ways at compile time, checks the resulting arrays
// against each other, and copies the callbacks into two writable tables indexed by type code. The
// checks establish that entry t of the list and entry t of the full registry both belong to code
// t, so lookup and dispatch need no search. The registry arrays stay constant, while the dispatch
// tables share their storage with the public table names and can be changed one type at a time by
// oru_op_tables_install_row. After such a change the registry still gives the row that was
// compiled in, so the two can differ at run time.
constexpr uint32_t kTypes = ORU_LAYER_TYPE_NUM_LAYERS;

// The type each line of the list names, in list order.
#define ORU_OP_NAMED_OP(name, row) ORU_LAYER_TYPE_##name,
// HEADER_ONLY and NONE lines share this form because the order check needs just the code, not what
// the runtime has for it. The comma left after the last line is legal in a braced initializer.
#define ORU_OP_NAMED(name) ORU_LAYER_TYPE_##name,
// The size is deduced on purpose: declared as kListed[kTypes], a list one line short would be
// padded with a zero and pass the count check below.
constexpr uint32_t kListed[] = {ORU_OP_LAYER_TYPES(ORU_OP_NAMED_OP, ORU_OP_NAMED, ORU_OP_NAMED)};
#undef ORU_OP_NAMED_OP
#undef ORU_OP_NAMED

// The registry: the list's rows, in list order.
#define ORU_OP_ROW_OP(name, row) row,
// All five callbacks are null; the size callback is what sets this row apart from a NONE row. The
// code is taken from the line's own name, so such a row can't disagree with its line.
#define ORU_OP_ROW_HEADER_ONLY(name)                                                                            \
    oru_op_row{ORU_LAYER_TYPE_##name, nullptr, nullptr, nullptr, nullptr, nullptr, oru_op_online_size_header_only, \
               oru_op_writes_none},
// Here the size callback is null as well, so code that reads a row must test that pointer before
// calling it. The row still states that the type writes no input, which the check on writes
// requires.
#define ORU_OP_ROW_NONE(name) \
    oru_op_row{ORU_LAYER_TYPE_##name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, oru_op_writes_none},
// Indexed by type code once the checks below have passed. The rows are copied as constants, so
// nothing here depends on the order in which source files are initialized.
constexpr oru_op_row kRows[] = {ORU_OP_LAYER_TYPES(ORU_OP_ROW_OP, ORU_OP_ROW_HEADER_ONLY, ORU_OP_ROW_NONE)};
#undef ORU_OP_ROW_HEADER_ONLY
#undef ORU_OP_ROW_NONE

// The rows the operator files register, in list order.
#define ORU_OP_SKIP(name)
// ORU_OP_SKIP expands to nothing, so this array is packed and its index is not a type code: index
// 0 holds LOGSOFTMAX (code 3), index 1 MAX_OUT (code 4), index 2 RESHAPE (code 7). Read the row's
// type field to know which layer it serves.
constexpr oru_op_row kRegistered[] = {ORU_OP_LAYER_TYPES(ORU_OP_ROW_OP, ORU_OP_SKIP, ORU_OP_SKIP)};
#undef ORU_OP_SKIP
#undef ORU_OP_ROW_OP

// The count alone is not enough: a list with code 5 twice and code 6 missing still has 88 lines.
// The position check below catches that case.
static_assert(sizeof(kListed) / sizeof(kListed[0]) == kTypes,
              "ORU_OP_LAYER_TYPES needs exactly one line for every layer type");

// With the count already fixed, matching every position to its code also rules out gaps and
// duplicates. Swapping the lines of MAX and CONCAT, for example, makes kListed[29] equal 30 and
// the result false.
constexpr bool every_line_at_its_code()
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        if (kListed[t] != t) {
            return false;
        }
    }
    return true;
}
static_assert(every_line_at_its_code(), "ORU_OP_LAYER_TYPES lists a type out of code order");

// Compares the code stored inside the row with the code the line names. An OP line is the kind
// that can fail, since its row comes from another header: OP(MAX, row) with a row whose type is 60
// gives 60 against 29 and stops the build.
constexpr bool every_row_of_its_line()
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        if (kRows[t].type != kListed[t]) {
            return false;
        }
    }
    return true;
}
static_assert(every_row_of_its_line(), "a line of ORU_OP_LAYER_TYPES names another type's row");

// Every row says which inputs its type writes (oru_op_writes_none when none),
// with positions that list nothing twice.
constexpr bool every_row_says_what_it_writes()
{
    for (uint32_t t = 0; t < kTypes; ++t) {
        const oru_op_written_inputs &w = kRows[t].writes;
        // Tested apart from the count, so that a count of 0 passes just when the row states it
        // deliberately.
        if (!w.declared) {
            return false;
        }
        // Compares each position with the later ones, so counts of 0 and 1 pass without a
        // comparison and {0, 2, 0} fails at i = 0, j = 2. A count larger than the array would stop
        // the build too, because constant evaluation can't read past an array's end.
        for (uint32_t i = 0; i < w.count; ++i) {
            for (uint32_t j = i + 1; j < w.count; ++j) {
                if (w.positions[i] == w.positions[j]) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(every_row_says_what_it_writes(), "a row of the registry does not say which inputs its type writes");

// The runtime's dispatch tables, copied from the registry at compile time.
struct DispatchTables {
    // Two separate arrays rather than one array of pairs, because each public table name refers to
    // a whole array of its own entry type.
    oru_op_init_fptr_t init[kTypes];
    oru_op_exec_fptr_t exec[kTypes];
};

// Copies the five callbacks and leaves the size callback and the written inputs behind; those are
// reached through oru_op_registry_row.
constexpr DispatchTables build_dispatch()
{
    DispatchTables d{};
    for (uint32_t t = 0; t < kTypes; ++t) {
        // The braces fill the entries by position, so the order here must follow the member order
        // of the two entry types. Types without an operator get entries in which each pointer is
        // null, which a caller has to test before calling.
        d.init[t] = {kRows[t].init, kRows[t].load};
        d.exec[t] = {kRows[t].forward, kRows[t].load2, kRows[t].reset};
    }
    return d;
}

// constinit forces the tables to be filled before any dynamic initialization, so a static
// constructor in another file already sees them complete. They are not const because installing a
// row writes to them.
constinit DispatchTables g_dispatch = build_dispatch();

}  // namespace

// A reference to the array, not a pointer, keeps the length in the type and adds no copy: a write
// through this name changes g_dispatch itself.
oru_op_init_fptr_t (&oru_op_init_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS] = g_dispatch.init;
oru_op_exec_fptr_t (&oru_op_exec_fptr_table)[ORU_LAYER_TYPE_NUM_LAYERS] = g_dispatch.exec;

const oru_op_row *const oru_op_registered_rows = kRegistered;
// Counts OP lines, so it is smaller than the number of layer types and must not be used as a bound
// for type codes.
const size_t oru_op_registered_row_count = sizeof(kRegistered) / sizeof(kRegistered[0]);

// Returns null just for a code out of range. A type without an operator still gets a valid row
// with null callbacks, so a non-null result does not mean that the layer can run. The row is
// static storage and is not to be freed.
const oru_op_row *oru_op_registry_row(uint32_t type)
{
    return type < kTypes ? &kRows[type] : nullptr;
}

// Replaces one type's entries and hands back the old ones; each of the four pointers may be null
// to skip that part. Passing the saved entries back as the new ones undoes the change. The copies
// are plain assignments, so the caller must keep other threads from using the entry meanwhile.
ORU_RESULT oru_op_tables_install_row(uint32_t type, const oru_op_init_fptr_t *init_row,
                                     const oru_op_exec_fptr_t *exec_row, oru_op_init_fptr_t *saved_init_row,
                                     oru_op_exec_fptr_t *saved_exec_row)
{
    // Checked before anything is saved or written, so a failed call leaves the tables and the
    // caller's buffers untouched.
    if (type >= ORU_LAYER_TYPE_NUM_LAYERS) {
        return ORU_FAIL;
    }
    // Saving comes before writing, otherwise the caller would get the new entry back. For the same
    // reason a new row and its save buffer must be different objects: a shared one would be
    // overwritten with the old entry, which would then be written back.
    if (saved_init_row != nullptr) {
        *saved_init_row = oru_op_init_fptr_table[type];
    }
    if (saved_exec_row != nullptr) {
        *saved_exec_row = oru_op_exec_fptr_table[type];
    }
    // A null row leaves this half as it is, so an init entry can be replaced without touching the
    // exec entry.
    if (init_row != nullptr) {
        oru_op_init_fptr_table[type] = *init_row;
    }
    if (exec_row != nullptr) {
        oru_op_exec_fptr_table[type] = *exec_row;
    }
    return ORU_SUCCESS;
}
