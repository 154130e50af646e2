// A stand-in of the Oru API for the runtime client's tests (link seam): it
// answers buffer sizes, port counts and tensor information from a scripted
// model description, and executes by writing each output row from its input
// row, so the client is tested without a runtime that executes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oru_client_props.h"

struct FakeOru {
    // A float32 [128, 400] input and an s16 [128, 248] output of scale 1.
    FakeOru();

    // What the model reports.
    uint32_t scratch_size = 1000;
    uint32_t persistent_size = 512;
    std::vector<oru_tensor_info_t> inputs;
    std::vector<oru_tensor_info_t> outputs;

    // Scripted results.
    ORU_RESULT init_result = ORU_SUCCESS;
    ORU_RESULT apply_result = ORU_SUCCESS;
    ORU_RESULT execute_result = ORU_SUCCESS;
    ORU_RESULT perf_result = ORU_SUCCESS;
    ORU_RESULT affinity_result = ORU_SUCCESS;
    ORU_RESULT reset_result = ORU_SUCCESS;

    // What the client did.
    int inits = 0;
    int deinits = 0;
    int applies = 0;
    int executes = 0;
    int resets = 0;                 // oru_reset of every layer
    int deinit_after_free = 0;  // deinit found a buffer of the instance already freed
    std::vector<uint32_t> set_ids;
    uint32_t model_size_told = 0;
    void *model_addr = nullptr;
    void *scratch_addr = nullptr;
    void *persistent_addr = nullptr;
    uint32_t scratch_size_set = 0;
    oru_mla_affinity_t affinity = {};
    oru_client_perf_config_t perf = {};
    uint32_t init_flags = 0;
    // Per execution: the input rows that held any non-zero value.
    std::vector<int> nonzero_input_rows;
    // The last execution's input port as s16 (for an s16 input port).
    std::vector<int16_t> last_s16_input;

    // Output row r from the input port's row r (default: see client_fake_oru.cpp).
    std::function<void(const oru_batch_info_t &)> execute;

    void reset();
    int live() const { return inits - deinits; }
};

extern FakeOru g_fake_oru;

// Tensor information of a port with the given type and dims (sizes filled).
oru_tensor_info_t fake_port(uint32_t direction, uint16_t element_type, uint32_t rows, uint32_t cols,
                            float scale = 0.0f, int16_t zero = 0);

// Writes `bytes` bytes of filler to a model file, with a model's start code
// and size in its header when it has room for one (40 bytes); returns its path.
std::string write_fake_model(const std::string &path, size_t bytes = 1000);
