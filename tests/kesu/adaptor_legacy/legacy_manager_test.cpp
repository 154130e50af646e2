// The adaptor's legacy path over the recording fake of the online-configured
// HAL: memory requirements, the HAL context, layer init and its failures,
// linking, jobs, re-binding, reset, cache flags, votes and HAL events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "brell_ctx.h"
#include "kesu_fake_driver.h"
#include "legacy_hal_fake.h"
#include "oru_adaptor.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_event.h"
#include "oru_op_matmul.h"

namespace {

using legacy_fake::Step;

// One layer with its tensors, laid out as the runtime binds them.
struct TestLayer {
    Matmul obj{};  // large enough for every header-only layer; MATMUL uses its gemm_info
    // Sized once in the constructor and left at that size: `tensors` points into `desc`, `in` and
    // `out` point into `tensors`, and the layer points at `in` and `out`. Growing one of these
    // vectors, or copying a TestLayer, would leave pointers to the old storage, so the helpers
    // take layers by pointer or reference.
    std::vector<oru_tensor_offline> desc;
    std::vector<oru_tensor_online> tensors;
    std::vector<oru_tensor_online *> in, out;
    std::vector<uint8_t> data;

    // `n_in` inputs (flags per input), one output.
    TestLayer(uint32_t type, uint16_t index, std::vector<uint32_t> in_flags)
        : desc(in_flags.size() + 1), tensors(in_flags.size() + 1), data(64 * (in_flags.size() + 1))
    {
        oru_op_layer &l = obj.layer;
        l.type = type;
        l.layer_index = index;
        l.flags = ORU_LAYER_FLAG_OFFLOAD;
        // The slot after the last input is the output, and it gets the activation flag. With flags
        // {A, C}, tensors 0 and 1 are the inputs and tensor 2 is the output.
        for (size_t i = 0; i < tensors.size(); ++i) {
            desc[i].flags = i < in_flags.size() ? in_flags[i] : ORU_TENSOR_FLAG_ACTIVATION;
            tensors[i].offline_tensor = &desc[i];
            // Each tensor owns 64 bytes and starts 16 bytes into them, so an address moved back by
            // a front skip of up to 15 bytes still lies in the tensor's own slot. Tensor 2 starts
            // at 144, and with a skip of 3 its node address is 141.
            tensors[i].data = data.data() + 64 * i + 16;
        }
        for (size_t i = 0; i < in_flags.size(); ++i) {
            in.push_back(&tensors[i]);
        }
        out.push_back(&tensors.back());
        l.input_count = static_cast<int16_t>(in.size());
        l.output_count = 1;
        // The layer sees the vector's own storage, so a test can rewire an input by assigning to
        // `in[0]` after construction, as the link test does.
        l.input_tensors = in.data();
        l.output_tensors = out.data();
    }
    oru_op_layer *layer() { return &obj.layer; }
    void *addr(size_t i) const { return tensors[i].data; }
};

// Fixture that brings a handle up in the order the tests rely on: handle, event configuration,
// buffer memory types, static memory. A test then calls prepare() with its layers, which sizes
// them and builds the HAL context, and init() for each layer before it links, registers or runs
// it.
class LegacyManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both fakes keep state outside the fixture, so they are cleared before the first adaptor
        // call; the call counts in the tests start from here.
        legacy_fake::reset();
        kesu_fake_driver::reset();
        adaptor_ctx_init_cfg_t cfg{0, nullptr};
        ASSERT_EQ(oru_adaptor_handle_init(&handle, &cfg), ORU_SUCCESS);
        memset(&events, 0, sizeof(events));
        // The handle is given the address of `events`, not just its contents at this moment: the
        // event tests fill in the callback and flags later and expect them to take effect.
        adaptor_ctx_set_cfg_t set{ADAPTOR_SET_HANDLE_OPTION_EVENT_CFG, &events};
        ASSERT_EQ(oru_adaptor_set_handle(&handle, &set), ORU_SUCCESS);
        adaptor_buffer_mem_types_t types{ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR};
        set = {ADAPTOR_SET_HANDLE_OPTION_BUFFER_MEM_TYPE, &types};
        ASSERT_EQ(oru_adaptor_set_handle(&handle, &set), ORU_SUCCESS);
        // Sized before its address is handed over and not resized afterwards, since the handle
        // goes on working in this storage.
        static_mem.resize(16384);
        ASSERT_EQ(oru_adaptor_set_memory(&handle, static_mem.data(), static_cast<uint32_t>(static_mem.size())),
                  ORU_SUCCESS);
    }
    void TearDown() override
    {
        // The HAL client goes first, while the handle that holds its context is still set up.
        oru_adaptor_deinit_hal_client(&handle);
        oru_adaptor_handle_deinit(&handle);
        EXPECT_EQ(legacy_fake::live_translations(), 0u);
    }
    // Sizes the layers (as the memory plan does) and builds the HAL context.
    void prepare(std::vector<TestLayer *> layers)
    {
        // Every layer is sized before the context is built, because the requirements feed into the
        // context: one asynchronous layer is enough to change its flags and the size it needs.
        for (TestLayer *t : layers) {
            hal_mem_req req{};
            ASSERT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, t->layer(), &req), ORU_SUCCESS);
        }
        ASSERT_EQ(oru_adaptor_init_hal_client(&handle), ORU_SUCCESS);
    }
    // An ASSERT in a helper returns from the helper only, so the calling test carries on to its
    // own checks after a failure here.
    void init(TestLayer &t) { ASSERT_EQ(oru_adaptor_init_layer(&handle, t.layer(), scratch), ORU_SUCCESS); }

    adaptor_ctx_t handle{};
    oru_event_config_t events{};
    std::vector<uint8_t> static_mem;
    // The 64-byte alignment makes the rounded address predictable: base + 3 rounds up to base +
    // 32, the value the tests compare with.
    alignas(64) uint8_t scratch_buf[512]{};
    void *scratch = scratch_buf + 3;  // rounded up to 32 for the HAL
};

TEST_F(LegacyManager, MemoryRequirementAddsScratchRoundingAndStaticAllowance)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION, ORU_TENSOR_FLAG_CONSTANT});
    TestLayer b(ORU_LAYER_TYPE_SUPERGEMM_v5, 1, {ORU_TENSOR_FLAG_ACTIVATION, ORU_TENSOR_FLAG_CONSTANT});
    // Layer 0 asks for 100 bytes of scratch and 1000 of static memory. The scratch grows by 32,
    // room to round the caller's pointer up, to 132; the static size grows by 100 to 1100.
    legacy_fake::set_req(0, 100, 1000);
    // No scratch and asynchronous: a request of zero must stay zero instead of turning into 32
    // bytes of rounding room.
    legacy_fake::set_req(1, 0, 1000, 0, true);
    hal_mem_req req{};
    ASSERT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, a.layer(), &req), ORU_SUCCESS);
    EXPECT_EQ(req.scratch_size, 132u);
    EXPECT_EQ(req.static_size, 1100u);
    ASSERT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, b.layer(), &req), ORU_SUCCESS);
    EXPECT_EQ(req.scratch_size, 0u);
    EXPECT_EQ(req.static_size, 1100u);
    // Soft affinity asks the largest size; the asynchronous layer sized the
    // context with its asynchronous block.
    EXPECT_EQ(legacy_fake::calls_of(Step::kGetReq)[0].a, 1u);
    // Set by sizing layer 1, the asynchronous one; the same value is passed below to ask the HAL
    // for the smallest acceptable context size.
    EXPECT_EQ(handle.ctx_custom.ctx_legacy.hal_ctx.flags, 1u);
    uint32_t ctx_size = 0;
    ASSERT_EQ(oru_adaptor_get_hal_ctx_size_legacy(&handle, &ctx_size), ORU_SUCCESS);
    EXPECT_GE(ctx_size, hal_legacy::kesu_hal_get_ctx_mem_size(1));
}

TEST_F(LegacyManager, MemoryRequirementRefusals)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    // No HAL call is made to fail here; the last argument alone gets the requirement refused.
    legacy_fake::set_req(0, 100, 1000, 16);
    hal_mem_req req{};
    EXPECT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, a.layer(), &req), ORU_FAIL);
    legacy_fake::fail_nth(Step::kTranslate, 0);
    EXPECT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, a.layer(), &req), ORU_FAIL);
    legacy_fake::fail_nth(Step::kGetReq, 0);
    // Puts back a requirement the adaptor accepts, so the refusal that follows can only come from
    // the failing HAL call.
    legacy_fake::set_req(0, 100, 1000);
    EXPECT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, a.layer(), &req), ORU_FAIL);
    EXPECT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, nullptr, &req), ORU_FAIL);
    // The requirement is asked for after the translation, so this also covers the path where a
    // block already exists when the failure comes.
    EXPECT_EQ(legacy_fake::live_translations(), 0u);
}

TEST_F(LegacyManager, LayerInitGoldenSequence)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 4, {ORU_TENSOR_FLAG_ACTIVATION, ORU_TENSOR_FLAG_CONSTANT});
    prepare({&a});
    // Drops the calls prepare() logged for sizing, which also translate and ask for requirements;
    // only those of the layer's init are left to compare.
    legacy_fake::reset();
    init(a);
    std::vector<Step> steps;
    for (const auto &c : legacy_fake::calls()) {
        steps.push_back(c.step);
    }
    EXPECT_EQ(steps, (std::vector<Step>{Step::kTranslate, Step::kGetReq, Step::kOpInit, Step::kInitComplete,
                                        Step::kSetHalCtx}));
    const auto complete = legacy_fake::calls_of(Step::kInitComplete)[0];
    // The caller's scratch pointer is base + 3, and the HAL must receive it rounded up to base +
    // 32.
    EXPECT_EQ(complete.a, reinterpret_cast<uintptr_t>(scratch_buf) + 32);
    EXPECT_EQ(legacy_fake::calls_of(Step::kGetReq)[0].a, 2u);  // no parameters at init
    // This flag and the op's initialised state are set by a successful init; the failure cases
    // below check that the state stays unset.
    EXPECT_NE(a.layer()->flags & ORU_LAYER_FLAG_ADAPTOR_EXEC, 0u);
    EXPECT_TRUE(oru_adaptor_legacy_op_initialised(oru_adaptor_legacy_op_ctx(a.layer())));
    EXPECT_EQ(legacy_fake::live_translations(), 0u);
}

// One way for a layer's init to fail. A row uses either a failing HAL call or an unsuitable memory
// argument, so the expected result has a single cause.
struct InitFailure {
    const char *name;
    Step step;           // the call that fails (kCount: none)
    uint32_t static_mem; // adaptor static memory
    bool null_scratch;
    ORU_RESULT expected;
};

TEST_F(LegacyManager, LayerInitFailuresLeaveTheOpUninitialised)
{
    const InitFailure cases[] = {
        {"translation", Step::kTranslate, 16384, false, ORU_FAIL},
        {"requirement", Step::kGetReq, 16384, false, ORU_FAIL},
        {"op init", Step::kOpInit, 16384, false, ORU_FAIL},
        {"completion", Step::kInitComplete, 16384, false, ORU_FAIL},
        {"HAL context", Step::kSetHalCtx, 16384, false, ORU_FAIL},
        {"no room for the op context", Step::kCount, 8, false, ORU_RESOURCE_FAILURE},
        {"no room for the static memory", Step::kCount, 200, false, ORU_RESOURCE_FAILURE},
        {"process scratch without a buffer", Step::kCount, 16384, true, ORU_FAIL},
    };
    for (const InitFailure &c : cases) {
        SCOPED_TRACE(c.name);
        legacy_fake::reset();
        TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 2, {ORU_TENSOR_FLAG_ACTIVATION});
        // The context is built in a block of its own before the memory is switched to the size
        // under test. A size of 8 or 200 therefore limits the layer's init and not the context: 8
        // cannot hold the op context, while 200 holds it but not the op's static memory.
        ASSERT_EQ(oru_adaptor_set_memory(&handle, static_mem.data(), 1024), ORU_SUCCESS);
        prepare({&a});
        ASSERT_EQ(oru_adaptor_set_memory(&handle, static_mem.data() + 1024, c.static_mem), ORU_SUCCESS);
        if (c.step != Step::kCount) {
            // Armed only after prepare(), whose sizing also translates and asks for requirements
            // and would otherwise use up the failure before the init under test.
            legacy_fake::fail_nth(c.step, 0);
        }
        EXPECT_EQ(oru_adaptor_init_layer(&handle, a.layer(), c.null_scratch ? nullptr : scratch), c.expected);
        EXPECT_FALSE(oru_adaptor_legacy_op_initialised(oru_adaptor_legacy_op_ctx(a.layer())));
        EXPECT_EQ(legacy_fake::live_translations(), 0u);
    }
}

TEST_F(LegacyManager, HalContextFailuresFailTheSetUp)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    hal_mem_req req{};
    ASSERT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, a.layer(), &req), ORU_SUCCESS);
    // A context whose init failed is not released, so it adds nothing to the release count. The
    // later counts are 1, for the context whose registration failed, and 2 once the working one is
    // released.
    legacy_fake::fail_nth(Step::kCtxInit, 0);
    EXPECT_EQ(oru_adaptor_init_hal_client(&handle), ORU_FAIL);
    legacy_fake::fail_nth(Step::kRegisterCb, 0);
    EXPECT_EQ(oru_adaptor_init_hal_client(&handle), ORU_FAIL);
    ASSERT_EQ(oru_adaptor_init_hal_client(&handle), ORU_SUCCESS);
    // The context whose registration failed was released when it was built again.
    EXPECT_EQ(legacy_fake::count(Step::kCtxDeinit), 1u);
    EXPECT_EQ(oru_adaptor_deinit_hal_client(&handle), ORU_SUCCESS);
    EXPECT_EQ(legacy_fake::count(Step::kCtxDeinit), 2u);
}

// Who besides the next layer's first input reads the first layer's output.
enum class OtherReader { kNone, kLayer, kModelOutput };

// `save_outputs` is the value the HAL's link call must receive; the other fields are the
// conditions that lead to it, one at a time.
struct LinkCase {
    uint8_t adaptor_flags;
    uint32_t prev_flags;
    OtherReader reader;
    uint64_t save_outputs;
};

// The first op's outputs are saved when forced, when the layer asks for it,
// and whenever anything but the next layer's first input reads them (a third
// layer, a model output port): linked without the write, those readers would
// find bytes no op stored.
TEST_F(LegacyManager, LinkAsksToSaveOutputsWhenForcedOrKept)
{
    // The fourth row is the control: with no force, no keep flag and no other reader, the link
    // must ask for 0. Without it, an adaptor that always saved would pass the remaining rows.
    const LinkCase cases[] = {
        {ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK, 0, OtherReader::kNone, 1},
        {0, ORU_LAYER_FLAG_KEEP_OUTPUT_A, OtherReader::kNone, 1},
        {0, ORU_LAYER_FLAG_KEEP_OUTPUT_B, OtherReader::kNone, 1},
        {0, 0, OtherReader::kNone, 0},
        {0, 0, OtherReader::kLayer, 1},
        {0, 0, OtherReader::kModelOutput, 1},
    };
    for (const LinkCase &c : cases) {
        legacy_fake::reset();
        TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
        TestLayer b(ORU_LAYER_TYPE_SUPERGEMM_v5, 1, {ORU_TENSOR_FLAG_ACTIVATION});
        TestLayer third(ORU_LAYER_TYPE_NO_OP, 2, {ORU_TENSOR_FLAG_ACTIVATION});
        third.layer()->flags = 0;  // a host layer
        // Makes the second layer read the first one's output. The layer's input list is this
        // vector's storage, so the assignment is enough.
        b.in[0] = a.out[0];
        if (c.reader == OtherReader::kLayer) {
            third.in[0] = a.out[0];
        }
        if (c.reader == OtherReader::kModelOutput) {
            // Added to the descriptor's flags instead of replacing them, so the tensor remains an
            // activation.
            a.desc.back().flags |= ORU_TENSOR_FLAG_MODEL_IO_B;
        }
        // The runtime's layer list, which says who reads what.
        std::vector<uint8_t> list_mem(sizeof(oru_op_layerList) + 3 * sizeof(oru_op_layer *));
        // The list ends in an array of layer pointers, so it is built in raw bytes: the header
        // plus room for three entries.
        auto *list = reinterpret_cast<oru_op_layerList *>(list_mem.data());
        list->count = 3;
        list->layers[0] = a.layer();
        list->layers[1] = b.layer();
        list->layers[2] = third.layer();
        auto ctx = std::make_unique<brell_ctx_t>();
        ctx->layers = list;
        for (TestLayer *t : {&a, &b, &third}) {
            // Linking is given only two layers and the handle; the layer list with the third
            // reader is reached through this context.
            t->layer()->oru_context = ctx.get();
        }
        // Hands over the full block again for each case, so that one case does not depend on the
        // memory earlier ones took.
        ASSERT_EQ(oru_adaptor_set_memory(&handle, static_mem.data(), 16384), ORU_SUCCESS);
        // The third layer is left out because it runs on the host: it matters only as a reader in
        // the list.
        prepare({&a, &b});
        init(a);
        init(b);
        // The force flag is cleared before the case's own value is put in, so a value left by the
        // handle's set-up or by the previous case cannot decide the result. The other flags are
        // kept.
        handle.ctx_common.flags = static_cast<uint8_t>((handle.ctx_common.flags & ~ADAPTOR_FLAG_FORCE_OUTPUT_WRITE_BACK) |
                                                       c.adaptor_flags);
        a.layer()->flags |= c.prev_flags;
        ASSERT_EQ(oru_adaptor_link_layers(&handle, a.layer(), b.layer()), ORU_SUCCESS);
        ASSERT_EQ(legacy_fake::count(Step::kLink), 1u);
        EXPECT_EQ(legacy_fake::calls_of(Step::kLink)[0].a, c.save_outputs) << static_cast<int>(c.reader);
    }
}

TEST_F(LegacyManager, ChainOfThreeSharesOneHeadAndGroup)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    TestLayer b(ORU_LAYER_TYPE_SUPERGEMM_v5, 1, {ORU_TENSOR_FLAG_ACTIVATION});
    TestLayer c(ORU_LAYER_TYPE_SUPERGEMM_v5, 2, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a, &b, &c});
    init(a);
    init(b);
    init(c);
    // The order matters: linking b to c must find that b already belongs to a's chain and attach c
    // to a's op, not to b's.
    ASSERT_EQ(oru_adaptor_link_layers(&handle, a.layer(), b.layer()), ORU_SUCCESS);
    ASSERT_EQ(oru_adaptor_link_layers(&handle, b.layer(), c.layer()), ORU_SUCCESS);
    const auto links = legacy_fake::calls_of(Step::kLink);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].op, 0);  // the head's op
    EXPECT_EQ(links[1].op2, 2);
    EXPECT_EQ(a.layer()->flags & (ORU_LAYER_FLAG_GROUP_HEAD | ORU_LAYER_FLAG_GROUP_LAST), ORU_LAYER_FLAG_GROUP_HEAD);
    // b became the last member when it was linked to a and must lose that mark when c is linked
    // behind it; only c carries it at the end.
    EXPECT_EQ(b.layer()->flags & (ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE), ORU_LAYER_FLAG_SKIPPABLE);
    EXPECT_EQ(c.layer()->flags & (ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE),
              ORU_LAYER_FLAG_GROUP_LAST | ORU_LAYER_FLAG_SKIPPABLE);
    // Only the head registers; reset and cache work go to the head with the member's index.
    for (TestLayer *t : {&a, &b, &c}) {
        EXPECT_EQ(oru_adaptor_set_jobs(&handle, t->layer()), ORU_SUCCESS);
    }
    ASSERT_EQ(legacy_fake::count(Step::kRegister), 2u);  // a (head) and b (no longer last)
    EXPECT_EQ(oru_adaptor_reset_legacy(c.layer()), ORU_SUCCESS);
    const auto reset = legacy_fake::calls_of(Step::kReset)[0];
    EXPECT_EQ(reset.op, 0);
    EXPECT_EQ(reset.b, 2u);
    oru_mla_offload_info_t info{};
    ASSERT_EQ(oru_adaptor_get_offload_info(&handle, c.layer(), &info), ORU_SUCCESS);
    // c is joined to the chain but does not lead it, hence linked and loopback but not the first
    // merged op.
    EXPECT_EQ(info.is_linked, 1u);
    EXPECT_EQ(info.is_loopback, 1u);
    EXPECT_EQ(info.is_first_merged_op, 0u);
    // A refused link leaves both alone.
    TestLayer d(ORU_LAYER_TYPE_SUPERGEMM_v5, 3, {ORU_TENSOR_FLAG_ACTIVATION});
    // A refusal by the HAL is not an error: the call reports success and d stays a layer of its
    // own, without the skippable mark.
    legacy_fake::set_link_refused(true);
    hal_mem_req req{};
    // The context already exists, so d is only sized and initialised, not passed through
    // prepare().
    ASSERT_EQ(oru_adaptor_layer_get_mem_req_legacy(&handle, d.layer(), &req), ORU_SUCCESS);
    init(d);
    EXPECT_EQ(oru_adaptor_link_layers(&handle, c.layer(), d.layer()), ORU_SUCCESS);
    EXPECT_EQ(d.layer()->flags & ORU_LAYER_FLAG_SKIPPABLE, 0u);
    // An uninitialised op is not linked.
    TestLayer e(ORU_LAYER_TYPE_SUPERGEMM_v5, 4, {ORU_TENSOR_FLAG_ACTIVATION});
    // The HAL still refuses links here, which on its own gives success as above; the failure shows
    // that the missing init is detected separately.
    EXPECT_EQ(oru_adaptor_link_layers(&handle, d.layer(), e.layer()), ORU_FAIL);
}

// A layer marked as the last member of a linked group that the linking never
// linked is refused at registration: it would run on its own unregistered.
TEST_F(LegacyManager, UnlinkedLayerMarkedAsLastMemberIsRefusedAtRegistration)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    TestLayer b(ORU_LAYER_TYPE_SUPERGEMM_v5, 1, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a, &b});
    init(a);
    init(b);
    // Sets by hand the mark that linking would set, without a link behind it.
    b.layer()->flags |= ORU_LAYER_FLAG_GROUP_LAST;
    EXPECT_EQ(oru_adaptor_set_jobs(&handle, a.layer()), ORU_SUCCESS);
    // Capturing starts after a's registration, so the log searched below belongs to the refused
    // call alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(oru_adaptor_set_jobs(&handle, b.layer()), ORU_FAIL);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Layer 1 is marked as the last member of a linked group but is not linked"), std::string::npos)
        << log;
    EXPECT_EQ(legacy_fake::count(Step::kRegister), 1u);
}

// After a new scratch buffer every layer type's buffers are sent at the
// addresses its nodes take them from, as the translation and the re-binding
// before each run send them: an activation less its front skip, a constant
// as it lies; then the layer's scratch. Without skips and with a skip of its
// own on each tensor, so a swapped operand shows.
class LegacyScratchRebinding : public LegacyManager, public testing::WithParamInterface<bool>
{
};

TEST_P(LegacyScratchRebinding, SendsEachLayerTypesBuffersAtTheirNodeAddresses)
{
    const bool skipped = GetParam();
    const uint32_t A = ORU_TENSOR_FLAG_ACTIVATION;
    const uint32_t C = ORU_TENSOR_FLAG_CONSTANT;
    TestLayer lstm(ORU_LAYER_TYPE_LSTM, 0, {A, A, A, C, C, A, A, C, A, A, A, A});
    TestLayer gru(ORU_LAYER_TYPE_GRU, 1, {A, A, C, A, C, A, A, A, A});
    TestLayer mm(ORU_LAYER_TYPE_MATMUL, 2, {A, A});
    // The operands' roles come from these two pointers, not from the input order; they must name
    // tensors of this layer.
    mm.obj.gemm_info.activation = mm.in[1];  // arrives as (weight, activation)
    mm.obj.gemm_info.weight = mm.in[0];
    TestLayer sg(ORU_LAYER_TYPE_SUPERGEMM_v5, 3, {C, A});
    TestLayer add(ORU_LAYER_TYPE_SUPERADD_v5, 4, {A, A});
    TestLayer sub(ORU_LAYER_TYPE_SUPERSUB_v5, 5, {A, C});
    TestLayer *all[] = {&lstm, &gru, &mm, &sg, &add, &sub};
    // Tensor i of a layer: none, or a front skip of 1 + i % 15 bytes.
    const auto skip = [skipped](size_t i) { return skipped ? static_cast<uint32_t>(1 + i % 15) : 0u; };
    for (TestLayer *t : all) {
        // The skip is stored from bit 4 upwards: tensor 2 has a skip of 3 and a `dim_info` of 48.
        // Constants get one too, so code that wrongly moved a constant's address back would be
        // caught.
        for (size_t i = 0; i < t->desc.size(); ++i) t->desc[i].dim_info = skip(i) << 4;
    }
    prepare({&lstm, &gru, &mm, &sg, &add, &sub});
    for (TestLayer *t : all) init(*t);
    // The address expected for tensor i: its data pointer, moved back by the skip only if it is an
    // activation.
    const auto node = [&](const TestLayer &t, size_t i) -> void * {
        uint8_t *p = static_cast<uint8_t *>(t.addr(i));
        return (t.desc[i].flags & A) != 0 ? p - skip(i) : p;
    };
    legacy_fake::reset();
    for (TestLayer *t : all) {
        ASSERT_EQ(oru_adaptor_reinit_layer_legacy(&handle, t->layer(), scratch), ORU_SUCCESS);
    }
    // A copy, so it outlives the log resets further down and serves as the reference for the
    // re-binding before a run.
    const auto io = legacy_fake::calls_of(Step::kReinitIo);
    ASSERT_EQ(io.size(), 6u);
    // The LSTM's order differs from its tensor order: tensor 8 comes before 5 and 6. Tensors 9 to
    // 11 are inputs of the layer but are sent on the output side, after the real output 12, with a
    // null in the fifth place. The constants 3, 4 and 7 are not sent.
    EXPECT_EQ(io[0].in, (std::vector<void *>{node(lstm, 0), node(lstm, 1), node(lstm, 2), node(lstm, 8),
                                              node(lstm, 5), node(lstm, 6)}));
    EXPECT_EQ(io[0].out,
              (std::vector<void *>{node(lstm, 12), node(lstm, 9), node(lstm, 10), node(lstm, 11), nullptr}));
    EXPECT_TRUE(io[0].wgt.empty());
    // As for the LSTM, tensors 6 to 8 are layer inputs sent behind the output, here tensor 9, and
    // the constants 2 and 4 are left out.
    EXPECT_EQ(io[1].in, (std::vector<void *>{node(gru, 0), node(gru, 1), node(gru, 3), node(gru, 5)}));
    EXPECT_EQ(io[1].out, (std::vector<void *>{node(gru, 9), node(gru, 6), node(gru, 7), node(gru, 8)}));
    // The activation is the second input, so it is sent as the input, and the first goes out as
    // the weight. That weight is an activation tensor too, so it has to be sent again.
    EXPECT_EQ(io[2].in, (std::vector<void *>{node(mm, 1)}));
    EXPECT_EQ(io[2].wgt, (std::vector<void *>{node(mm, 0)}));
    EXPECT_EQ(io[2].out, (std::vector<void *>{node(mm, 2)}));
    EXPECT_EQ(io[3].in, (std::vector<void *>{node(sg, 1)}));
    EXPECT_TRUE(io[3].wgt.empty());  // the constant weight is not re-sent
    EXPECT_EQ(io[3].out, (std::vector<void *>{node(sg, 2)}));
    EXPECT_EQ(io[4].in, (std::vector<void *>{node(add, 0)}));
    EXPECT_EQ(io[4].wgt, (std::vector<void *>{node(add, 1)}));
    EXPECT_EQ(io[4].out, (std::vector<void *>{node(add, 2)}));
    // SUPERSUB with a constant second operand sends no weight, whereas SUPERADD above, with two
    // activations, sends its second operand as one.
    EXPECT_EQ(io[5].in, (std::vector<void *>{node(sub, 0)}));
    EXPECT_TRUE(io[5].wgt.empty());
    EXPECT_EQ(io[5].out, (std::vector<void *>{node(sub, 2)}));
    const auto sc = legacy_fake::calls_of(Step::kReinitScratch);
    ASSERT_EQ(sc.size(), 6u);
    EXPECT_EQ(sc[0].a, reinterpret_cast<uintptr_t>(scratch_buf) + 32);
    EXPECT_EQ(sc[0].b, 100u);
    // The re-binding before a run sends the same addresses for the buffers it names.
    for (size_t k = 2; k < 6; ++k) {
        SCOPED_TRACE(k);
        legacy_fake::reset();
        ASSERT_EQ(oru_adaptor_update_io_buffer(&handle, all[k]->layer()), ORU_SUCCESS);
        const auto run = legacy_fake::calls_of(Step::kReinitIoBufs);
        ASSERT_EQ(run.size(), 1u);
        EXPECT_EQ(run[0].in, io[k].in);
        EXPECT_EQ(run[0].wgt, io[k].wgt);
        EXPECT_EQ(run[0].out, io[k].out);
    }
    // A required tensor missing: refused.
    lstm.layer()->input_count = 8;
    EXPECT_EQ(oru_adaptor_reinit_layer_legacy(&handle, lstm.layer(), scratch), ORU_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Skips, LegacyScratchRebinding, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "FrontSkips" : "NoSkips"; });

TEST_F(LegacyManager, RunRebindingSwapsMatmulOperandsAndDropsFrontSkip)
{
    TestLayer mm(ORU_LAYER_TYPE_MATMUL, 0, {ORU_TENSOR_FLAG_ACTIVATION, ORU_TENSOR_FLAG_ACTIVATION});
    mm.obj.gemm_info.activation = mm.in[1];
    mm.obj.gemm_info.weight = mm.in[0];
    mm.desc[1].dim_info = 4u << 4;  // front skip of 4 bytes on the activation
    prepare({&mm});
    init(mm);
    // The swap is decided by which tensor `gemm_info` names as the activation: passing (weight,
    // activation) needs one, the reverse order does not.
    EXPECT_TRUE(is_input_swap_required(mm.layer(), mm.in[0], mm.in[1]));
    EXPECT_FALSE(is_input_swap_required(mm.layer(), mm.in[1], mm.in[0]));
    ASSERT_EQ(oru_adaptor_update_io_buffer(&handle, mm.layer()), ORU_SUCCESS);
    const auto c = legacy_fake::calls_of(Step::kReinitIoBufs)[0];
    // The skip of 4 is taken off the activation only; the weight and the output have none and go
    // out at their data addresses.
    EXPECT_EQ(c.in, (std::vector<void *>{static_cast<uint8_t *>(mm.addr(1)) - 4}));
    EXPECT_EQ(c.wgt, (std::vector<void *>{mm.addr(0)}));
    EXPECT_EQ(c.out, (std::vector<void *>{mm.addr(2)}));
    // The count starts when the failure is armed, so 0 means the next call even though one has
    // already been logged.
    legacy_fake::fail_nth(Step::kReinitIoBufs, 0);
    EXPECT_EQ(oru_adaptor_update_io_buffer(&handle, mm.layer()), ORU_FAIL);
}

TEST_F(LegacyManager, VotesFromEstimatesAndBusUtilisation)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    TestLayer b(ORU_LAYER_TYPE_SUPERGEMM_v5, 1, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a, &b});
    init(a);
    init(b);
    // The steps build on each other: the byte total gives the bandwidth for the bus query, and the
    // utilisation from that query goes into the cycle estimates.
    ASSERT_EQ(oru_adaptor_evaluate_layer_bw_legacy(&handle, a.layer()), ORU_SUCCESS);
    ASSERT_EQ(oru_adaptor_evaluate_layer_bw_legacy(&handle, b.layer()), ORU_SUCCESS);
    cycles_bw_evaluation_ctx_t *e = oru_adaptor_legacy_eval_ctx(&handle);
    EXPECT_EQ(e->bw_bytes_accum, 3000u);  // DDR bytes 1000 + 2000
    // Given in percent and stored as a fraction: 25 becomes 0.25, which must then show up in the
    // cycle calculation.
    kesu_fake_driver::set_bus_utilization(25);
    ASSERT_EQ(oru_adaptor_offload_manager_get_current_bus_utilization_legacy(&handle), ORU_SUCCESS);
    // 1/10 x 1 fps x 3000 bytes = 300 -> (300 + 999) / 1000 = 1 kbps.
    EXPECT_EQ(kesu_fake_driver::calls_of(kesu_fake_driver::Service::kGetBusUtilization)[0].a, 1u);
    EXPECT_FLOAT_EQ(e->bus_util, 0.25f);
    ASSERT_EQ(oru_adaptor_evaluate_layer_cycles_legacy(&handle, a.layer()), ORU_SUCCESS);
    ASSERT_EQ(oru_adaptor_evaluate_layer_cycles_legacy(&handle, b.layer()), ORU_SUCCESS);
    EXPECT_FLOAT_EQ(legacy_fake::calls_of(Step::kCalcCycle)[0].bus[0], 0.25f);
    // Entries 0 and 1 add up separately over both layers. The commit turns them into kHz: 200000
    // becomes 200 and 600000 becomes 600.
    EXPECT_EQ(e->cycles_accum[0], 200000u);
    EXPECT_EQ(e->cycles_accum[1], 600000u);

    // Half a percent is rounded up: 12.5 is voted as 13. The bandwidth vote uses the full 3000
    // bytes, giving 3 kbps, not the tenth used for the query.
    e->bus_util = 0.125f;
    ASSERT_EQ(oru_adaptor_offload_manager_commit_cycles_bw_legacy(&handle), ORU_SUCCESS);
    offline_vote_data_t v = kesu_fake_driver::last_vote_data();
    EXPECT_EQ(v.bus_util_steps[0], 13u);
    EXPECT_EQ(v.bus_util_steps[1], 0xFFu);
    EXPECT_EQ(v.bw_kbps, 3u);
    EXPECT_EQ(v.cycles_khz[0][0], 200u);
    EXPECT_EQ(v.cycles_khz[0][1], 600u);

    // Hard affinity 2 votes only the matching estimate, entry 1, and clears entry 0; before this
    // change both were voted.
    oru_mla_affinity_t hard{2, ORU_MLA_AFFINITY_HARD};
    handle.ctx_common.mla_affinity = hard;
    // Clears the recorded vote, so the data read next comes from this commit.
    kesu_fake_driver::reset();
    ASSERT_EQ(oru_adaptor_offload_manager_commit_cycles_bw_legacy(&handle), ORU_SUCCESS);
    v = kesu_fake_driver::last_vote_data();
    EXPECT_EQ(v.cycles_khz[0][0], 0u);
    EXPECT_EQ(v.cycles_khz[0][1], 600u);

    handle.ctx_common.mla_affinity = {3, ORU_MLA_AFFINITY_HARD};
    EXPECT_EQ(oru_adaptor_offload_manager_commit_cycles_bw_legacy(&handle), ORU_FAIL);
    // Puts an acceptable affinity back, so the next refusal is due to the zero utilisation alone;
    // in that case no vote may reach the driver.
    handle.ctx_common.mla_affinity = {0, ORU_MLA_AFFINITY_SOFT};
    e->bus_util = 0.0f;
    kesu_fake_driver::reset();
    EXPECT_EQ(oru_adaptor_offload_manager_commit_cycles_bw_legacy(&handle), ORU_FAIL);
    EXPECT_EQ(kesu_fake_driver::count(kesu_fake_driver::Service::kSetVoteData), 0u);
}

// The callback is a plain function without access to the fixture, so it counts here; the test sets
// the count to zero first.
int32_t g_client_events = 0;
ORU_RESULT client_cb(uint32_t, const void *, void *)
{
    ++g_client_events;
    return ORU_SUCCESS;
}

TEST_F(LegacyManager, HalEventsFromTheEstimatorAreAcceptedAndDropped)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a});
    // Only its address is used: the handler gets a non-null user pointer, which the configuration
    // check names along with the callback.
    int user = 0;
    events.handler.callback = client_cb;
    events.handler.user_ptr = &user;
    events.flags = ORU_EVENT_FLAG_OFFLOAD_COPROC_INFO;
    g_client_events = 0;
    uint8_t payload[32] = {};
    // 0 means the adaptor accepted the event and 1 that it refused it. Events 4096 and 4097 are
    // accepted without calling the client, 4098 is passed on, and 4099 or a missing payload is
    // refused.
    EXPECT_EQ(legacy_fake::raise_event(4096, payload), 0);
    EXPECT_EQ(legacy_fake::raise_event(4097, payload), 0);
    EXPECT_EQ(g_client_events, 0);
    EXPECT_EQ(legacy_fake::raise_event(4098, payload), 0);
    EXPECT_EQ(g_client_events, 1);
    EXPECT_EQ(legacy_fake::raise_event(4099, payload), 1);
    EXPECT_EQ(legacy_fake::raise_event(4098, nullptr), 1);
}

// An instance that configured no events hears nothing of the estimator's
// reports and no complaint about its configuration; a coprocessor report
// still finds the configuration missing.
TEST_F(LegacyManager, EstimatorEventsWithoutAnEventConfigurationAreDroppedQuietly)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a});
    // Kept so that the handle can be put back as SetUp left it before TearDown runs.
    oru_event_config_t *saved = handle.ctx_common.event_cfg_ptr;
    handle.ctx_common.event_cfg_ptr = nullptr;
    uint8_t payload[32] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(legacy_fake::raise_event(4096, payload), 0);
    EXPECT_EQ(legacy_fake::raise_event(4097, payload), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Captured separately, so the exact comparison shows that the message comes from event 4098
    // and is printed once.
    testing::internal::CaptureStdout();
    EXPECT_EQ(legacy_fake::raise_event(4098, payload), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid event_cfg, user_ptr or callback\n");
    handle.ctx_common.event_cfg_ptr = saved;
}

TEST_F(LegacyManager, CacheFlagsAndExecutionGoThroughTheHead)
{
    TestLayer a(ORU_LAYER_TYPE_SUPERGEMM_v5, 0, {ORU_TENSOR_FLAG_ACTIVATION});
    prepare({&a});
    uint32_t size = 0;
    EXPECT_EQ(oru_adaptor_get_layer_cache_scratch_size_legacy(&handle, a.layer(), &size), ORU_FAIL);  // not initialised
    init(a);
    ASSERT_EQ(oru_adaptor_get_layer_cache_scratch_size_legacy(&handle, a.layer(), &size), ORU_SUCCESS);
    EXPECT_EQ(size, 256u);
    // A null buffer of the right size is refused; the same call with real memory succeeds below.
    EXPECT_EQ(oru_adaptor_layer_cache_size_calc_legacy(&handle, a.layer(), size, nullptr), ORU_FAIL);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(oru_adaptor_layer_cache_size_calc_legacy(&handle, a.layer(), size, buf.data()), ORU_SUCCESS);
    EXPECT_EQ(oru_adaptor_execute(&handle, a.layer()), ORU_SUCCESS);
    // Armed after one good run, so the same initialised op is seen to succeed and then to pass the
    // HAL's failure on to the caller.
    legacy_fake::fail_nth(Step::kProcess, 0);
    EXPECT_EQ(oru_adaptor_execute(&handle, a.layer()), ORU_FAIL);
}

}  // namespace
