// The model files of the quantised speech-activity network, input port 0 s16
// [128, 400], output port 0 s16 [128, 248] (column 0 silence logit, column 1
// speech logit): the accelerator model, whose fused matrix products (two or
// three) are precompiled accelerator jobs, and its host twin, where they run
// on the host operators. Both come from the same weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dense_model.h"
#include "oru_model_writer.h"
#include "vad_mlp.h"

namespace vadmodel {

constexpr int kBlockRows = 128;            // feature rows per execution
constexpr uint32_t kLayerSuperGemm = 76;   // fused matrix product layer type
constexpr const char* kModelName = "vad_encoder_oru";

// Tensor numbers of the host twin of a network of one hidden layer (a second
// hidden layer adds its weights, bias, accumulator and output after the
// hidden tensor; the accelerator model has no accumulators: input 0, then
// weights, bias and output of each layer).
enum ModelTensor : int16_t {
    kTensorInput = 0,     // s16 [128, 400], model input 0
    kTensorW1 = 1,        // s8 [H, 400], constant
    kTensorB1 = 2,        // s32 [H], constant
    kTensorAcc1 = 3,      // s32 [128, H], accumulator of layer 0
    kTensorHidden = 4,    // s16 [128, H]
    kTensorW2 = 5,        // s8 [248, H], constant
    kTensorB2 = 6,        // s32 [248], constant
    kTensorAcc2 = 7,      // s32 [128, 248], accumulator of layer 1
    kTensorOutput = 8,    // s16 [128, 248], model output 0
    kTensorCount = 9,
};

// The 40-byte fused-layer properties record of each layer: the hidden layers
// apply the piecewise-linear activation (zero below 0, requantisation at and
// above it), the last one plain requantisation.
std::vector<uint8_t> layer_props(const QuantNet& q, int layer);

// The network as a dense network of two (one hidden layer) or three layers.
DenseNet dense_net(const QuantNet& q);

// The host twin's model description (host_model_desc: one the model writer
// refuses, with the reason, for a network the host twin cannot hold).
oru_model_writer::ModelDesc model_desc(const QuantNet& q);

// kLegacy: the host twin's layers flagged for the accelerator, planned by the
// HAL at load time instead of precompiled (legacy_model_desc).
enum class ModelKind { kHost, kAccelerator, kLegacy };

// Weights file -> model file bytes (quantisation included). 0 or -1.
int model_from_weights(const std::string& weights, ModelKind kind, std::vector<uint8_t>* bytes);

}  // namespace vadmodel
