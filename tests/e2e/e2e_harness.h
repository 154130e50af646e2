// Runs the two twins of a dense network: either model through the public
// runtime API (the accelerator model through the adaptor, the HAL, the driver
// and the simulated cores), and the accelerator model's precompiled ops
// straight on the HAL (op by op, each layer's output feeding the next, with
// the constants read from the model buffer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dense_model.h"
#include "kesu_hal_process.h"
#include "oru_api.h"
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

// A model through the public API: init, buffers below 4 GB, apply; then any
// number of executions over one input and one output port buffer; deinit.
class RuntimeRunner {
public:
    RuntimeRunner() = default;
    ~RuntimeRunner();
    RuntimeRunner(const RuntimeRunner &) = delete;
    RuntimeRunner &operator=(const RuntimeRunner &) = delete;
    // ORU_SUCCESS or the result of the first call that failed (the instance
    // is then released).
    // `before_apply`, when given, runs on the handle just before oru_apply
    // (events, properties); its non-zero result ends the init.
    int init(const std::vector<uint8_t> &model, uint32_t init_flags = 0,
             const std::function<int(oruh_t)> &before_apply = {});
    // Copies `input` (rows x K elements as bytes) in, one oru_execute, copies
    // the output out.
    int run(const std::vector<uint8_t> &input, std::vector<uint8_t> *output);
    // Sets every byte of the output port's buffer to `byte` (before a run: a
    // byte the run leaves, or reads, keeps it).
    void fill_output(uint8_t byte);
    // The result of oru_deinit (ORU_SUCCESS when there is no instance).
    int deinit();
    // Layers the adaptor executes (the offload summary; 0 for a host model).
    uint32_t offloaded_layers() const { return offloaded_; }
    oruh_t handle() const { return h_; }
    // The model bytes the instance runs (nullptr before init): the owning
    // instance's node configurations are read from here at each run.
    uint8_t *model() { return buffer_ == nullptr ? nullptr : buffer_->model(); }
    // The API call whose failure ended the last init ("oru_init",
    // "oru_get_property", "oru_set_property", "oru_apply"), or "".
    const char *failed_call() const { return failed_call_; }

private:
    std::unique_ptr<mw::ModelBuffer> buffer_;
    oruh_t h_ = nullptr;
    std::vector<std::unique_ptr<LowMem>> owned_;
    oru_buffer_info_t ports_[2] = {};
    size_t in_size_ = 0, out_size_ = 0;
    uint32_t offloaded_ = 0;
    const char *failed_call_ = "";
};

// The model output of `input` through a fresh RuntimeRunner.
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

// The feature rows of testsrc/sa1.wav as vadprobe makes them (the frontend's
// defaults, CMVN from the project's models/am.mvn), computed once.
struct Sa1Features {
    std::vector<float> rows;   // count x 400
    int count = 0;
    double audio_seconds = 0;
    bool ok = false;
};
const Sa1Features &sa1_features(const std::string &project_root);

// Rows of `dims` values quantised as the client does (scale, rounded half away
// from zero, saturated) into s16 blocks of `block` rows, as bytes; the last
// block padded with zero rows.
std::vector<std::vector<uint8_t>> quantised_blocks(const std::vector<float> &rows, int count, int dims, float scale,
                                                   int block);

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
