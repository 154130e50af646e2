// The default batch interface over an array of oru_batch_info_t.
#include "oru_io_batch.h"

namespace {

// These accessors let code holding only an opaque batch pointer read an oru_batch_info_t through a
// table of function pointers. The port, data and size getters go through one of two entry helpers,
// which turn a null batch, a null array or an index at or past the count into NULL; the getters
// then answer 0 or NULL.
const oru_buffer_info_t *input_entry(const void *batch, uint32_t n)
{
    const auto *b = static_cast<const oru_batch_info_t *>(batch);
    if (b == nullptr || b->inputs == nullptr || n >= b->num_inputs) {
        return nullptr;
    }
    return &b->inputs[n];
}

const oru_buffer_info_t *output_entry(const void *batch, uint32_t n)
{
    const auto *b = static_cast<const oru_batch_info_t *>(batch);
    if (b == nullptr || b->outputs == nullptr || n >= b->num_outputs) {
        return nullptr;
    }
    return &b->outputs[n];
}

uint32_t get_input_port_index(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = input_entry(batch, n);
    // A 0 here can also be a real port 0, so the result alone does not show that the entry exists;
    // callers keep n below get_num_inputs.
    return e == nullptr ? 0 : e->index;
}

uint32_t get_output_port_index(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = output_entry(batch, n);
    return e == nullptr ? 0 : e->index;
}

void *get_input_data(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = input_entry(batch, n);
    return e == nullptr ? nullptr : e->addr;
}

void *get_output_data(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = output_entry(batch, n);
    return e == nullptr ? nullptr : e->addr;
}

uint32_t get_input_size(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = input_entry(batch, n);
    return e == nullptr ? 0 : e->buffer_size;
}

uint32_t get_output_size(const void *batch, uint32_t n)
{
    const oru_buffer_info_t *e = output_entry(batch, n);
    return e == nullptr ? 0 : e->buffer_size;
}

uint32_t get_num_inputs(const void *batch)
{
    const auto *b = static_cast<const oru_batch_info_t *>(batch);
    // The count is reported even when the inputs array is null: with num_inputs 2 and no array
    // this returns 2, get_input_data gives NULL, and is_valid_tensor then refuses the entry.
    return b == nullptr ? 0 : b->num_inputs;
}

uint32_t get_num_outputs(const void *batch)
{
    const auto *b = static_cast<const oru_batch_info_t *>(batch);
    return b == nullptr ? 0 : b->num_outputs;
}

const void *get_batch(const void *batches, uint32_t n)
{
    if (batches == nullptr) {
        return nullptr;
    }
    // Steps in whole oru_batch_info_t elements, so n = 2 skips two structs. No count is passed in,
    // so the caller must keep n inside its array.
    return static_cast<const oru_batch_info_t *>(batches) + n;
}

}  // namespace

// Entries are positional and must follow the field order of the interface struct; swapping two of
// the same signature, such as the size getters, would still compile.
const oru_io_batch_interface_t oru_io_batch_default_interface = {
    {
        get_input_port_index,
        get_output_port_index,
        get_input_data,
        get_output_data,
        get_input_size,
        get_output_size,
        get_num_inputs,
        get_num_outputs,
    },
    get_batch,
};
