// One registration row per layer type. Each operator file exports one
// `constexpr` row (in its header) naming its type, its five entries and the
// size of the online object its load builds. oru_op_tables.cpp holds the one
// list of every layer type (ORU_OP_LAYER_TYPES) with the row, if any, the
// runtime has for it; the registry is that list expanded in code order, and
// the build fails when a type has no line, two lines or a line naming
// another type's row. Adding an operator is its row in its own header plus
// that row on its type's line.
//
// The dispatch tables (oru_op_tables.h) and the memory plan's sizes
// (oru_op_sizes.h) are both read from the registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_result.h"

typedef ORU_RESULT (*oru_op_layer_fn)(oru_op_layer *layer);

// Size in bytes (a multiple of 8) of the online object built for `record`
// with `input_count` inputs.
typedef uint32_t (*oru_op_online_size_fn)(const oru_op_layer_offline *record, uint32_t input_count);

// The input positions a layer type writes: tensors listed among its inputs
// that it fills (state it carries, scratch, its 32-bit accumulator). The
// parse-time checks need them to know every tensor a layer writes.
// `declared` is set by every list below and left clear by a row that omits
// its list, which the build refuses.
typedef struct oru_op_written_inputs {
    const uint32_t *positions;
    uint32_t count;
    bool declared;
} oru_op_written_inputs;

// A type that writes none of its inputs.
inline constexpr oru_op_written_inputs oru_op_writes_none = {nullptr, 0, true};

// Declares `name`, the written inputs at the listed positions.
#define ORU_OP_WRITTEN_INPUTS(name, ...)                                                                  \
    inline constexpr uint32_t name##_positions[] = {__VA_ARGS__};                                         \
    inline constexpr oru_op_written_inputs name = {                                                       \
        name##_positions, sizeof(name##_positions) / sizeof(name##_positions[0]), true};

// A layer type's registration: NULL entries are steps the type does not
// have (see oru_op_tables.h for what an empty entry means); a NULL
// online_size means the type builds no online object. Every row says which
// of its inputs the type writes.
typedef struct oru_op_row {
    uint32_t type;
    oru_op_layer_fn init;
    oru_op_layer_fn load;
    oru_op_layer_fn forward;
    oru_op_layer_fn load2;
    oru_op_layer_fn reset;
    oru_op_online_size_fn online_size;
    // Always given (the build checks it): oru_op_writes_none for a type
    // that writes only its outputs.
    oru_op_written_inputs writes;
} oru_op_row;

// The bare layer header rounded to 8: the online object of every type whose
// operator does not add fields of its own yet.
uint32_t oru_op_online_size_header_only(const oru_op_layer_offline *record, uint32_t input_count);

// The rows the operator files register, in layer-type order.
extern const oru_op_row *const oru_op_registered_rows;
extern const size_t oru_op_registered_row_count;

// The placed row of `type` (its `type` field equals the argument), or NULL
// for a code above the table. Types without an operator have a row with no
// entries, and the bare-header size when the memory plan reserves one.
const oru_op_row *oru_op_registry_row(uint32_t type);
