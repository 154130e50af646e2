// A HAL client over a model written by the model writer, for the op tests:
// pre-init of every op, the client in low memory, op initialisation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "accmem.h"
#include "hal_model_fixture.h"
#include "hal_test_util.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_op.h"

namespace hal_op_fixture {

namespace mw = oru_model_writer;

// Tests over the fake driver start and end with its state cleared.
class FakeDriverTest : public testing::Test {
protected:
    void SetUp() override { kesu_fake_driver::reset(); }
    void TearDown() override { kesu_fake_driver::reset(); }
};

// A node configuration spec with strides (bytes) and an optional further writer.
inline mw::HwCfgSpec node(uint32_t op_type, uint32_t n, uint32_t m, uint32_t k, uint8_t repeat = 0,
                          uint32_t s_in = 0, uint32_t s_w = 0, uint32_t s_out = 0) {
    mw::HwCfgSpec c;
    c.op_type = op_type;
    c.n = n;
    c.m = m;
    c.k = k;
    c.repeat_cnt = repeat;
    c.extra = [s_in, s_w, s_out](Kesu_HW_Config_V6 *cfg, uint32_t) {
        if (s_in) {
            EXPECT_EQ(hw_cfg_set_in_row_stride(cfg, &s_in), HAL_SUCCESS);
        }
        if (s_w) {
            EXPECT_EQ(hw_cfg_set_wgt_row_stride(cfg, &s_w), HAL_SUCCESS);
        }
        if (s_out) {
            EXPECT_EQ(hw_cfg_set_out_row_stride(cfg, &s_out), HAL_SUCCESS);
        }
    };
    return c;
}

// One op of `layer_type` with its lists, records and configurations.
inline mw::HalOpSpec op_spec(uint8_t layer_type, std::vector<uint16_t> lists,
                             std::vector<std::vector<uint8_t>> records, std::vector<mw::HwCfgSpec> cfgs) {
    mw::HalOpSpec op;
    op.layer_type = layer_type;
    op.nodes_per_list = std::move(lists);
    op.records = std::move(records);
    op.cfgs = std::move(cfgs);
    return op;
}

inline void set_ubuf_layer_type(mw::HalOpSpec *op, uint8_t t) {
    op->ubuf_bits[2] = (uint8_t)((op->ubuf_bits[2] & ~0x30u) | ((t & 3u) << 4));
}
inline void set_link_bits(mw::HalOpSpec *op, uint8_t prev, uint8_t next) {
    op->link_bits = (uint8_t)((prev & 7u) | ((next & 7u) << 3));
}

// The client and its ops.
struct Harness {
    std::unique_ptr<hal_fixture::Model> model;
    hal_client_config cfg{};
    alignas(8) uint8_t pre_mem[sizeof(hal_client_preinit_t)]{};
    hal_client_preinit_t *pre = nullptr;
    void *mem = nullptr;
    uint32_t mem_size = 0;
    kesu_hal_per_client *client = nullptr;
    std::vector<kesu_hal_client_op_list *> ops;
    // Whether the ops' input tensors hold compressed activations (the
    // adaptor's answer from the model's tensor flags).
    uint8_t input_compressed = 0;

    ~Harness() {
        if (client) kesu_hal_client_deinit(client);
        accmem_free(mem);
    }

    // Writes the model, sizes and initialises the client (no op init).
    void build(const mw::HalSpec &hal, uint32_t flags = 0) {
        model = std::make_unique<hal_fixture::Model>(hal_fixture::image(hal));
        cfg.flags = flags;
        ASSERT_EQ(kesu_hal_preinit_init(&cfg, reinterpret_cast<kesu_ptr>(7), pre_mem, &pre), HAL_SUCCESS);
        for (uint32_t i = 0; i < hal.ops.size(); i++) {
            kesu_hal_op_src_t src;
            ASSERT_EQ(model->locate(i, &src), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_op_preinit(pre, &src), HAL_SUCCESS);
        }
        ASSERT_EQ(kesu_hal_preinit_finalize(pre), HAL_SUCCESS);
        uint32_t align = 0;
        ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre, &mem_size, &align), HAL_SUCCESS);
        mem = accmem_alloc(mem_size, align);
        ASSERT_NE(mem, nullptr);
        ASSERT_EQ(kesu_hal_client_init(&cfg, mem, pre, &client), HAL_SUCCESS);
    }
    HAL_RESULT init_op(uint32_t i, kesu_hal_client_op_list **op) {
        kesu_hal_op_src_t src;
        if (model->locate(i, &src) != HAL_SUCCESS) return HAL_FAIL;
        src.input_compressed = input_compressed;
        return kesu_hal_op_init(client, &src, (uint16_t)i, op);
    }
    // Resets the fake driver, builds a model of the one op `spec` and
    // initialises it; `out` gets what the initialisation printed.
    HAL_RESULT init_only_op(const mw::HalOpSpec &spec, kesu_hal_client_op_list **op, std::string *out,
                            uint32_t flags = 0) {
        kesu_fake_driver::reset();
        mw::HalSpec hal;
        hal.ops.push_back(spec);
        build(hal, flags);
        HAL_RESULT r = HAL_SUCCESS;
        *out = capture_stdout([&] { r = init_op(0, op); });
        return r;
    }
    // Builds and initialises every op, which must succeed.
    void build_all(const mw::HalSpec &hal, uint32_t flags = 0) {
        build(hal, flags);
        for (uint32_t i = 0; i < hal.ops.size(); i++) {
            kesu_hal_client_op_list *op = nullptr;
            ASSERT_EQ(init_op(i, &op), HAL_SUCCESS) << "op " << i;
            ops.push_back(op);
        }
    }
};

// The per-node records of an op in walking order (bounded by its node count).
inline std::vector<kesu_config_virt_addr_info_t *> nodes_of(kesu_hal_client_op_list *op) {
    std::vector<kesu_config_virt_addr_info_t *> out;
    kesu_hal_job_set_t *set = op->job_set;
    kesu_config_virt_addr_info_t *n = set ? set->virt_addrs : nullptr;
    while (n != nullptr && out.size() < op->num_jobs) {
        out.push_back(n);
        kesu_hal_advance_virt_addr(&set, &n);
    }
    return out;
}

inline uint32_t field(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

}  // namespace hal_op_fixture
