// A chain of three element-wise ops (addition, subtraction, maximum over 5 x
// 33 signed 8-bit values) linked on the first op's handle with a HAL context,
// run on the simulated cores. Calls in any order (registration through any
// handle, buffer updates through any handle, refused and accepted, links that
// have no place) leave the chain computing its ops: every run that returns 0
// gives the bytes of the three ops applied to the buffers bound at that time.
// A refused call changes nothing; a link whose meaning is not defined (a
// member's handle, an op already linked) is refused with a line.
#include <algorithm>
#include <array>
#include <string>
#include <tuple>

#include "kesu_hal_legacy_sm_ln.h"
#include "random_calls.h"
#include "sim_fixture.h"

namespace hal_legacy::v6_sim {
namespace {

constexpr uint32_t kN = 5, kK = 33, kBytes = kN * kK;

// A buffer of exactly the chain's 165 bytes, filled from `rng` or with `fill`.
std::unique_ptr<LowBuf> values(std::mt19937 &rng) {
    auto b = std::make_unique<LowBuf>(kBytes);
    for (uint32_t i = 0; i < kBytes; i++) b->p[i] = (uint8_t)(int8_t)((int)(rng() % 201) - 100);
    return b;
}

std::unique_ptr<LowBuf> copy_of(const LowBuf &src) {
    auto b = std::make_unique<LowBuf>(kBytes);
    std::memcpy(b->p, src.p, kBytes);
    return b;
}

int8_t sat8(int v) { return (int8_t)std::clamp(v, -128, 127); }

// The three ops written from their definitions: ((x + y) - z) max v.
std::vector<uint8_t> reference(const uint8_t *x, const uint8_t *y, const uint8_t *z, const uint8_t *v) {
    std::vector<uint8_t> out(kBytes);
    for (uint32_t i = 0; i < kBytes; i++) {
        const int8_t a = sat8((int8_t)x[i] + (int8_t)y[i]);
        const int8_t b = sat8(a - (int8_t)z[i]);
        out[i] = (uint8_t)std::max<int8_t>(b, (int8_t)v[i]);
    }
    return out;
}

struct Op {
    KESU_HAL_LAYER_TYPE type;
    kesu_hal_tensor_t in{}, wgt{}, out{};
    kesu_hal_super_op layer{};
    kesu_hal_op_req req{};
    std::unique_ptr<LowBuf> mem, scratch;
    kesu_hal_t h = nullptr;
    Op(KESU_HAL_LAYER_TYPE t, void *i, void *w, void *o) : type(t) {
        in = tensor(NPU_HAL_DATATYPE_INT8, {kN, kK}, i);
        wgt = tensor(NPU_HAL_DATATYPE_INT8, {kN, kK}, w);
        out = tensor(NPU_HAL_DATATYPE_INT8, {kN, kK}, o);
        layer.layer.in_tensor = &in;
        layer.layer.weight_tensor = &wgt;
        layer.layer.out_tensor = &out;
    }
    void configure(kesu_ptr drv, kesu_hal_ctx_t ctx) {
        ASSERT_EQ(kesu_hal_get_req(&layer, type, &req, drv, nullptr), HAL_SUCCESS);
        mem = std::make_unique<LowBuf>(req.static_mem_size);
        scratch = std::make_unique<LowBuf>(req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, &layer, type, mem->p, &req, nullptr, drv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, &layer, type, &req, scratch->p, 0), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_set_hal_ctx(h, ctx), HAL_SUCCESS);
    }
};

class LinkedChainSim : public SimDriver {
protected:
    std::mt19937 rng{7};
    std::unique_ptr<LowBuf> ctx_mem;
    kesu_hal_ctx_t ctx = nullptr;
    // The buffers the chain is bound to: x, y (A), z (B), v (C), the result r;
    // p and q are A's and B's outputs.
    std::unique_ptr<LowBuf> x, y, z, v, p, q, r;
    std::unique_ptr<Op> a, b, c;

    void SetUp() override {
        ctx_mem = std::make_unique<LowBuf>(kesu_hal_get_ctx_mem_size(0));
        ctx = reinterpret_cast<kesu_hal_ctx_t>(ctx_mem->p);
        ASSERT_EQ(kesu_hal_ctx_init(0, ctx), HAL_SUCCESS);
    }
    void TearDown() override {
        if (ctx != nullptr) kesu_hal_ctx_deinit(ctx);
    }

    // Builds the three ops and links them on A's handle.
    void build(uint32_t seed) {
        rng.seed(seed);
        x = values(rng), y = values(rng), z = values(rng), v = values(rng);
        p = std::make_unique<LowBuf>(kBytes), q = std::make_unique<LowBuf>(kBytes), r = std::make_unique<LowBuf>(kBytes);
        a = std::make_unique<Op>(KESU_HAL_ADD_SUPER, x->p, y->p, p->p);
        b = std::make_unique<Op>(KESU_HAL_SUB_SUPER, p->p, z->p, q->p);
        c = std::make_unique<Op>(KESU_HAL_MAX_SUPER, q->p, v->p, r->p);
        for (Op *o : {a.get(), b.get(), c.get()}) ASSERT_NO_FATAL_FAILURE(o->configure(drv_, ctx));
        kesu_hal_link_info info{};
        ASSERT_EQ(kesu_hal_link_legacy(a->h, b->h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_link_legacy(a->h, c->h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
        ASSERT_EQ(a->h->num_layers, 3u);
    }

    // Runs the chain over a result pre-filled with two patterns: a run that
    // returns 0 gives the three ops applied to the bound buffers.
    void expect_run(const char *when) {
        const std::vector<uint8_t> want = reference(x->p, y->p, z->p, v->p);
        for (uint8_t fill : {0x5A, 0xA5}) {
            std::memset(r->p, fill, kBytes);
            ASSERT_EQ(kesu_hal_process_legacy(a->h, nullptr), HAL_SUCCESS) << when;
            size_t wrong = 0;
            for (uint32_t i = 0; i < kBytes; i++) wrong += r->p[i] != want[i];
            ASSERT_EQ(wrong, 0u) << when << ": wrong bytes of " << kBytes;
        }
    }
};

kesu_hal_update_in_out_buffers request(uint16_t idx, void **in, void **wgt, void **out) {
    kesu_hal_update_in_out_buffers u{};
    u.op_idx = idx;
    u.num_in_bufs = in ? 1 : 0, u.in_tensor_data_buf = in;
    u.num_wgt_bufs = wgt ? 1 : 0, u.wgt_tensor_data_buf = wgt;
    u.num_out_bufs = out ? 1 : 0, u.out_tensor_data_buf = out;
    return u;
}

// A member's own handle registered, then an update through it refused: the
// chain still computes its ops once its head is registered.
TEST_F(LinkedChainSim, RefusedUpdateThroughAMemberLeavesTheChainWhole) {
    ASSERT_NO_FATAL_FAILURE(build(1));
    ASSERT_EQ(kesu_hal_op_register(b->h), HAL_SUCCESS);
    auto x2 = copy_of(*x);
    void *in[1] = {x2->p};
    kesu_hal_update_in_out_buffers u = request(0, in, nullptr, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_hal_op_reinit(b->h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u), HAL_SUCCESS);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find("ERR"), std::string::npos) << line;
    ASSERT_EQ(kesu_hal_op_register(a->h), HAL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expect_run("after the refused update"));
    // The head takes the same update.
    ASSERT_EQ(kesu_hal_op_reinit(a->h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u), HAL_SUCCESS);
    std::memset(x->p, 0x11, kBytes);
    x = std::move(x2);
    ASSERT_NO_FATAL_FAILURE(expect_run("after the update through the head"));
}

// An update to no buffer is refused and the old buffer stays bound.
TEST_F(LinkedChainSim, UpdateToNoBufferIsRefused) {
    ASSERT_NO_FATAL_FAILURE(build(2));
    ASSERT_EQ(kesu_hal_op_register(a->h), HAL_SUCCESS);
    void *none[1] = {nullptr};
    for (int side = 0; side < 3; side++) {
        kesu_hal_update_in_out_buffers u = request((uint16_t)(side == 2 ? 2 : 0), side == 0 ? none : nullptr,
                                                   side == 1 ? none : nullptr, side == 2 ? none : nullptr);
        testing::internal::CaptureStdout();
        EXPECT_NE(kesu_hal_op_reinit(a->h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u), HAL_SUCCESS) << side;
        EXPECT_NE(kesu_hal_op_reinit_io_bufs(a->h, &u), HAL_SUCCESS) << side;
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_NE(line.find("none given"), std::string::npos) << line;
    }
    ASSERT_NO_FATAL_FAILURE(expect_run("after the refused updates"));
}

// Links with no defined place are refused with a line and change nothing:
// a member's handle as the chain to grow, an op already in another chain, a
// chain of its own behind another chain.
TEST_F(LinkedChainSim, LinksWithoutADefinedPlaceAreRefusedWithALine) {
    ASSERT_NO_FATAL_FAILURE(build(3));
    // Two more ops: D alone, and E heading a chain of E and F.
    auto d_out = std::make_unique<LowBuf>(kBytes), f_out = std::make_unique<LowBuf>(kBytes);
    auto e_out = std::make_unique<LowBuf>(kBytes);
    Op d(KESU_HAL_ADD_SUPER, r->p, v->p, d_out->p), e(KESU_HAL_ADD_SUPER, x->p, y->p, e_out->p),
        f(KESU_HAL_MAX_SUPER, e_out->p, z->p, f_out->p);
    for (Op *o : {&d, &e, &f}) ASSERT_NO_FATAL_FAILURE(o->configure(drv_, ctx));
    kesu_hal_link_info info{};
    ASSERT_EQ(kesu_hal_link_legacy(e.h, f.h, kesu_hal_link_flags{}, &info), HAL_SUCCESS);
    const struct {
        const char *name;
        kesu_hal_t h1, h2;
    } refused[] = {
        {"on a member's handle", b->h, d.h},
        {"on the last member's handle", c->h, d.h},
        {"a member of another chain", d.h, b->h},
        {"a chain's last member", e.h, c->h},
        {"a chain of its own", a->h, e.h},
        {"the head behind its own member", c->h, a->h},
    };
    for (const auto &t : refused) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(kesu_hal_link_legacy(t.h1, t.h2, kesu_hal_link_flags{}, &info), HAL_LINKING_ERROR) << t.name;
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_NE(line.find("not linked"), std::string::npos) << t.name << ": " << line;
    }
    EXPECT_EQ(a->h->num_layers, 3u);
    EXPECT_EQ(d.h->num_layers, 1u);
    EXPECT_EQ(e.h->num_layers, 2u);
    EXPECT_EQ(c->h->op_list->next, nullptr);
    EXPECT_EQ(d.h->op_list->next, nullptr);
    // D still links behind the chain's head, before registration (C's
    // result still written to memory).
    kesu_hal_link_flags keep{};
    keep.save_op1_outputs = 1;
    ASSERT_EQ(kesu_hal_link_legacy(a->h, d.h, keep, &info), HAL_SUCCESS);
    EXPECT_EQ(a->h->num_layers, 4u);
    ASSERT_EQ(kesu_hal_op_register(a->h), HAL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(expect_run("after the refused links"));
}

// Once a chain is registered its nodes are translated for the driver: an op
// linked behind it afterwards would run untranslated. Such a link is refused
// with a line and the chain runs as registered, for element-wise ops and for
// softmax ops of several row jobs (add>sm, sub>add>sm, sm>sm).
TEST_F(LinkedChainSim, LinkAfterRegistrationIsRefused) {
    ASSERT_NO_FATAL_FAILURE(build(4));
    ASSERT_EQ(kesu_hal_op_register(a->h), HAL_SUCCESS);
    // A softmax of three row jobs (150 rows of 16) behind the registered chain.
    LowBuf sm_in(150 * 16), sm_out(150 * 16), sm2_out(150 * 16);
    kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {150, 16}, sm_in.p);
    kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_UINT8, {150, 16}, sm_out.p);
    kesu_hal_tensor_t tin2 = tensor(NPU_HAL_DATATYPE_INT8, {150, 16}, sm_out.p);
    kesu_hal_tensor_t tout2 = tensor(NPU_HAL_DATATYPE_UINT8, {150, 16}, sm2_out.p);
    kesu_hal_softmax_t sm{}, sm2{};
    for (auto [s, i, o] : {std::tuple{&sm, &tin, &tout}, std::tuple{&sm2, &tin2, &tout2}}) {
        s->layer.in_tensor = i, s->layer.out_tensor = o, s->layer.cu_shift = 15;
        s->inQ = 16, s->outQ = 15, s->in_scale = 4096, s->out_scale = 1, s->out_shift = 7;
    }
    kesu_hal_t hs[2] = {nullptr, nullptr};
    std::unique_ptr<LowBuf> mems[2];
    kesu_hal_softmax_t *descs[2] = {&sm, &sm2};
    for (int i = 0; i < 2; i++) {
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(descs[i], KESU_HAL_SOFTMAX, &req, drv_, nullptr), HAL_SUCCESS);
        mems[i] = std::make_unique<LowBuf>(req.static_mem_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&hs[i], descs[i], KESU_HAL_SOFTMAX, mems[i]->p, &req, nullptr, drv_),
                  HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(hs[i], descs[i], KESU_HAL_SOFTMAX, &req, nullptr, 0), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_set_hal_ctx(hs[i], ctx), HAL_SUCCESS);
    }
    ASSERT_EQ(kesu_hal_op_register(hs[0]), HAL_SUCCESS);
    const struct {
        const char *name;
        kesu_hal_t head, op;
    } late[] = {{"add>sub>max then sm", a->h, hs[0]}, {"sm then sm", hs[0], hs[1]}};
    for (const auto &t : late) {
        kesu_hal_link_info info{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(kesu_hal_link_legacy(t.head, t.op, kesu_hal_link_flags{}, &info), HAL_LINKING_ERROR) << t.name;
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_NE(line.find("registered"), std::string::npos) << t.name << ": " << line;
    }
    EXPECT_EQ(a->h->num_layers, 3u);
    EXPECT_EQ(hs[0]->num_layers, 1u);
    ASSERT_NO_FATAL_FAILURE(expect_run("after the late links"));
    ASSERT_EQ(kesu_hal_process_legacy(hs[0], nullptr), HAL_SUCCESS);
}

// Random call orders over the linked chain: registrations through every
// handle, updates through every handle (new buffers holding the same bytes or
// new bytes, buffers of none, ops past the chain's end), links with no place,
// runs through every handle; a member's handle runs nothing, and every run
// through the head that returns 0 gives the ops applied to the buffers bound
// at that time.
TEST_F(LinkedChainSim, RandomCallOrdersKeepTheChainComputingItsOps) {
    for (uint32_t seed = 10; seed < 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_NO_FATAL_FAILURE(build(seed));
        auto lone_out = std::make_unique<LowBuf>(kBytes);
        Op lone(KESU_HAL_ADD_SUPER, r->p, v->p, lone_out->p);
        ASSERT_NO_FATAL_FAILURE(lone.configure(drv_, ctx));
        std::vector<std::unique_ptr<LowBuf>> old;  // buffers once bound stay alive
        bool registered = false;
        const std::array<kesu_hal_t, 3> handles{a->h, b->h, c->h};
        // A softmax of three row jobs that a registered chain must not take.
        LowBuf sm_in(150 * 16), sm_out(150 * 16);
        kesu_hal_tensor_t tin = tensor(NPU_HAL_DATATYPE_INT8, {150, 16}, sm_in.p);
        kesu_hal_tensor_t tout = tensor(NPU_HAL_DATATYPE_UINT8, {150, 16}, sm_out.p);
        kesu_hal_softmax_t sm{};
        sm.layer.in_tensor = &tin, sm.layer.out_tensor = &tout, sm.layer.cu_shift = 15;
        sm.inQ = 16, sm.outQ = 15, sm.in_scale = 4096, sm.out_scale = 1, sm.out_shift = 7;
        kesu_hal_op_req sm_req{};
        ASSERT_EQ(kesu_hal_get_req(&sm, KESU_HAL_SOFTMAX, &sm_req, drv_, nullptr), HAL_SUCCESS);
        LowBuf sm_mem(sm_req.static_mem_size);
        kesu_hal_t sm_h = nullptr;
        ASSERT_EQ(kesu_hal_op_init_legacy(&sm_h, &sm, KESU_HAL_SOFTMAX, sm_mem.p, &sm_req, nullptr, drv_), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(sm_h, &sm, KESU_HAL_SOFTMAX, &sm_req, nullptr, 0), HAL_SUCCESS);
        for (int call = 0; call < 14; call++) {
            const uint32_t what = rng() % 9;
            if (what >= 7) {
                testing::internal::CaptureStdout();
                HAL_RESULT res = HAL_SUCCESS;
                if (what == 7) {
                    // A late link: only before registration has it a place.
                    if (!registered) {
                        (void)testing::internal::GetCapturedStdout();
                        continue;
                    }
                    kesu_hal_link_info info{};
                    res = kesu_hal_link_legacy(a->h, sm_h, kesu_hal_link_flags{}, &info);
                } else {
                    // An outer buffer of the chain moved near the top of the
                    // 4 GB the cores address: its bytes end past it, or it
                    // starts 16 bytes below it.
                    void *top[1] = {reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - (rng() % 2 ? 16 : 96)))};
                    const uint16_t at = (uint16_t)(rng() % 3);
                    kesu_hal_update_in_out_buffers u = request(at, nullptr, nullptr, top);
                    if (at < 2) u = request(at, nullptr, top, nullptr);
                    res = kesu_hal_op_reinit(a->h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
                }
                const std::string line = testing::internal::GetCapturedStdout();
                ASSERT_NE(res, HAL_SUCCESS) << (what == 7 ? "a late link was taken" : "a buffer past 4 GB was bound");
                EXPECT_NE(line.find("ERR"), std::string::npos) << line;
                if (registered) {
                    ASSERT_NO_FATAL_FAILURE(expect_run(("after refused call " + std::to_string(call)).c_str()));
                }
                continue;
            }
            kesu_hal_t h = handles[rng() % 3];
            if (what == 0) {
                const HAL_RESULT res = kesu_hal_op_register(h);
                ASSERT_EQ(res, HAL_SUCCESS);
                registered |= h == a->h;
            } else if (what <= 3) {
                // A new buffer for one of the chain's outer buffers: A's input
                // or weight, B's or C's weight, C's result.
                static const struct {
                    uint16_t op;
                    int side;  // 0 input, 1 weight, 2 output
                } outer[] = {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {2, 2}};
                const auto &o = outer[rng() % 5];
                std::unique_ptr<LowBuf> *slot = o.op == 0 ? (o.side == 0 ? &x : &y) : o.op == 1 ? &z : o.side == 1 ? &v : &r;
                auto fresh = rng() % 2 ? copy_of(**slot) : values(rng);
                void *list[1] = {what == 3 ? nullptr : fresh->p};
                const uint16_t at = what == 2 ? 3 : o.op;  // past the chain's end
                kesu_hal_update_in_out_buffers u = request(at, o.side == 0 ? list : nullptr,
                                                           o.side == 1 ? list : nullptr, o.side == 2 ? list : nullptr);
                testing::internal::CaptureStdout();
                const HAL_RESULT res = kesu_hal_op_reinit(h, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
                const std::string line = testing::internal::GetCapturedStdout();
                const bool right = h == a->h && at == o.op && list[0] != nullptr;
                if (res == HAL_SUCCESS) {
                    ASSERT_TRUE(right) << "accepted an update through op " << at << " of handle "
                                       << (h == b->h ? "B" : "C") << " or to no buffer";
                    old.push_back(std::move(*slot));
                    *slot = std::move(fresh);
                } else {
                    EXPECT_NE(line.find("ERR"), std::string::npos) << "refused without a line: " << line;
                    // The refused call at an outer buffer of op `at` may have been
                    // legitimate for another op: nothing may have moved anyway.
                }
            } else if (what == 4) {
                kesu_hal_link_info info{};
                testing::internal::CaptureStdout();
                const HAL_RESULT res = kesu_hal_link_legacy(h == a->h ? b->h : h, rng() % 2 ? lone.h : a->h,
                                                            kesu_hal_link_flags{}, &info);
                const std::string line = testing::internal::GetCapturedStdout();
                EXPECT_EQ(res, HAL_LINKING_ERROR);
                EXPECT_NE(line.find("not linked"), std::string::npos) << line;
            } else if (h != a->h) {
                // A member's handle runs nothing: its chain's head runs it.
                testing::internal::CaptureStdout();
                const HAL_RESULT res = kesu_hal_process_legacy(h, nullptr);
                const std::string line = testing::internal::GetCapturedStdout();
                EXPECT_NE(res, HAL_SUCCESS) << "a member's handle ran";
                EXPECT_NE(line.find("ERR"), std::string::npos) << line;
            } else if (registered) {
                ASSERT_NO_FATAL_FAILURE(expect_run(("call " + std::to_string(call)).c_str()));
            }
        }
        ASSERT_EQ(kesu_hal_op_register(a->h), HAL_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(expect_run("at the end"));
    }
}

// ---- Random call sequences over softmax and layer-norm chains ----------------------------------

// An op over R rows of K signed 8-bit values: an addition or subtraction of a
// fixed weight, a softmax (unsigned 8-bit out) or a layer norm, configured as
// the softmax and layer-norm tests configure them.
enum class Row { Add, Sub, Softmax, LayerNorm };

struct RowLayer {
    Row kind;
    KESU_HAL_LAYER_TYPE type;
    kesu_hal_tensor_t in{}, wgt{}, out{};
    kesu_hal_super_op ew{};
    kesu_hal_softmax_t sm{};
    kesu_hal_layernorm_t ln{};
    std::unique_ptr<LowBuf> mem, scratch;
    kesu_hal_t h = nullptr;

    RowLayer(Row k, uint32_t R, uint32_t K, void *i, void *w, void *o) : kind(k) {
        in = tensor(NPU_HAL_DATATYPE_INT8, {R, K}, i);
        wgt = tensor(NPU_HAL_DATATYPE_INT8, {R, K}, w);
        out = tensor(k == Row::Softmax ? NPU_HAL_DATATYPE_UINT8 : NPU_HAL_DATATYPE_INT8, {R, K}, o);
        if (k == Row::Add || k == Row::Sub) {
            ew.layer.in_tensor = &in, ew.layer.weight_tensor = &wgt, ew.layer.out_tensor = &out;
            type = k == Row::Add ? KESU_HAL_ADD_SUPER : KESU_HAL_SUB_SUPER;
        } else if (k == Row::Softmax) {
            sm.layer.in_tensor = &in, sm.layer.out_tensor = &out, sm.layer.cu_shift = 15;
            sm.inQ = 16, sm.outQ = 15, sm.in_scale = 4096, sm.out_scale = 1, sm.out_shift = 7;
            type = KESU_HAL_SOFTMAX;
        } else {
            ln.layer.in_tensor = &in, ln.layer.out_tensor = &out, ln.layer.cu_shift = 7;
            ln.requant_shift = 3, ln.inv_m = (uint16_t)((1u << 18) / K), ln.in_quant_scale = 1, ln.requant_scale = 1;
            type = KESU_HAL_LAYERNORM;
        }
    }
    void *desc() { return kind == Row::Softmax ? (void *)&sm : kind == Row::LayerNorm ? (void *)&ln : (void *)&ew; }
    void configure(kesu_ptr drv, kesu_hal_ctx_t ctx) {
        kesu_hal_op_req req{};
        ASSERT_EQ(kesu_hal_get_req(desc(), type, &req, drv, nullptr), HAL_SUCCESS);
        mem = std::make_unique<LowBuf>(req.static_mem_size);
        scratch = std::make_unique<LowBuf>(req.process_scratch_size);
        ASSERT_EQ(kesu_hal_op_init_legacy(&h, desc(), type, mem->p, &req, nullptr, drv), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_init_complete(h, desc(), type, &req, scratch->p, 0), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_set_hal_ctx(h, ctx), HAL_SUCCESS);
    }
};

struct RowForm {
    const char *name;
    uint32_t R, K;
    std::vector<Row> ops;
};

// The ops of a form over an input and fixed weights, each reading the output
// of the one before.
struct RowChain {
    std::vector<std::unique_ptr<LowBuf>> outs;
    std::vector<std::unique_ptr<RowLayer>> ls;
    void build(const RowForm &f, uint8_t *in, const std::vector<std::unique_ptr<LowBuf>> &wgts, kesu_ptr drv,
               kesu_hal_ctx_t ctx) {
        const size_t n = (size_t)f.R * f.K;
        void *data = in;
        for (size_t i = 0; i < f.ops.size(); i++) {
            outs.push_back(std::make_unique<LowBuf>(n, 0x5A));
            ls.push_back(std::make_unique<RowLayer>(f.ops[i], f.R, f.K, data, wgts[i]->p, outs.back()->p));
            data = outs.back()->p;
            ASSERT_NO_FATAL_FAILURE(ls.back()->configure(drv, ctx));
        }
    }
};

// Softmax and layer-norm ops of several row jobs (150 rows: jobs of 64 rows
// repeated and a residue; rows of 1024: jobs of 24 rows) as heads, members
// and tails of chains where the HAL links them, else run one chain after the
// other, under random calls. A run that returns 0 gives the bytes of the
// same ops built afresh over a copy of the bound input and run one at a time,
// unlinked.
TEST_F(LinkedChainSim, RandomCallSequencesOverSoftmaxAndLayerNormChains) {
    const RowForm forms[] = {
        {"add>softmax", 150, 16, {Row::Add, Row::Softmax}},
        {"sub>add>softmax", 150, 16, {Row::Sub, Row::Add, Row::Softmax}},
        {"softmax>softmax", 150, 16, {Row::Softmax, Row::Softmax}},
        {"softmax>add long rows", 30, 1024, {Row::Softmax, Row::Add}},
        {"add>layernorm", 150, 32, {Row::Add, Row::LayerNorm}},
        {"layernorm>sub>softmax", 150, 32, {Row::LayerNorm, Row::Sub, Row::Softmax}},
        {"layernorm long rows", 30, 1024, {Row::LayerNorm}},
    };
    std::mt19937 g(0x5A1u);
    int refused_links = 0;
    random_calls::Tally tally;
    for (const RowForm &f : forms) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
            const size_t n = (size_t)f.R * f.K;
            std::vector<std::unique_ptr<LowBuf>> wgts;
            for (size_t i = 0; i < f.ops.size(); i++) {
                wgts.push_back(std::make_unique<LowBuf>(n));
                for (size_t j = 0; j < n; j++) wgts.back()->p[j] = (uint8_t)(int8_t)((int)(g() % 61) - 30);
            }
            LowBuf in(n);
            for (size_t j = 0; j < n; j++) in.p[j] = (uint8_t)(int8_t)((int)(g() % 97) - 48);
            RowChain c;
            ASSERT_NO_FATAL_FAILURE(c.build(f, in.p, wgts, drv_, ctx));
            random_calls::Subject s;
            random_calls::Chain chain;
            chain.head = c.ls[0]->h;
            for (size_t i = 0; i < c.ls.size(); i++) {
                if (i > 0) chain.members.push_back(c.ls[i]->h);
                chain.ops.push_back({c.ls[i]->type, n});
            }
            s.chains.push_back(chain);
            refused_links += random_calls::link_or_split(s.chains);
            s.in = in.p, s.in_bytes = n;
            s.out = c.outs.back()->p, s.out_bytes = n;
            s.want = [&](const uint8_t *bound) {
                LowBuf copy(n);
                std::memcpy(copy.p, bound, n);
                RowChain fresh;
                fresh.build(f, copy.p, wgts, drv_, ctx);
                for (auto &l : fresh.ls) {
                    EXPECT_EQ(kesu_hal_op_register(l->h), HAL_SUCCESS);
                    EXPECT_EQ(kesu_hal_process_legacy(l->h, nullptr), HAL_SUCCESS);
                }
                return std::vector<uint8_t>(fresh.outs.back()->p, fresh.outs.back()->p + n);
            };
            // A softmax a registered chain must not take.
            LowBuf late_in(150 * 16), late_out(150 * 16);
            RowLayer late(Row::Softmax, 150, 16, late_in.p, nullptr, late_out.p);
            ASSERT_NO_FATAL_FAILURE(late.configure(drv_, ctx));
            s.late = late.h;
            ASSERT_NO_FATAL_FAILURE(random_calls::run_sequence(s, g, 24, tally));
        }
    }
    random_calls::expect_every_kind(tally, refused_links);
}

}  // namespace
}  // namespace hal_legacy::v6_sim
