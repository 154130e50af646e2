// Pieces shared by the tests that run online-configured layers on the
// simulated cores: memory the cores can address, the driver opened for each
// test, and an op's sizing and initialisation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"

namespace hal_legacy::on_sim {

// `n` zeroed bytes (and 64 spare ones) in memory the cores can address.
struct Low {
    uint8_t *p = nullptr;
    explicit Low(size_t n) : p(static_cast<uint8_t *>(accmem_alloc(n + 64, 64))) { std::memset(p, 0, n + 64); }
    ~Low() { accmem_free(p); }
    Low(const Low &) = delete;
    Low &operator=(const Low &) = delete;
};

// The driver opened for each test, the core information of the test before
// forgotten.
class SimCoresTest : public testing::Test {
protected:
    kesu_ptr drv_ = nullptr;
    void SetUp() override {
        ASSERT_EQ(kesu_open(nullptr, &drv_), kesu_sts_success);
        kesu_hal_core_info_forget_for_test();
    }
    void TearDown() override {
        if (drv_) kesu_close(drv_);
    }
};

// One op: its requirements, its static memory and process scratch, its handle.
struct SimOp {
    kesu_hal_op_req req{};
    std::unique_ptr<Low> mem, scratch;
    kesu_hal_t h = nullptr;
    // Initialises the op of `layer` from the requirements already in `req`,
    // on memory of their sizes (the scratch 16 bytes over).
    void init(void *layer, KESU_HAL_LAYER_TYPE type, kesu_ptr drv) {
        mem = std::make_unique<Low>(req.static_mem_size);
        scratch = std::make_unique<Low>(req.process_scratch_size + 16);
        kesu_hal_op_kesu_info info{};
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, layer, type, mem->p, &req, &info, drv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, layer, type, &req, scratch->p, 0), HAL_SUCCESS);
    }
};

}  // namespace hal_legacy::on_sim
