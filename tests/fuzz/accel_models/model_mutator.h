// Structure-aware mutations of an accelerator model for the fuzz target: each
// one finds a record of the model through the file's own layouts, picks one of
// its fields from a table built from the record definitions (offsets and
// widths from the structs and offset constants the parser and the HAL read),
// and gives it a new value: an edge of the field's range, a neighbour of its
// old value, a flipped bit or a random value. A model changed this way still
// parses as far as the changed field, so its value reaches the code that
// checks (or forgets to check) it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace accel_fuzz {

enum class RecordKind {
    kNodeConfig,  // one 128-byte node configuration of HW_CFGS (through the node field table)
    kHalMeta,     // one record of an op's metadata chain in HAL_META
    kLayer,       // one layer record of GRAPH (head and per-type parameters)
    kTensor,      // one tensor descriptor of TENSOR_META
    kPlatform,    // the PLATFORM_INFO record
};

// Changes one field of one record of `kind`; false when the model has no such
// record (nothing is changed then). `seed` picks the record, field and value.
bool mutate_record(uint8_t *data, size_t size, RecordKind kind, uint32_t seed);

}  // namespace accel_fuzz
