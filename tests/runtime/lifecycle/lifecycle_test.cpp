// Instance lifecycle: init, buffers, apply, deinit; instances sharing a
// model buffer; the failure table with its clean-up; reset; the API entries.
#include <cstring>

#include "support/lifecycle_fixture.h"
#include "oru_event_interface.h"

namespace {

// Adds nothing to the base fixture. The tests compare the counters of the fakes with absolute
// numbers, so each one needs them at zero when it starts.
class InstanceTest : public LifecycleTest {};

TEST_F(InstanceTest, HostModelRunsTheWholeLifecycle)
{
    // Declared before the instance and therefore destroyed after it. The order matters because the
    // handle is a slot inside this model's buffer.
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_NE(inst.handle, nullptr);
    // Good only until apply, which moves the context into the persistent buffer and frees this
    // one. Afterwards the context has to be fetched through the handle again.
    brell_ctx_t *heap_ctx = inst.ctx();
    EXPECT_EQ(heap_ctx->status_flags, BRELL_STATUS_INITIALISED);
    // No init flags were passed, so the owner bit comes from the runtime block: this is the first
    // instance on a fresh buffer.
    EXPECT_EQ(heap_ctx->flags, BRELL_FLAG_MODEL_OWNER);
    EXPECT_EQ(heap_ctx->cur_layer_index, -1);
    EXPECT_STREQ(heap_ctx->model_name, "host_two_layers");
    EXPECT_EQ(m.runtime_block()->status_code, ORU_MODEL_CTX_STATUS_READY);
    EXPECT_EQ(m.runtime_block()->oruh_model_onwer, inst.handle);
    EXPECT_EQ(m.table()->size, 1u);
    // The handle is the address of the first table slot in the model buffer. It can stay the same
    // while the context behind it moves.
    EXPECT_EQ(reinterpret_cast<void *>(inst.handle), reinterpret_cast<void *>(&m.table()->instances[0]));
    EXPECT_EQ(heap_ctx->user_buffer[ORU_MEM_BUFFER_TYPE_MODEL].addr, m.info.addr);

    // Buffers can be given only between init and apply, since init works out their sizes and apply
    // refuses to run without them.
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    brell_ctx_t *ctx = inst.ctx();
    EXPECT_EQ(reinterpret_cast<uint8_t *>(ctx),
              get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_BRELL_CTX));
    EXPECT_EQ(ctx->status_flags, BRELL_STATUS_INITIALISED | BRELL_STATUS_APPLIED | BRELL_STATUS_IN_PERSISTENT);
    ASSERT_NE(ctx->layers, nullptr);
    EXPECT_EQ(ctx->layers->count, 2);
    EXPECT_EQ(g_fake_ops.init_calls, 2);
    // Layers must be initialised after the context has moved. A layer set up earlier would keep a
    // pointer to the freed heap context.
    for (const brell_ctx_t *seen : g_fake_ops.init_contexts) {
        EXPECT_EQ(seen, ctx);
    }
    ASSERT_NE(ctx->model_input_tensors, nullptr);
    EXPECT_EQ(ctx->model_input_tensors->count, 1u);
    EXPECT_EQ(ctx->model_output_tensors->count, 1u);
    EXPECT_EQ(brell_contexts_count(), 1u);

    // A second apply does nothing.
    EXPECT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    EXPECT_EQ(g_fake_ops.init_calls, 2);

    // From here on the state is read from the model buffer directly, because the emptied slot no
    // longer leads to a context.
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
    EXPECT_EQ(m.table()->size, 0u);
    EXPECT_EQ(m.table()->instances[0], nullptr);
    EXPECT_EQ(m.runtime_block()->oruh_model_onwer, nullptr);
    EXPECT_EQ(brell_contexts_count(), 0u);
    // The block stays set up for the next instance.
    EXPECT_EQ(m.runtime_block()->status_code, ORU_MODEL_CTX_STATUS_READY);
}

TEST_F(InstanceTest, InstancesShareAModelBufferAndPassOwnership)
{
    mw::ModelDesc d = accelerator_model();
    mw::RawSection cfgs;
    cfgs.type = mw::kHwCfgs;
    cfgs.data.resize(256);
    // Fills the section with 0 to 255, so the memcmp below can pass only if the bytes really were
    // copied; an untouched or zeroed buffer would differ.
    for (size_t i = 0; i < cfgs.data.size(); ++i) {
        cfgs.data[i] = static_cast<uint8_t>(i);
    }
    d.extra_sections.push_back(cfgs);
    ModelUnderTest m(d);
    Instance first;
    Instance second;
    ASSERT_EQ(oru_init(&first.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_EQ(oru_init(&second.handle, &m.info, 0), ORU_SUCCESS);
    EXPECT_NE(first.handle, second.handle);
    // Both instances find the same runtime block, and the second init keeps the table that the
    // first one built.
    EXPECT_EQ(first.ctx()->handle_manager, second.ctx()->handle_manager);
    EXPECT_EQ(m.table()->size, 2u);
    EXPECT_NE(first.ctx()->flags & BRELL_FLAG_MODEL_OWNER, 0u);
    EXPECT_EQ(second.ctx()->flags & BRELL_FLAG_MODEL_OWNER, 0u);
    // Only the second plans a private copy of the node configurations.
    EXPECT_EQ(first.ctx()->mem_cfg.persistent_mem_section_size[8], 0u);
    // 256 is the full size of the section added above. The owner plans 0 bytes because it uses the
    // section in the model buffer itself.
    EXPECT_EQ(second.ctx()->mem_cfg.persistent_mem_section_size[8], 256u);
    EXPECT_EQ(second.ctx()->mem_cfg.persistent_mem_section_offset[8] % 64, 0u);

    ASSERT_EQ(first.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(second.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(first.handle), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(second.handle), ORU_SUCCESS);
    uint8_t *model_cfgs = m.section(mw::kHwCfgs);
    EXPECT_EQ(brell_get_hw_cfg(first.ctx()), model_cfgs);
    uint8_t *copy = brell_get_hw_cfg(second.ctx());
    ASSERT_NE(copy, model_cfgs);
    EXPECT_EQ(copy, get_oru_mem_section_addr(second.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT, 8));
    EXPECT_EQ(memcmp(copy, model_cfgs, 256), 0);
    // Each instance prepares its own offload once; sharing the model buffer does not share the
    // preparation.
    EXPECT_EQ(g_fake_offload.prepare_calls, 2);

    // After the owner's deinit the next instance on the buffer owns the model.
    ASSERT_EQ(oru_deinit(first.handle), ORU_SUCCESS);
    EXPECT_EQ(m.runtime_block()->oruh_model_onwer, nullptr);
    Instance third;
    // The second instance is still alive but is not promoted: ownership is claimed during init, so
    // the first init after the release gets it.
    ASSERT_EQ(oru_init(&third.handle, &m.info, 0), ORU_SUCCESS);
    EXPECT_EQ(third.handle, first.handle) << "the emptied first slot is reused";
    EXPECT_NE(third.ctx()->flags & BRELL_FLAG_MODEL_OWNER, 0u);
    EXPECT_EQ(m.runtime_block()->oruh_model_onwer, third.handle);
    // The second instance keeps working on its private copy, so its role must not change while it
    // is applied.
    EXPECT_EQ(second.ctx()->flags & BRELL_FLAG_MODEL_OWNER, 0u);
    EXPECT_EQ(oru_deinit(second.handle), ORU_SUCCESS);
    EXPECT_EQ(oru_deinit(third.handle), ORU_SUCCESS);
    EXPECT_EQ(m.table()->size, 0u);
    // One adaptor release for each of the three instances, whether it owned the model or not.
    EXPECT_EQ(g_fake_offload.deinit_calls, 3);
}

TEST_F(InstanceTest, RuntimeBlockStartsAtAPointerBoundaryOfItsSection)
{
    // Find a layout whose RUNTIME_INFO starts 4 bytes past a pointer boundary.
    mw::ModelDesc d = host_model();
    // With 4-byte section alignment a section may start at an offset that is a multiple of 4 but
    // not of 8.
    d.section_alignment = 4;
    std::unique_ptr<ModelUnderTest> m;
    // Each extra character in the model name can shift the sections behind it. If none of the
    // eight lengths gives the wanted remainder, the assertion after the loop stops the test.
    for (int n = 0; n < 8; ++n) {
        d.model_name = std::string("host") + std::string(static_cast<size_t>(n), 'x');
        m = std::make_unique<ModelUnderTest>(d);
        if (m->image.section_offset(mw::kRuntimeInfo) % 8 == 4) {
            break;
        }
    }
    // The remainder is taken from the offset within the image. It equals that of the address only
    // if the model buffer itself starts on an 8-byte boundary, which the + 4 below relies on.
    ASSERT_EQ(m->image.section_offset(mw::kRuntimeInfo) % 8, 4u);
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m->info, 0), ORU_SUCCESS);
    const auto *block = brell_get_model_ctx(inst.ctx());
    // The start is rounded up to the next multiple of 8: a section at offset 1004, for example,
    // would have its block at 1008.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(const_cast<oru_model_ctx_t *>(block)), m->section(mw::kRuntimeInfo) + 4);
    EXPECT_EQ(block->status_code, ORU_MODEL_CTX_STATUS_READY);
    // The end is still the end of the section, so the 4 skipped bytes come off the usable room and
    // the block does not run past the section.
    EXPECT_EQ(block->memory_manager.top, m->section(mw::kRuntimeInfo) + d.runtime_info_size);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
    // Reading the block after deinit is valid because it lives in the model buffer, not in the
    // released context.
    EXPECT_EQ(block->handle_manager->size, 0u);
}

TEST_F(InstanceTest, InitFlagsMapToInstanceFlags)
{
    ModelUnderTest m(host_model());
    Instance inst;
    // Setting every bit shows that unknown bits are dropped. One known bit ends up in the status
    // flags instead of the flags, and the owner bit comes from the runtime block, not from the
    // caller.
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0xFFFFFFFFu), ORU_SUCCESS);
    EXPECT_EQ(inst.ctx()->flags, BRELL_FLAG_MODEL_OWNER | BRELL_FLAG_NO_LAYER_LINKING |
                                     BRELL_FLAG_FORCE_OUTPUT_WRITE_BACK | BRELL_FLAG_NO_CACHE_OPT |
                                     BRELL_FLAG_ALLOC_COPROC | BRELL_FLAG_NO_ASYNC);
    EXPECT_EQ(inst.ctx()->status_flags, BRELL_STATUS_INITIALISED | BRELL_STATUS_LPI_CLIENT);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

// One failing init: its result, its line, and nothing left behind.
struct InitFailure {
    const char *name;
    mw::ModelDesc desc;
    // Runs after the fakes are reset and before init. It is a plain function pointer, so the
    // lambdas given for it cannot capture anything.
    void (*arrange)();
    ORU_RESULT expected;
    const char *message;
    bool context_existed;  // the failed context is copied for debugging
};

TEST_F(InstanceTest, FailedInitReleasesEverythingItTook)
{
    // Takes the description by value, edits that copy and returns it, so each case can be written
    // inline without changing the others.
    auto with = [](void (*edit)(mw::ModelDesc &), mw::ModelDesc d) {
        edit(d);
        return d;
    };
    // The two runtime info cases fail at different steps. With 16 bytes the block itself does not
    // fit. With 32 bytes behind the block, 8 go to the slack and the remaining 24 make a table of
    // (24 - 24) / 8 = 0 slots, so the set-up passes and adding the handle fails.
    const InitFailure cases[] = {
        {"bad start code", with([](mw::ModelDesc &) {}, host_model()), [] {}, ORU_FAIL,
         "Model validation failed", false},
        {"runtime info smaller than the block",
         with([](mw::ModelDesc &d) { d.runtime_info_size = 16; }, host_model()), [] {}, ORU_FAIL,
         "fail to assign oru handle", true},
        {"runtime info with room for no slot",
         with([](mw::ModelDesc &d) { d.runtime_info_size = sizeof(oru_model_ctx_t) + 32; }, host_model()), [] {},
         ORU_FAIL, "Failed to allocate oru handle", true},
        {"model name id out of range",
         with([](mw::ModelDesc &d) { d.model_name_string_id = 7; }, host_model()), [] {}, ORU_INVALID_MODEL,
         "Error setting up oru model info 9", true},
        {"adaptor set-up fails", accelerator_model(), [] { g_fake_offload.init_result = ORU_MLA_NOT_AVAILABLE; },
         ORU_MLA_NOT_AVAILABLE, "returned 6", true},
        {"adaptor memory query fails", accelerator_model(),
         [] { g_fake_offload.mem_req_result = ORU_RESOURCE_FAILURE; }, ORU_RESOURCE_FAILURE,
         "Fail to query for adaptor memory req", true},
        {"a layer fails to load", host_model(), [] { g_fake_ops.load_result = ORU_INVALID_PARAMETER; },
         ORU_SUCCESS, "", true},
    };
    for (const InitFailure &c : cases) {
        // Puts the fakes back to their defaults, so that a failing result arranged by one case
        // does not decide the next one.
        fake_install();
        c.arrange();
        ModelUnderTest m(c.desc);
        // The damage is done to the finished image and is tied to the case by its name, so
        // renaming the case here or in the table alone would leave the model intact. Flipping all
        // bits changes the byte whatever its value is.
        if (std::string(c.name) == "bad start code") {
            m.buffer->model()[0] ^= 0xFF;
        }
        // Cleared for each case, so a header pointer found afterwards was written by this init and
        // not by an earlier one.
        memset(&oru_debug_info, 0, sizeof(oru_debug_info));
        // A non-null start value, so that the null check below proves init cleared the handle on
        // failure.
        oruh_t handle = reinterpret_cast<oruh_t>(0x1234);
        ORU_RESULT ret = ORU_SUCCESS;
        std::string out = captured_stdout([&] { ret = oru_init(&handle, &m.info, 0); });
        EXPECT_EQ(ret, c.expected) << c.name << ": " << out;
        if (c.expected == ORU_SUCCESS) {
            // Host models load their layers only at apply.
            EXPECT_EQ(oru_deinit(handle), ORU_SUCCESS);
            continue;
        }
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(handle, nullptr) << c.name;
        EXPECT_EQ(brell_contexts_count(), 0u) << c.name;
        if (c.context_existed) {
            // The copied header pointer shows that the failing context was saved before its
            // release. If init fails before it has a context, the field keeps the null from the
            // memset.
            EXPECT_EQ(oru_debug_info.oru_model.oru_header, reinterpret_cast<oru_model_header *>(m.buffer->model()))
                << c.name;
        } else {
            EXPECT_EQ(oru_debug_info.oru_model.oru_header, nullptr) << c.name;
        }
        const oru_model_ctx_t *block = m.runtime_block();
        // The table pointer may be followed only in a block that was set up; the early failures
        // never get that far.
        if (block->status_code == ORU_MODEL_CTX_STATUS_READY) {
            EXPECT_EQ(block->handle_manager->size, 0u) << c.name;
            EXPECT_EQ(block->oruh_model_onwer, nullptr) << c.name;
        }
        // Equal counts mean that no adaptor stays set up after a failure, and that none is
        // released without having been set up.
        EXPECT_EQ(g_fake_offload.deinit_calls, g_fake_offload.init_calls) << c.name;
    }
    // The last case left a failing load result in the fakes; this removes it.
    fake_install();
}

TEST_F(InstanceTest, InitRefusesMissingArguments)
{
    ModelUnderTest m(host_model());
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_init(nullptr, &m.info, 0), ORU_INVALID_HANDLE); });
    EXPECT_NE(out.find("Runtime error: oruh == NULL returned 3 at "), std::string::npos);
    EXPECT_NE(out.find("network_init"), std::string::npos);
    oruh_t handle = reinterpret_cast<oruh_t>(0x1234);
    EXPECT_EQ(oru_init(&handle, nullptr, 0), ORU_INVALID_PARAMETER);
    // The handle is cleared even when the model argument is refused, so a caller never keeps the
    // old value.
    EXPECT_EQ(handle, nullptr);
    // The address is valid and only the size is 0, so it is the second half of the printed
    // condition that refuses it.
    oru_memory_info_t empty{m.info.addr, 0, ORU_MEM_TYPE_DDR};
    out = captured_stdout([&] { EXPECT_EQ(oru_init(&handle, &empty, 0), ORU_INVALID_PARAMETER); });
    EXPECT_NE(out.find("oru_model->addr == NULL || oru_model->memory_size == 0"), std::string::npos);
    // An unknown memory type only warns.
    oru_memory_info_t odd = m.info;
    const uint32_t nine = 9;  // as a C caller may pass it
    // Copies the bytes because converting 9 to the enum could be undefined in C++ when the value
    // is out of its range. This needs the field to be at least four bytes wide.
    memcpy(&odd.memory_type, &nine, sizeof(nine));
    out = captured_stdout([&] { EXPECT_EQ(oru_init(&handle, &odd, 0), ORU_SUCCESS); });
    EXPECT_NE(out.find("WARNING: Invalid oru_model buffer mem type passed"), std::string::npos);
    EXPECT_EQ(oru_deinit(handle), ORU_SUCCESS);
    out = captured_stdout([&] { EXPECT_EQ(oru_deinit(nullptr), ORU_INVALID_HANDLE); });
    EXPECT_NE(out.find("Null handle passed"), std::string::npos);
    EXPECT_EQ(oru_apply(nullptr), ORU_INVALID_HANDLE);
}

TEST_F(InstanceTest, ThirtyThirdInstanceIsRefused)
{
    ModelUnderTest m(host_model());
    // The context count takes no model or handle, so it spans all model buffers. An instance left
    // over from elsewhere would make the loop below fail before the limit.
    ASSERT_EQ(brell_contexts_count(), 0u);
    std::vector<oruh_t> handles(ORU_MAX_INSTANCES, nullptr);
    for (oruh_t &h : handles) {
        ASSERT_EQ(oru_init(&h, &m.info, 0), ORU_SUCCESS);
    }
    oruh_t extra = nullptr;
    // The limit is on registered instances, and its message differs from the one a full handle
    // table prints.
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_init(&extra, &m.info, 0), ORU_FAIL); });
    EXPECT_NE(out.find("Failed to add oru instance"), std::string::npos);
    EXPECT_EQ(extra, nullptr);
    // The refused instance must not keep a slot, so the table still holds exactly the accepted
    // ones.
    EXPECT_EQ(m.table()->size, ORU_MAX_INSTANCES);
    for (oruh_t h : handles) {
        EXPECT_EQ(oru_deinit(h), ORU_SUCCESS);
    }
    EXPECT_EQ(m.table()->size, 0u);
}

TEST_F(InstanceTest, ApplyNeedsTheBuffersOfThePlan)
{
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    // Persistent memory is checked before scratch memory, so with neither given only the first is
    // reported here.
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_apply(inst.handle), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("Persistent memory is not provided"), std::string::npos);
    // The size comes from the plan that init stored in the context, so it cannot be asked for
    // earlier.
    LowBuffer p(oru_get_caller_buffer_size(inst.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT));
    oru_memory_info_t pi{p.ptr, p.size, ORU_MEM_TYPE_DDR};
    ASSERT_EQ(oru_set_caller_buffer(inst.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT, &pi), ORU_SUCCESS);
    out = captured_stdout([&] { EXPECT_EQ(oru_apply(inst.handle), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("Scratch memory is not provided"), std::string::npos);
    // The missing scratch buffer has to be noticed before the context moves; the instance is still
    // on the heap and apply can be tried again.
    EXPECT_EQ(inst.ctx()->status_flags & BRELL_STATUS_IN_PERSISTENT, 0u);
    // The persistent buffer is set once.
    out = captured_stdout([&] {
        EXPECT_EQ(oru_set_caller_buffer(inst.ctx(), ORU_MEM_BUFFER_TYPE_PERSISTENT, &pi), ORU_FAIL);
    });
    EXPECT_NE(out.find("Cannot update persistent memory once it has been set"), std::string::npos);
    // Releases an instance whose context never left the heap although it already has a persistent
    // buffer.
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(InstanceTest, FailedApplyLeavesTheInstanceUnappliedAndReleasable)
{
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    g_fake_ops.init_result = ORU_INVALID_HANDLE;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_apply(inst.handle), ORU_INVALID_HANDLE); });
    EXPECT_NE(out.find("layer init failed, ret = 3, type = 20, index = 0"), std::string::npos);
    EXPECT_NE(out.find("failed to initialize layers"), std::string::npos);
    EXPECT_EQ(inst.ctx()->status_flags & BRELL_STATUS_APPLIED, 0u);
    // The move happens before the layers are initialised and is not undone on failure. From here
    // the handle leads into the persistent buffer, which must stay alive until deinit.
    EXPECT_NE(inst.ctx()->status_flags & BRELL_STATUS_IN_PERSISTENT, 0u);
    // A later apply picks up from the moved context.
    g_fake_ops.init_result = ORU_SUCCESS;
    EXPECT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    EXPECT_NE(inst.ctx()->status_flags & BRELL_STATUS_APPLIED, 0u);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(InstanceTest, OffloadPreparationFailureFailsApply)
{
    ModelUnderTest m(accelerator_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    g_fake_offload.prepare_result = ORU_FAIL;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_apply(inst.handle), ORU_FAIL); });
    EXPECT_NE(out.find("failed to prepare for offloading"), std::string::npos);
    // Deinit must also release an instance whose apply failed during offload preparation, after
    // its buffers were handed over.
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(InstanceTest, ResetFollowsItsFlags)
{
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    oru_layer_reset_t r{};
    // Before apply there is no layer list.
    r.flags = ORU_RESET_FLAG_ALL_LAYERS;
    // The two kinds of reset check for the missing layer list separately, so each prints its own
    // message.
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_reset(inst.handle, &r), ORU_INVALID_PARAMETER); });
    EXPECT_NE(out.find("Invalid brell_ctx to reset in lpi mode"), std::string::npos);
    // Layer 1 exists in this model, so the refusal is due to the missing list and not to the
    // index.
    r = {ORU_RESET_FLAG_ONE_LAYER, 1};
    out = captured_stdout([&] { EXPECT_EQ(oru_reset(inst.handle, &r), ORU_INVALID_PARAMETER); });
    EXPECT_NE(out.find("Invalid brell_ctx or reset info"), std::string::npos);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);

    struct Case {
        uint32_t flags;
        uint32_t index;
        ORU_RESULT layer_result;
        ORU_RESULT expected;
        int resets;
        const char *message;
    };
    // The model has two layers, NO_OP at index 0 and RELU at index 1, so index 2 is the first one
    // out of range. Flags of 4 set neither known bit and count as not set. A failing layer's
    // result is returned unchanged for both kinds of reset.
    const Case cases[] = {
        {0, 0, ORU_SUCCESS, ORU_INVALID_PARAMETER, 0, "Reset flags not set"},
        {4, 0, ORU_SUCCESS, ORU_INVALID_PARAMETER, 0, "Reset flags not set"},
        {1, 0, ORU_SUCCESS, ORU_SUCCESS, 1, ""},     // every resettable layer: RELU only
        {3, 99, ORU_SUCCESS, ORU_SUCCESS, 1, ""},    // bit 0 wins; the index is not looked at
        {2, 1, ORU_SUCCESS, ORU_SUCCESS, 1, ""},     // the RELU layer
        {2, 0, ORU_SUCCESS, ORU_SUCCESS, 0, ""},     // NO_OP has no reset entry
        {2, 2, ORU_SUCCESS, ORU_INVALID_PARAMETER, 0, "Invalid brell_ctx or reset info"},
        {2, 1, ORU_NEED_MORE, ORU_NEED_MORE, 1, ""},
        {1, 0, ORU_FAIL, ORU_FAIL, 1, "Failed to reset layer 1"},
    };
    for (const Case &c : cases) {
        // The counter adds up over calls, so it must go back to zero for the expected number to
        // apply to one case.
        g_fake_ops.reset_calls = 0;
        g_fake_ops.reset_result = c.layer_result;
        r = {c.flags, c.index};
        out = captured_stdout([&] { EXPECT_EQ(oru_reset(inst.handle, &r), c.expected) << c.flags << "/" << c.index; });
        EXPECT_EQ(g_fake_ops.reset_calls, c.resets) << c.flags << "/" << c.index;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(oru_reset(nullptr, &r), ORU_INVALID_PARAMETER);
    EXPECT_EQ(oru_reset(inst.handle, nullptr), ORU_INVALID_PARAMETER);
    // A missing internal entry.
    oru_symbol_fn saved = oru_symbol_table[ORU_RESET_ALL];
    // The table is global, so the entry has to be put back. The check in between uses EXPECT
    // because a failing ASSERT would return before the restore and break later resets.
    oru_symbol_table[ORU_RESET_ALL] = nullptr;
    r = {1, 0};
    EXPECT_EQ(oru_reset(inst.handle, &r), ORU_LIB_LOAD_ERROR);
    oru_symbol_table[ORU_RESET_ALL] = saved;
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(InstanceTest, ApiEntriesAndInterfaces)
{
    EXPECT_EQ(get_symbol_addr(9), nullptr);
    const oru_interface_t *def = oru_get_interface(nullptr, ORU_INTERFACE_DEFAULT);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->interface_id, 0u);
    EXPECT_EQ(def->flags, 0u);
    // The cast works because the event interface begins with the common base structure; base has
    // to stay its first member.
    const auto *events = reinterpret_cast<const oru_event_interface_t *>(oru_get_interface(nullptr, 1));
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->base.interface_id, 1u);
    EXPECT_EQ(events->register_callback, oru_event_register);
    EXPECT_EQ(events->enable_event, oru_event_enable);
    EXPECT_EQ(events->disable_event, oru_event_disable);
    EXPECT_EQ(oru_get_interface(nullptr, 2), nullptr);

    // Entries whose internals are not linked in report it.
    std::string out;
    // Whether execute is present depends on what the test binary links. If it is there, the call
    // would reach the real function with null arguments, so the check is skipped.
    if (get_symbol_addr(ORU_EXECUTE) == nullptr) {
        out = captured_stdout([&] { EXPECT_EQ(oru_execute(nullptr, nullptr, 0), ORU_LIB_LOAD_ERROR); });
        EXPECT_NE(out.find("Failed to get execute internal"), std::string::npos);
    }
    oru_symbol_fn saved = oru_symbol_table[ORU_INIT];
    oru_symbol_table[ORU_INIT] = nullptr;
    oruh_t h = nullptr;
    // The model is null as well, yet the result is ORU_FAIL and not ORU_INVALID_PARAMETER: the
    // entry is looked up before the arguments are checked.
    out = captured_stdout([&] { EXPECT_EQ(oru_init(&h, nullptr, 0), ORU_FAIL); });
    EXPECT_NE(out.find("Failed to get init internal"), std::string::npos);
    oru_symbol_table[ORU_INIT] = saved;
    saved = oru_symbol_table[ORU_GET_INTERFACE];
    oru_symbol_table[ORU_GET_INTERFACE] = nullptr;
    out = captured_stdout([&] { EXPECT_EQ(oru_get_interface(nullptr, 1), nullptr); });
    EXPECT_NE(out.find("Failed to get oru interface internal"), std::string::npos);
    // Later tests fetch interfaces through this same global entry, so it must be restored before
    // the test ends.
    oru_symbol_table[ORU_GET_INTERFACE] = saved;
}

// Ignores the event and its data and counts calls through the user pointer, which must be the int
// handed over at registration and must outlive the instance's events.
ORU_RESULT count_event(uint32_t, const void *, void *user)
{
    ++*static_cast<int *>(user);
    return ORU_SUCCESS;
}

// After apply the heap context is freed: nothing may still point into it
// (under the sanitizer build any use of it also aborts the test).
TEST_F(InstanceTest, NothingKeepsThePreApplyContext)
{
    mw::ModelDesc d = host_model();
    mw::Relocation r;
    r.entries = {{1, 16, 3, 0}, {3, 2, 0, 64}};  // a word past t3, the persistent bytes layer 1 reads
    d.relocation = r;
    ModelUnderTest m(d);
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    int events = 0;
    const auto *ev = reinterpret_cast<const oru_event_interface_t *>(oru_get_interface(inst.handle, 1));
    // Registering before apply puts the callback into the heap context, so it can fire later only
    // if the move carries the event settings along.
    ASSERT_EQ(ev->register_callback(inst.handle, count_event, &events), ORU_SUCCESS);
    ASSERT_EQ(ev->enable_event(inst.handle, ORU_EVENT_LAYER_START), ORU_SUCCESS);
    // Kept as integers because apply frees this context, after which only its former address range
    // may be used, for comparison.
    const uintptr_t old_start = reinterpret_cast<uintptr_t>(inst.ctx());
    const uintptr_t old_end = old_start + sizeof(brell_ctx_t);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    brell_ctx_t *ctx = inst.ctx();
    // Without a move the scans below would prove nothing, so the test stops here in that case.
    ASSERT_NE(reinterpret_cast<uintptr_t>(ctx), old_start);

    // Looks for any value inside the old context's range, which also catches pointers to its
    // members. Reading 8 bytes at every 4-byte step finds pointers stored at odd multiples of 4,
    // and memcpy makes those unaligned reads valid. For n = 16 the offsets are 0, 4 and 8, so no
    // read passes the end.
    auto scan = [&](const uint8_t *p, size_t n, const char *what) {
        for (size_t off = 0; off + sizeof(uintptr_t) <= n; off += sizeof(uint32_t)) {
            uintptr_t v = 0;
            memcpy(&v, p + off, sizeof(v));
            EXPECT_FALSE(v >= old_start && v < old_end) << what << " holds a pointer to the old context at " << off;
        }
    };
    scan(inst.persistent->bytes(), inst.persistent->size, "persistent buffer");
    scan(inst.scratch->bytes(), inst.scratch->size, "scratch buffer");
    // The model buffer holds the runtime block and the handle table, whose slot must have been
    // switched to the new context.
    scan(m.buffer->data(), m.buffer->size(), "model buffer");

    // Everything reached through the handle uses the persistent context.
    EXPECT_EQ(oru_get_event_cfg(inst.handle), &ctx->event_cfg);
    // The start event was enabled before the move and the end event is enabled after it; both have
    // to act on the same settings.
    ASSERT_EQ(ev->enable_event(inst.handle, ORU_EVENT_LAYER_END), ORU_SUCCESS);
    for (int32_t i = 0; i < ctx->layers->count; ++i) {
        const oru_op_layer *layer = ctx->layers->layers[i];
        EXPECT_EQ(layer->oru_context, ctx);
        // Calls the handler directly, so the events are tested without running the model. It has
        // only the layer to find the callback with, which is why the layer's context pointer must
        // be current.
        layer_callback_handler(layer, ORU_EVENT_LAYER_START, nullptr);
        layer_callback_handler(layer, ORU_EVENT_LAYER_END, nullptr);
    }
    // Two layers with a start and an end event each give 2 * 2 = 4 calls.
    EXPECT_EQ(events, 4);
    oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
    EXPECT_EQ(oru_reset(inst.handle, &all), ORU_SUCCESS);
    LowBuffer second(inst.scratch->size);
    oru_memory_info_t info{second.ptr, second.size, ORU_MEM_TYPE_DDR};
    // Unlike the persistent buffer, scratch memory may be replaced after apply, and the pointers
    // derived from it have to follow.
    EXPECT_EQ(oru_set_caller_buffer(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, &info), ORU_SUCCESS);
    // The tensor keeps its offset of 64 while the base changes to the new buffer; a stale pointer
    // would still lie in the first scratch buffer.
    EXPECT_EQ(online_tensor_list_get_element_ptr(ctx->online_tensors, 2)->data, second.bytes() + 64);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

}  // namespace
