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
#include <vector>

namespace accel_fuzz {

enum class RecordKind {
    kNodeConfig,  // one 128-byte node configuration of HW_CFGS (through the node field table)
    kHalMeta,     // one record of an op's metadata chain in HAL_META
    kLayer,       // one layer record of GRAPH (head and per-type parameters)
    kTensor,      // one tensor descriptor of TENSOR_META
    kPlatform,    // the PLATFORM_INFO record
    kTensorSize,  // one tensor descriptor's recorded size, set to 0
    kTensorPlace, // one tensor moved to another space or port: a relocation entry's value, or a descriptor's home
    kElementType, // one tensor a layer writes (not a model port) given another element type, in or out of the table
    kSharedOp,    // one HW_JOB record naming the op (metadata and nodes) of another
    kLayout,      // one tensor a layer names given a layout the descriptor allows: a row or slice stride (0, the
                  // row, the room a compressed row needs, larger), a dims form, a memory offset, an element type
                  // and width, a recorded size (0, the dims' bytes, larger), front and back skips, compression
    kOperands,    // a two-input layer's second operand reshaped (a broadcast row, the first's full shape, a
                  // constant) or its two operands exchanged
    kLayerOption, // one option bit of a layer record flipped (incremental, transposed output, stateful, ...)
};

// Changes one field of one record of `kind`; false when the model has no such
// record (nothing is changed then). `seed` picks the record, field and value.
bool mutate_record(uint8_t *data, size_t size, RecordKind kind, uint32_t seed);

// The tensors the model's layers name as outputs, each once.
std::vector<int16_t> written_tensors(const uint8_t *data, size_t size);

// Lists tensor `id` as one more model output, marked as one. The LAYER_IO
// section moves to the model's end, 16-byte aligned, with the model's entry
// grown by one; the model's recorded size follows. The input's new size, or
// 0 when the model lacks those sections or `max_size` leaves no room
// (nothing changed then).
size_t list_model_output(uint8_t *data, size_t size, size_t max_size, int16_t id);

// list_model_output of a tensor a layer writes (an intermediate, or an output
// already listed), picked by `seed`.
size_t add_model_output(uint8_t *data, size_t size, size_t max_size, uint32_t seed);

// The model's host twin, in place: every layer record's offload flag cleared
// and the header's accelerator target and version 0, nothing else changed.
// The number of layers that lose the flag, or -1 when the model has a
// precompiled layer (an HW_JOB record, which has no host form), an offloaded
// layer whose host form computes other bytes from the same file by design
// (weights in the cores' form, rounding against truncation, an output clip
// range the nodes do not apply; listed in host_form_differs), or no GRAPH
// section.
int host_twin(uint8_t *data, size_t size);

}  // namespace accel_fuzz
