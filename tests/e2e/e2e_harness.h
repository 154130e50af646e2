// Runs the two twins of a dense network: the host twin through the public
// runtime API, and the accelerator model's precompiled ops through the HAL, the
// driver and the simulated cores (op by op, each layer's output feeding the
// next), with the constants read from the model buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dense_model.h"
#include "kesu_hal_process.h"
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

// The accelerator model's ops on the HAL over the driver: one HAL client,
// every op initialised with its first binding (activations in low memory,
// constants in the model buffer) and committed, as the adaptor does; then any
// number of runs, each layer's output feeding the next.
class HalRunner {
public:
    HalRunner() = default;
    ~HalRunner();
    HalRunner(const HalRunner &) = delete;
    HalRunner &operator=(const HalRunner &) = delete;
    // HAL_SUCCESS or the first failure.
    int init(const vadmodel::DenseNet &net, const mw::ModelImage &image);
    // Copies `input` in, processes every op, checks that nothing was written
    // past an output, copies the last output out.
    int run(const std::vector<uint8_t> &input, std::vector<uint8_t> *output);
    size_t op_count() const { return ops_.size(); }
    kesu_hal_client_op_list *op(size_t i) const { return ops_[i]; }

private:
    std::unique_ptr<mw::ModelBuffer> buffer_;
    kesu_ptr driver_ = nullptr;
    std::vector<uint8_t> pre_mem_;
    kesu_hal_per_client *client_ = nullptr;
    std::unique_ptr<LowMem> client_mem_;
    std::vector<std::unique_ptr<LowMem>> acts_;
    std::vector<size_t> act_bytes_;
    std::vector<kesu_hal_client_op_list *> ops_;
};

// One run through a fresh HalRunner.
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
