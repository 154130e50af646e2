// Rebinding of a super op whose first node does not use one of its buffers:
// every binding must leave each node at its place inside the new buffer, not
// add the buffer address again.
#include <gtest/gtest.h>

#include <cstring>

#include "hal_op_fixture.h"
#include "hal_test_util.h"
#include "kesu_hal_process.h"

namespace {

using namespace hal_op_fixture;

class HalRebindBase : public FakeDriverTest {};

struct RbBuf {
    void *p;
    explicit RbBuf(size_t n) : p(accmem_alloc(n, 64)) { std::memset(p, 0, n); }
    ~RbBuf() { accmem_free(p); }
    uint32_t a32() const {
        uint32_t a = 0;
        EXPECT_EQ(accmem_to_addr32(p, &a), 0);
        return a;
    }
};

// Two GEMM row splits of 4 rows; `tweak` is applied to node 1 only.
mw::HalOpSpec rb_gemm_op(void (*tweak)(Kesu_HW_Config_V6 *)) {
    mw::GemmMeta g;
    g.flags = 1;
    g.b = 1;
    g.n = 8;
    g.m = 16;
    g.k = 64;
    g.n_splits = 2;
    std::vector<mw::HwCfgSpec> cfgs = {node(2, 4, 16, 64, 0, 64, 64, 32), node(2, 4, 16, 64, 0, 64, 64, 32)};
    auto strides = cfgs[1].extra;
    cfgs[1].extra = [strides, tweak](Kesu_HW_Config_V6 *cfg, uint32_t i) {
        strides(cfg, i);
        tweak(cfg);
    };
    return op_spec(KESU_HAL_GEMM_SUPER, {2}, {mw::encode_gemm_meta(g)}, std::move(cfgs));
}

TEST_F(HalRebindBase, NodeUsingABufferTheFirstNodeDoesNotStaysInsideItOverRebindings) {
    struct Case {
        const char *name;
        void (*tweak)(Kesu_HW_Config_V6 *);
        uint32_t slot;  // input buffer index of the buffer under test
        uint32_t kesu_config_virt_addr_info_t::*field;
    };
    const Case cases[] = {
        {"bias on node 1 only", [](Kesu_HW_Config_V6 *c) { hw_cfg_set_bias_en(c); }, 2,
         &kesu_config_virt_addr_info_t::biasAddr},
        {"post-processing on node 1 only",
         [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_BN_Scaling_mode, 1); }, 3,
         &kesu_config_virt_addr_info_t::batchNormParamAddr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kesu_fake_driver::reset();
        mw::HalSpec hal;
        hal.ops.push_back(rb_gemm_op(c.tweak));
        Harness h;
        h.build_all(hal);
        if (HasFatalFailure()) return;
        kesu_hal_client_op_list *op = h.ops[0];
        auto nodes = nodes_of(op);
        ASSERT_EQ(nodes.size(), 2u);
        RbBuf in(1024), wgt(2048), out(1024);
        // Three bindings: the same buffer twice, then another one.
        RbBuf first(256), second(256);
        const RbBuf *param[3] = {&first, &first, &second};
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            io_buff ib[4] = {{in.p, 0}, {wgt.p, 0}, {nullptr, 0}, {nullptr, 0}};
            ib[c.slot].mem_ptr = param[round]->p;
            io_buff ob[1] = {{out.p, 0}};
            io_buffs ins = {4, ib}, outs = {1, ob};
            ASSERT_EQ(kesu_hal_op_set_io(op, &ins, &outs), HAL_SUCCESS);
            EXPECT_EQ(nodes[1]->*c.field, param[round]->a32());
            EXPECT_EQ(nodes[1]->inputAddr, in.a32() + 4 * 64);
            EXPECT_EQ(nodes[1]->outputAddr, out.a32() + 4 * 32);
            EXPECT_EQ(nodes[0]->*c.field, 0u);  // never moved: node 0 has no such access
        }
    }
}

}  // namespace
