// Link-seam fakes for the lifecycle tests: the offload manager's driver
// connection and the runtime's offload preparation (both stand in for the
// offload adaptor), and test rows in the operator tables.
#pragma once

#include <cstdint>
#include <vector>

#include "oru_result.h"

struct brell_ctx_t;

// What the fake offload preparation answers and what it saw.
struct FakeOffload {
    ORU_RESULT init_result = ORU_SUCCESS;
    ORU_RESULT mem_req_result = ORU_SUCCESS;
    ORU_RESULT prepare_result = ORU_SUCCESS;
    ORU_RESULT reset_scratch_result = ORU_SUCCESS;
    uint32_t static_size = 0;        // persistent section 5
    uint32_t static_alignment = 1;
    uint32_t scratch_size = 0;       // scratch section 1
    int init_calls = 0;
    int deinit_calls = 0;
    int mem_req_calls = 0;
    int prepare_calls = 0;
    int reset_scratch_calls = 0;
    // Online tensor data seen by the memory query (the trial load's binding).
    std::vector<const void *> trial_tensor_data;
};

extern FakeOffload g_fake_offload;

// Operator rows installed by the tests for NO_OP (20) and RELU (2).
struct FakeOps {
    ORU_RESULT load_result = ORU_SUCCESS;
    ORU_RESULT init_result = ORU_SUCCESS;
    ORU_RESULT reset_result = ORU_SUCCESS;
    int load_calls = 0;
    int init_calls = 0;
    int reset_calls = 0;
    std::vector<const brell_ctx_t *> init_contexts;  // layer->oru_context seen by init
};

extern FakeOps g_fake_ops;

// Installs the test rows (saving the real ones) and resets both fakes.
void fake_install();
// Puts the saved rows back.
void fake_uninstall();
