// Shared records of the execution-order check (exec_order_check.cpp): where
// each tensor's bytes lie while the model runs (exec_order_places.cpp), what
// each layer reads and writes of them (exec_order_accesses.cpp), the writes
// indexed by place, and the judgement of the model outputs
// (exec_order_outputs.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "oru_model_parser.h"

namespace exec_order {

// Where a tensor's bytes lie while the model runs.
enum ByteSpace : uint32_t {
    kSpaceNone = 0,     // no data, constant data or an unknown home: not judged
    kSpaceInput,        // a caller's input buffer: given by the caller
    kSpaceOutput,       // a caller's output buffer (id = port)
    kSpaceScratch,      // the scratch buffer's runtime-tensor section
    kSpacePersistent,   // the persistent buffer's tensor section
    kSpaceOwn,          // bytes only this tensor names (id = tensor number)
    kSpaceConstant,     // the model's constant data (TENSOR_DATA), shared by every instance: placed for the
                        // relocation's word patches only, never judged as read or written
};

struct Place {
    uint32_t space;
    uint32_t id;
    uint64_t lo, hi;
};

// One tensor named by one layer.
struct Access {
    uint32_t pos;       // execution table entry; kNeverRuns for a layer the table does not run
    int32_t layer;
    int32_t tensor;
    bool write;
    bool state;         // an input its type writes
    bool window;        // an output the layer writes a window of per execution (incremental)
    bool carried;       // an output the layer keeps from one execution to the next (a window, a framer's history)
    uint32_t why;       // for a write at kNeverRuns: why the layer does not write it (NotWritten)
    bool accelerator;   // the layer's nodes run it: which bytes of its inputs they read is theirs to say
    Place place;
};

constexpr uint32_t kNeverRuns = 0xFFFFFFFFu;

// Why a layer that names a tensor as written does not write it.
enum NotWritten : uint32_t {
    kWritten = 0,          // it does, at its entry (or never runs: pos is kNeverRuns)
    kSkippedNoOp,          // a NO_OP marked skippable, whose output is not its input's bytes
    kNoOpLaterOutput,      // a NO_OP's output after its first
};

inline bool same_space(const Place &a, const Place &b)
{
    return a.space == b.space && a.id == b.id;
}

inline bool runs(const Access &a)
{
    return a.pos != kNeverRuns;
}

inline bool never_runs(const Access &a)
{
    return a.pos == kNeverRuns;
}

const char *space_name(uint32_t space);

// The bytes a tensor's place spans: the extent the relocation binds for it,
// its recorded size when its dims or element type give none.
uint64_t bound_extent(const oru_tensor_offline *d);
// The bytes of a tensor a layer reads or writes from its place's start:
// `plain` for a layer that takes plain elements whatever the tensor's flags
// (a host operator).
uint64_t touched_extent(const oru_tensor_offline *d, bool plain);
// The model's descriptors by tensor number (distinct and below the total:
// checked with the tensor metadata), for the caller to free; NULL, with the
// line printed, when it cannot be allocated.
const oru_tensor_offline **descriptors_by_number(const oru_model_info *model);

// Places of every tensor number (exec_order_places.cpp).
ORU_RESULT place_tensors(const oru_model_info *model, Place *places, uint32_t total);

// Refuses a layer that writes into a caller's input buffer, and an
// accelerator layer that names a tensor the relocation table binds into a
// caller's buffer (exec_order_places.cpp).
ORU_RESULT check_input_writes(const Access *acc, uint32_t n);
ORU_RESULT check_accelerator_port_relocations(const oru_model_info *model, uint32_t total);

struct Uses;

// Refuses a relocation entry that patches a word into bytes a layer reads
// as data (exec_order_places.cpp).
ORU_RESULT check_word_patches(const oru_model_info *model, const Uses &u);

// Whether layer type `type` writes its input at `position` (its state, its
// scratch or its 32-bit accumulator).
bool writes_input(uint32_t type, uint32_t position);

// Whether accelerator layer `rec` leaves the inputs its type's host operator
// writes untouched (its nodes keep those values on the core).
bool accelerator_ignores_host_written_inputs(const oru_op_layer_offline *rec);

// What the check reads of an op's metadata: the inputs its own nodes write
// (bit i: input i) and the slot of the buffer it keeps from one run to the
// next (an input, or the output at index input count + `kept`; -1 none).
struct OpFacts {
    uint32_t self_written = 0;
    int32_t kept = -1;
    bool kept_is_output = false;
};
// Per op (HAL_META offset, HW_CFGS offset, node count): many layers may name
// one op, walked once.
using OpMasks = std::map<std::array<uint32_t, 3>, OpFacts>;

// The inputs (bit i: input i) accelerator layer `rec`'s own nodes write
// before they read them; 0 for other layers (exec_order_accesses.cpp).
uint32_t self_written_inputs(const oru_model_info *model, const oru_op_layer_offline *rec, OpMasks *masks);

// The slot in layer `rec`'s LAYER_IO entry (inputs first, then outputs) of
// the tensor a stateful layer keeps its state in from one execution to the
// next, whatever its type: a recurrent layer's cell or 32-bit hidden state, or
// the buffer a HW_JOB layer's recurrent op keeps; -1 for a layer that keeps
// none (exec_order_accesses.cpp).
int32_t kept_state_slot(const oru_model_info *model, const oru_op_layer_offline *rec, const oru_op_layer_io *io,
                        OpMasks *masks);

// Appends what layer `rec` names at table entry `pos` (exec_order_accesses.cpp).
void add_accesses(const oru_model_info *model, const oru_op_layer_offline *rec, uint32_t pos, const Place *places,
                  const oru_tensor_offline *const *by_id, uint32_t total, uint32_t *stamps, uint32_t room, Access *out, uint32_t *count, OpMasks *masks);

// What the layers write into each space, indexed for the judging of any span
// in O(log n): per space, the spans between the ends of its writes, each with
// the first table entry that writes it, in a max segment tree
// (exec_order_check.cpp).
//
// A span's value, by kind: 0 for a byte that counts as written before anyone
// (kept as a run layer's state, where the reads of that kind allow it), 1 +
// the first entry that writes it, kValueNever when only layers that never
// write it name it, kValueNone when no layer names it as written. A read at
// entry p needs every byte's value below a threshold (p + 1: written at an
// earlier entry; p + 2 for persistent bytes, which the reader may also write
// itself, its previous execution's value); a model output needs every byte
// below kValueNever.
constexpr uint64_t kValueNever = static_cast<uint64_t>(kNeverRuns) + 1;
constexpr uint64_t kValueNone = kValueNever + 1;

enum TreeKind : uint32_t {
    kTreeWritten = 0,     // bytes written by a run layer (model outputs, reads of the caller's and scratch bytes)
    kTreeRead = 1,        // what a read of the space needs (persistent: state counts; own bytes: unwritten not judged)
    kTreeReadByNodes = 2, // the same for an accelerator layer, whose nodes may leave an input's bytes unread:
                          // persistent bytes no layer writes are not judged (apply zeroes them)
    kTrees = 3,
};

struct SpaceKey {
    uint32_t space, id;
};

struct SpaceIndex {
    uint32_t groups = 0;
    SpaceKey *keys = nullptr;     // [groups], sorted
    uint32_t *first = nullptr;    // [groups + 1]: each group's bounds in `bounds`
    uint32_t *tree_at = nullptr;  // [groups]: each group's trees in `trees`
    uint32_t *leaves = nullptr;   // [groups]: leaves per tree (a power of two)
    uint64_t *bounds = nullptr;   // per group: the sorted distinct ends of its writes
    uint64_t *trees = nullptr;    // per group: two trees of 2 x leaves values
};

// The first byte of `where` whose value (tree `kind`) reaches `t`; where.hi when none.
uint64_t first_reached(const SpaceIndex &x, const Place &where, uint32_t kind, uint64_t t);

// A layer that names byte `at` of `where` as written and is accepted by `which`; NULL when none.
template <typename Fn>
const Access *writer_of(const Access *acc, uint32_t n, const Place &where, uint64_t at, Fn which)
{
    for (uint32_t i = 0; i < n; ++i) {
        const Access &a = acc[i];
        if (a.write && same_space(a.place, where) && a.place.lo <= at && at < a.place.hi && which(a)) {
            return &a;
        }
    }
    return nullptr;
}

// What the layers of a model name, as the check judges it: the place of
// every tensor number, each layer's uses at the first table entry that runs
// it (in running order, then the layers the table never runs), and that
// entry per layer index (kNeverRuns for none).
struct Uses {
    Place *places = nullptr;     // [total]
    uint32_t total = 0;
    Access *acc = nullptr;       // [n]
    uint32_t n = 0;
    uint32_t *first_pos = nullptr;  // [layer_num]
};

// Fills `u` (free_uses releases it, also after a failure); one line and the
// result on failure (too many uses to judge, no memory).
ORU_RESULT gather_uses(const oru_model_info *model, Uses *u);
void free_uses(Uses *u);

// Why layer `a.layer`, which names the bytes as written, does not write them.
void print_not_written(const Access &a);

// The judgement of what the layers leave in the model outputs and in the
// tensors they write (exec_order_outputs.cpp).
ORU_RESULT check_written_layouts(const oru_model_info *model);
ORU_RESULT check_model_outputs(const oru_model_info *model, const Access *acc, uint32_t n, uint32_t total,
                               const SpaceIndex &index);
ORU_RESULT check_incremental_outputs(const Access *acc, uint32_t n);
ORU_RESULT check_carried_outputs(const Access *acc, uint32_t n);
ORU_RESULT check_kept_states(const oru_model_info *model, const Uses &u);

}  // namespace exec_order
