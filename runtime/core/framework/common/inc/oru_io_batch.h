// The caller's view of the batches handed to an execution: accessors of one
// batch's input and output entries and of a batch by number. The default
// interface reads an array of oru_batch_info_t.
#pragma once

#include <cstdint>

#include "oru_api_types.h"

// Batch handles are opaque to the runtime: it reaches them only through the
// accessors. Entry n names the n-th input (or output) entry of the batch.
typedef struct oru_io_tensor_interface_t {
    uint32_t (*get_input_port_index)(const void *batch, uint32_t n);
    uint32_t (*get_output_port_index)(const void *batch, uint32_t n);
    void *(*get_input_data)(const void *batch, uint32_t n);
    void *(*get_output_data)(const void *batch, uint32_t n);
    uint32_t (*get_input_size)(const void *batch, uint32_t n);
    uint32_t (*get_output_size)(const void *batch, uint32_t n);
    uint32_t (*get_num_inputs)(const void *batch);
    uint32_t (*get_num_outputs)(const void *batch);
} oru_io_tensor_interface_t;

typedef struct oru_io_batch_interface_t {
    oru_io_tensor_interface_t tensor_interface;
    const void *(*get_batch)(const void *batches, uint32_t n);
} oru_io_batch_interface_t;

// Over an array of oru_batch_info_t; every accessor answers 0 (or NULL) for a
// NULL batch and for an entry beyond the batch's counts.
extern const oru_io_batch_interface_t oru_io_batch_default_interface;
