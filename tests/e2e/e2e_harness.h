// Runs the two twins of a dense network: the host twin through the public
// runtime API, and the accelerator model's precompiled ops through the HAL, the
// driver and the simulated cores (op by op, each layer's output feeding the
// next), with the constants read from the model buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dense_model.h"
#include "oru_model_writer.h"

namespace e2e {

namespace mw = oru_model_writer;

// A block of memory below 4 GB, zeroed.
struct LowMem {
    void *p = nullptr;
    size_t size = 0;
    LowMem(size_t n, size_t align = 256);
    ~LowMem();
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
};

// The model output of `input` (rows x K elements as bytes) through the public
// API: init, buffers, apply, one execution, deinit. The result of the first
// call that failed, else ORU_SUCCESS.
int run_runtime(const std::vector<uint8_t> &model, const std::vector<uint8_t> &input, std::vector<uint8_t> *output);

// The accelerator model's ops run through the HAL on the driver: one HAL
// client, every op initialised and committed, then per layer set-I/O and
// process. HAL_SUCCESS or the first failure.
int run_hal(const vadmodel::DenseNet &net, const mw::ModelImage &image, const std::vector<uint8_t> &input,
            std::vector<uint8_t> *output);

// A seeded random dense network of one or two layers.
struct NetShape {
    uint32_t N, K;
    uint32_t in_type;
    std::vector<uint32_t> M, wgt_type, out_type;
    bool relu_first = true;     // layer 0 with the piecewise-linear activation
};
vadmodel::DenseNet random_net(const NetShape &s, std::mt19937_64 &g);
std::vector<uint8_t> random_input(const vadmodel::DenseNet &net, std::mt19937_64 &g);

}  // namespace e2e
