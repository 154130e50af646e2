// Fixtures of the online-configured HAL's tests: scriptable driver queries, a
// spy configurator that builds ops of a planned shape (job sets of given node
// counts, software sets, a repeated last node, packets), layer descriptions
// over low-memory buffers, and a test base that installs the spies.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "accmem.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_dispatch.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy::v6_test {

namespace fake = kesu_fake_driver;


// What `fn` printed on standard output.
inline std::string out_of(const std::function<void()> &fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

inline const kesu_ptr kDrv = reinterpret_cast<kesu_ptr>(7);

struct LowMem {
    uint8_t *p = nullptr;
    size_t n = 0;
    LowMem() = default;
    explicit LowMem(size_t size, size_t align = 64) : p(static_cast<uint8_t *>(accmem_alloc(size, align))), n(size) {
        std::memset(p, 0, size);
    }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
    ~LowMem() { accmem_free(p); }
    uint32_t a32(size_t off = 0) const { return (uint32_t)reinterpret_cast<uintptr_t>(p + off); }
};

// ---- Spy configurator ------------------------------------------------------------------

struct SpyPlan {
    std::vector<uint16_t> sets{1};  // nodes per job set
    std::vector<bool> software;     // per set: a software set (its list is sw_list)
    SW_JOB_base_t *sw_list = nullptr;
    uint8_t last_repeat = 0;        // repeat count of the op's last node
    uint8_t node_op = GEMM_V2_OP;
    uint32_t scratch = 0;           // process scratch the op asks for
    uint32_t big_core_extra = 0;    // extra static and configuration bytes when sized for core 1
    HAL_RESULT get_req_result = HAL_SUCCESS, init_result = HAL_SUCCESS, complete_result = HAL_SUCCESS;
    bool overrun_records = false;   // init carves one record too many
    // Observations.
    int get_req_calls = 0, init_calls = 0, complete_calls = 0;
    const kesu_hal_tensor_t *seen_in = nullptr, *seen_wgt = nullptr;
    kesu_hal_layer_flags_t seen_flags[2]{};
};
SpyPlan &plan();

// Installs the spy in the rows of `types` (every type when empty).
kesu_hal_legacy_dispatch_t spy_table(std::vector<uint32_t> types = {});

// ---- Layer descriptions --------------------------------------------------------------------

struct Layer {
    kesu_hal_super_op op{};
    kesu_hal_tensor_t in{}, wgt{}, out{};
    LowMem in_buf{1024}, wgt_buf{1024}, out_buf{1024};
    explicit Layer(bool with_weight = true, uint16_t index = 3) {
        for (auto *t : {&in, &wgt, &out}) {
            t->ndim = 2;
            t->data_type = NPU_HAL_DATATYPE_INT8;
            t->dims[0] = 4;
            t->dims[1] = 16;
            t->num_elems = 64;
            t->data_size = 64;
        }
        in.data = in_buf.p;
        wgt.data = wgt_buf.p;
        out.data = out_buf.p;
        op.layer.in_tensor = &in;
        op.layer.weight_tensor = with_weight ? &wgt : nullptr;
        op.layer.out_tensor = &out;
        op.layer.layer_index = index;
    }
};

// One initialised op: sizing, static memory, init, completion.
struct Op {
    kesu_hal_op_req req{};
    std::unique_ptr<LowMem> mem, scratch;
    kesu_hal_t h = nullptr;
    HAL_RESULT build(Layer &l, KESU_HAL_LAYER_TYPE type, kesu_hal_ctx_t ctx = nullptr) {
        HAL_RESULT r = kesu_hal_get_req(&l.op, type, &req, kDrv, nullptr);
        if (r != HAL_SUCCESS) return r;
        mem = std::make_unique<LowMem>(req.static_mem_size);
        if ((r = kesu_hal_op_init_legacy(&h, &l.op, type, mem->p, &req, nullptr, kDrv)) != HAL_SUCCESS) return r;
        if (req.process_scratch_size) scratch = std::make_unique<LowMem>(req.process_scratch_size);
        r = kesu_hal_op_init_complete(h, &l.op, type, &req, scratch ? scratch->p : nullptr, 0);
        if (r == HAL_SUCCESS && ctx != nullptr) r = kesu_hal_set_hal_ctx(h, ctx);
        return r;
    }
};

// A context in low memory.
struct Ctx {
    LowMem mem;
    kesu_hal_ctx_t h;
    explicit Ctx(uint32_t flags = 0) : mem(kesu_hal_get_ctx_mem_size(flags)), h(reinterpret_cast<kesu_hal_ctx_t>(mem.p)) {
        EXPECT_EQ(kesu_hal_ctx_init(flags, h), HAL_SUCCESS);
    }
    ~Ctx() { kesu_hal_ctx_deinit(h); }
};

// A tensor of the dims given on `data`, sized by its element type.
inline kesu_hal_tensor_t tensor_on(uint8_t type, std::vector<uint32_t> dims, void *data) {
    kesu_hal_tensor_t t{};
    t.ndim = (uint8_t)dims.size();
    t.data_type = type;
    uint64_t n = 1;
    for (size_t i = 0; i < dims.size(); i++) n *= (t.dims[i] = dims[i]);
    t.num_elems = (uint32_t)n;
    t.data_size = (uint32_t)(n * get_data_type_size_legacy(type));
    t.data = data;
    return t;
}

// Every node record of a chain, in order.
inline std::vector<kesu_config_virt_addr_info_t *> nodes_of(kesu_hal_job_set_t *s) {
    std::vector<kesu_config_virt_addr_info_t *> v;
    for (; s != nullptr; s = s->next) {
        if (s->job_list_type != 0) continue;
        auto *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r; i++, r = r->next_virt_addr_info_ptr) v.push_back(r);
    }
    return v;
}

class V6Test : public testing::Test {
protected:
    kesu_hal_legacy_dispatch_t table_ = spy_table();
    void SetUp() override {
        fake::reset();
        // A small and a big core, as the tests' sizes expect.
        fake::set_core_mac_count(0, 256);
        fake::set_core_mac_count(1, 1024);
        fake::set_core_sb_kb(0, 512);
        fake::set_core_sb_kb(1, 256);
        plan() = SpyPlan{};
        kesu_hal_core_info_forget_for_test();
        kesu_hal_legacy_set_dispatch(&table_);
    }
    void TearDown() override {
        fake::wait_async_idle();
        kesu_hal_legacy_set_dispatch(nullptr);
    }
};

}  // namespace hal_legacy::v6_test
