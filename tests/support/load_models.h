// Host models written with the model writer whose layers name as many
// tensors as the execution-order check judges (65,536 uses of tensors by
// layers): the load-time tests and the load benchmark share them.
#pragma once

#include <cstdint>

#include "oru_model_writer.h"

namespace load_models {

namespace mw = oru_model_writer;

inline mw::TensorSpec tensor64(mw::TensorKind kind, uint32_t flags, uint32_t offset)
{
    mw::TensorSpec t;
    t.kind = kind;
    t.flags = flags;
    t.dims = {1, 64};
    t.mem_offset = offset;
    t.size = 64;
    return t;
}

constexpr uint32_t kModelInput = 0x4 | 0x40000000u, kModelOutput = 0x4 | 0x80000000u;

// `layers` NO_OP layers copying a 64-byte tensor through two scratch places,
// each reading the one before's output (two uses per layer).
inline mw::ModelDesc chain(int32_t layers)
{
    mw::ModelDesc d;
    d.scratch_mem_size = 256;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    for (int32_t i = 1; i < layers; ++i) {
        d.tensors.push_back(tensor64(mw::TensorKind::kScratch, 0x4, 64 + 64 * static_cast<uint32_t>(i % 2)));
    }
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 192));
    d.layers.resize(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        d.layers[i].inputs = {static_cast<int16_t>(i)};
        d.layers[i].outputs = {static_cast<int16_t>(i + 1)};
    }
    d.model_inputs = {0};
    d.model_outputs = {static_cast<int16_t>(layers)};
    return d;
}

// A first layer copying the input into persistent bytes, then layers 1 to
// `layers` - 1 each reading and writing 128 persistent tensors that all lie
// over those 64 bytes (a NO_OP writes only its first output, which covers
// the bytes every other tensor names), then one copying them to the output:
// 2 + 256 x (layers - 1) + 2 uses.
inline mw::ModelDesc alias(int32_t layers)
{
    constexpr int16_t kTensors = 128;
    mw::ModelDesc d;
    d.scratch_mem_size = 128;
    d.persistent_mem_size = 64;
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelInput, 0));
    d.tensors.push_back(tensor64(mw::TensorKind::kScratch, kModelOutput, 64));
    for (int16_t k = 0; k < kTensors; ++k) {
        d.tensors.push_back(tensor64(mw::TensorKind::kPersistent, 0x80, 0));
    }
    d.layers.resize(static_cast<size_t>(layers) + 1);
    d.layers[0].inputs = {0};
    d.layers[0].outputs = {2};
    for (int32_t i = 1; i < layers; ++i) {
        for (int16_t k = 0; k < kTensors; ++k) {
            d.layers[i].inputs.push_back(static_cast<int16_t>(2 + k));
            d.layers[i].outputs.push_back(static_cast<int16_t>(2 + k));
        }
    }
    d.layers[layers].inputs = {2};
    d.layers[layers].outputs = {1};
    d.model_inputs = {0};
    d.model_outputs = {1};
    return d;
}

}  // namespace load_models
