// What the bytes of a tensor flagged compressed are: the streams the flag
// names, or plain elements because a layer writes it plain. Every reader of
// such a tensor (the host operators, the legacy translation, the precompiled
// nodes) and the tensor information given to the caller follow this one
// answer, so that no reader decodes bytes that were not encoded.
#pragma once

#include "oru_model_info.h"
#include "oru_tensor.h"

// The writers of a tensor, by how they store it.
typedef struct {
    int32_t plain_writer;   // layer index of a layer writing it as plain elements, -1 for none
    int32_t stream_writer;  // layer index of a layer whose nodes store compressed streams in it, -1 for none
} oru_adaptor_tensor_writers;

// Finds, for tensor `d`, a layer that writes it plain (a host operator, or
// an accelerator op whose nodes store no stream) and one whose precompiled
// nodes store compressed streams. A layer translated for the legacy HAL
// writes what oru_adaptor_tensor_holds_streams says and counts as neither.
oru_adaptor_tensor_writers oru_adaptor_find_tensor_writers(const oru_model_info *model, const oru_tensor_offline *d);

// The writers of every tensor flagged compressed, in one walk of the
// layers: out[i] for descriptor index i (count entries; {-1, -1} for a
// tensor not flagged). The same answers as oru_adaptor_find_tensor_writers.
void oru_adaptor_find_compressed_tensor_writers(const oru_model_info *model, oru_adaptor_tensor_writers *out,
                                                uint32_t count);

// True when `d` holds compressed streams: it is flagged compressed and no
// layer writes it as plain elements. A tensor no layer writes (a model
// input, a constant) holds what its flag says. A loaded model answers from
// its table (oru_model_info.tensor_streams), made once at load from
// oru_adaptor_find_compressed_tensor_writers.
bool oru_adaptor_tensor_holds_streams(const oru_model_info *model, const oru_tensor_offline *d);
