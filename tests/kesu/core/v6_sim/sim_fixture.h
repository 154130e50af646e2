// Layers of the online-configured HAL run on the simulated cores: the driver is
// opened once, every op goes through sizing, init, completion, registration and
// one synchronous process, and the tests compare the output bytes with a plain
// integer reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_dispatch.h"

namespace hal_legacy::v6_sim {

struct LowBuf {
    uint8_t *p = nullptr;
    size_t n = 0;
    explicit LowBuf(size_t size, uint8_t fill = 0) : p(static_cast<uint8_t *>(accmem_alloc(size ? size : 64, 256))), n(size) {
        std::memset(p, fill, size ? size : 64);
    }
    LowBuf(const LowBuf &) = delete;
    LowBuf &operator=(const LowBuf &) = delete;
    ~LowBuf() { accmem_free(p); }
};

// The element of `bytes` bytes at `p`, sign-extended when `s`.
inline int64_t load(const uint8_t *p, uint32_t bytes, bool s) {
    uint32_t u = 0;
    std::memcpy(&u, p, bytes);
    if (!s) return u;
    if (bytes == 1) return int8_t(u);
    if (bytes == 2) return int16_t(u);
    return int32_t(u);
}

inline kesu_hal_tensor_t tensor(uint8_t type, std::vector<uint32_t> dims, void *data) {
    kesu_hal_tensor_t t{};
    t.ndim = (uint8_t)dims.size();
    t.data_type = type;
    uint64_t n = 1;
    for (size_t i = 0; i < dims.size(); i++) {
        t.dims[i] = dims[i];
        n *= dims[i];
    }
    t.num_elems = (uint32_t)n;
    t.data_size = (uint32_t)(n * get_data_type_size_legacy(type));
    t.data = data;
    return t;
}

class SimDriver : public testing::Test {
protected:
    static kesu_ptr drv_;
    static void SetUpTestSuite() {
        ASSERT_EQ(kesu_open(nullptr, &drv_), kesu_sts_success);
        kesu_hal_core_info_forget_for_test();
    }
    static void TearDownTestSuite() {
        if (drv_ != nullptr) kesu_close(drv_);
        drv_ = nullptr;
    }

    // Sizing, init, completion, registration and one run of `layer`.
    HAL_RESULT run(void *layer, KESU_HAL_LAYER_TYPE type) {
        kesu_hal_op_req req{};
        HAL_RESULT r = kesu_hal_get_req(layer, type, &req, drv_, nullptr);
        if (r != HAL_SUCCESS) return r;
        mem_ = std::make_unique<LowBuf>(req.static_mem_size);
        kesu_hal_t h = nullptr;
        if ((r = kesu_hal_op_init_legacy(&h, layer, type, mem_->p, &req, nullptr, drv_)) != HAL_SUCCESS) return r;
        scratch_ = std::make_unique<LowBuf>(req.process_scratch_size);
        if ((r = kesu_hal_op_init_complete(h, layer, type, &req, scratch_->p, 0)) != HAL_SUCCESS) return r;
        if ((r = kesu_hal_op_register(h)) != HAL_SUCCESS) return r;
        op_ = h;
        return kesu_hal_process_legacy(h, nullptr);
    }
    // One element-wise layer of `in` and `w` into `out` (whose buffer
    // `out_buf`, a guarded one, must keep `fill` past its end). A row that
    // names `refused` must be refused at set-up with that line: false, no
    // output to compare. Otherwise the layer must run: true when it did.
    template <class Buf>
    bool run_elemwise_row(kesu_hal_tensor_t &in, kesu_hal_tensor_t &w, kesu_hal_tensor_t &out,
                          KESU_HAL_LAYER_TYPE type, const Buf &out_buf, uint8_t fill, const char *refused) {
        kesu_hal_super_op op{};
        op.layer.in_tensor = &in;
        op.layer.weight_tensor = &w;
        op.layer.out_tensor = &out;
        op_ = nullptr;
        testing::internal::CaptureStdout();
        const HAL_RESULT r = run(&op, type);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out_buf.tail_holds(fill)) << "bytes past the output changed";
        if (refused != nullptr) {
            EXPECT_NE(r, HAL_SUCCESS);
            EXPECT_EQ(op_, nullptr) << "refused only when run";
            EXPECT_NE(printed.find(refused), std::string::npos) << printed;
            return false;
        }
        EXPECT_EQ(r, HAL_SUCCESS) << printed;
        return r == HAL_SUCCESS;
    }
    std::unique_ptr<LowBuf> mem_, scratch_;
    kesu_hal_t op_ = nullptr;
};

inline kesu_ptr SimDriver::drv_ = nullptr;

}  // namespace hal_legacy::v6_sim
