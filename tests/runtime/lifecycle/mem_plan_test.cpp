// Memory plan: section sizes and offsets, alignment unit, caller buffer
// sizes, the online layer area, and the bump allocator.
#include "support/lifecycle_fixture.h"
#include "oru_memory_manager.h"

namespace {

// Adds nothing to its base; it names the group of tests that build and init a model. The plain
// TESTs below call one planning helper or the allocator directly and need no model.
class MemPlanTest : public LifecycleTest {};

// Reads the plan's table with no range check, so s must be one of the persistent sections, 0 to 8.
// get_oru_mem_section_size is the checked way in.
uint32_t psize(const brell_ctx_t *ctx, uint32_t s)
{
    return ctx->mem_cfg.persistent_mem_section_size[s];
}
// An offset from the buffer's base, not an address. An empty section has one too, so only its size
// tells whether anything lies there.
uint32_t poff(const brell_ctx_t *ctx, uint32_t s)
{
    return ctx->mem_cfg.persistent_mem_section_offset[s];
}

TEST_F(MemPlanTest, PlansEverySectionOfAHostModel)
{
    static_assert(sizeof(void *) == 8, "known answers below are for the 64-bit layout");
    // The literals below are built from these sizes: the layer area is 8 + 2 x 8 + (3 x 8 + 56) +
    // (5 x 8 + 56) = 200. A struct that changes stops the build here instead of failing a row of
    // offset checks.
    static_assert(kLayerObject == 56 && kListHead == 24 && kOnlineTensor == 16);
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_SUCCESS);
    const brell_ctx_t *ctx = inst.ctx();

    // Persistent: tensors 64 at 0; layer area = head 8 + 2 layer pointers
    // + (3 tensor pointers + object) + (5 tensor pointers + object) = 200 at 64;
    // input list 24 + 8 at 264; output list 32 at 296; context at 328.
    EXPECT_EQ(psize(ctx, 0), 64u);
    EXPECT_EQ(poff(ctx, 0), 0u);
    EXPECT_EQ(psize(ctx, 1), 200u);
    EXPECT_EQ(poff(ctx, 1), 64u);
    EXPECT_EQ(psize(ctx, 2), 32u);
    EXPECT_EQ(poff(ctx, 2), 264u);
    EXPECT_EQ(psize(ctx, 3), 32u);
    EXPECT_EQ(poff(ctx, 3), 296u);
    EXPECT_EQ(psize(ctx, 4), sizeof(brell_ctx_t));
    EXPECT_EQ(poff(ctx, 4), 328u);
    // Taken from sizeof rather than a literal, so the offsets past the context still hold when the
    // context gains a field.
    const uint32_t after_ctx = round_up(328 + sizeof(brell_ctx_t), 8);
    // Adaptor memory, relocation array and node-configuration copy are empty
    // and report the running offset; the online tensor list (24 + 5 x 16) follows.
    EXPECT_EQ(psize(ctx, 5), 0u);
    EXPECT_EQ(poff(ctx, 5), after_ctx);
    EXPECT_EQ(psize(ctx, 6), 0u);
    EXPECT_EQ(poff(ctx, 6), after_ctx);
    EXPECT_EQ(psize(ctx, 7), 104u);
    EXPECT_EQ(poff(ctx, 7), after_ctx);
    EXPECT_EQ(psize(ctx, 8), 0u);
    EXPECT_EQ(poff(ctx, 8), after_ctx + 104);
    EXPECT_EQ(get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT), after_ctx + 104 + 64);
    // The caller is asked for one more alignment unit than the plan's own size: spare room for
    // moving the start of a buffer given at any address up to a boundary.
    EXPECT_EQ(oru_get_caller_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT), after_ctx + 104 + 64 + 64);

    // Scratch: 256 runtime-tensor bytes, empty adaptor section, + A.
    EXPECT_EQ(ctx->mem_cfg.scratch_mem_section_size[0], 256u);
    EXPECT_EQ(ctx->mem_cfg.scratch_mem_section_offset[0], 0u);
    EXPECT_EQ(ctx->mem_cfg.scratch_mem_section_size[1], 0u);
    EXPECT_EQ(ctx->mem_cfg.scratch_mem_section_offset[1], 256u);
    EXPECT_EQ(get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH), 320u);
    // The alignment arrays live only while planning.
    EXPECT_EQ(ctx->mem_cfg.scratch_start_alignment, nullptr);
    EXPECT_EQ(ctx->mem_cfg.persistent_size_alignment, nullptr);
    EXPECT_EQ(oru_deinit_internal(inst.handle), ORU_SUCCESS);
}

TEST_F(MemPlanTest, ScratchOfAThousandBytesNeedsElevenTwentyEight)
{
    mw::ModelDesc d = host_model();
    d.scratch_mem_size = 1000;
    for (auto &t : d.tensors) {
        // All scratch tensors share offset 0. Overlap does not matter here because the model is
        // never applied; only the declared 1000 bytes enter the plan.
        t.mem_offset = t.kind == mw::TensorKind::kScratch ? 0 : t.mem_offset;
    }
    ModelUnderTest m(d);
    Instance inst;
    ASSERT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_SUCCESS);
    // The section's end is not rounded to 64, which would give 1024 + 64 = 1088. It is 1000 + 64 =
    // 1064, and the caller's figure adds another 64 to reach 1128.
    EXPECT_EQ(get_oru_mem_buffer_size(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH), 1064u);
    EXPECT_EQ(oru_get_caller_buffer_size(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH), 1128u);

    LowBuffer buf(1128);
    // One byte under the caller's figure, though well over the plan's 1064: the check is made
    // against the larger number and goes by the declared length, not by what the buffer really
    // holds.
    oru_memory_info_t short_one{buf.ptr, 1127, ORU_MEM_TYPE_DDR};
    std::string out = captured_stdout([&] {
        EXPECT_EQ(oru_set_caller_buffer(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &short_one), ORU_RESOURCE_FAILURE);
    });
    EXPECT_NE(out.find("Not enough scratch memory is provided"), std::string::npos);
    // The length is ample, so only the null pointer can be the cause of the refusal.
    oru_memory_info_t null_one{nullptr, 5000, ORU_MEM_TYPE_DDR};
    EXPECT_EQ(oru_set_caller_buffer(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &null_one), ORU_RESOURCE_FAILURE);
    // Given at an address 8 past a 64-byte boundary, the base moves up to the next one.
    LowBuffer big(1200);
    // The tightest length at an awkward address: moving the base from 8 to 64 costs 56 bytes,
    // leaving 1128 - 56 = 1072, which still covers the 1064 planned.
    oru_memory_info_t odd{big.bytes() + 8, 1128, ORU_MEM_TYPE_DDR};
    EXPECT_EQ(oru_set_caller_buffer(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH, &odd), ORU_SUCCESS);
    EXPECT_EQ(get_oru_mem_buffer_addr(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH), big.bytes() + 64);
    // The pointer as the caller gave it is kept beside the aligned base; here the two differ by 56
    // bytes.
    EXPECT_EQ(oru_get_user_buffer_addr(inst.ctx(), ORU_MEM_BUFFER_TYPE_SCRATCH), big.bytes() + 8);
    EXPECT_EQ(oru_deinit_internal(inst.handle), ORU_SUCCESS);
}

TEST(AlignmentUnit, FollowsAcceleratorVersionAndBuilder)
{
    struct Case {
        uint8_t kesu_version;
        uint8_t major;
        uint8_t minor;
        uint32_t expected;
    };
    // For kesu_version 3 the unit drops from 256 to 64 at builder 2.13. The rows 1.20 and 5.7 show
    // that major decides before minor: 20 is above 13 yet gives 256, and 7 is below 13 yet gives
    // 64.
    const Case cases[] = {
        {0, 5, 7, 8},  {1, 5, 7, 256}, {2, 5, 7, 256}, {3, 1, 20, 256}, {3, 2, 12, 256},
        {3, 2, 13, 64}, {3, 5, 7, 64}, {6, 5, 7, 64},  {7, 5, 0, 64},
    };
    for (const Case &c : cases) {
        oru_model_header h{};
        h.kesu_version = c.kesu_version;
        // Major sits above the low 16 bits, so 2.13 becomes 0x2000D and a larger major outweighs
        // any minor.
        h.compiler_version = (static_cast<uint32_t>(c.major) << 16) | c.minor;
        EXPECT_EQ(get_alignment_requriement(&h), c.expected)
            << "version " << int(c.kesu_version) << " builder " << int(c.major) << "." << int(c.minor);
    }
}

TEST(SectionLayout, EmptySectionsTakeNoSpaceAndAreNotAligned)
{
    struct Case {
        uint64_t running;
        uint32_t size, start_alignment, size_alignment;
        uint32_t offset;
        uint64_t running_after;
    };
    // In the second row 10 rounds up to 16, the section ends at 16 + 5 = 21, and that end rounds
    // up to 64, where the next section may start.
    const Case cases[] = {
        {10, 0, 64, 64, 10, 10},    // empty: reports the running offset, unaligned
        {10, 5, 8, 64, 16, 64},     // start rounded to 8, end rounded to 64
        {64, 64, 64, 64, 64, 128},  // already aligned
        {3, 1, 1, 1, 3, 4},
        {0, 1000, 64, 1, 0, 1000},
    };
    for (const Case &c : cases) {
        uint64_t running = c.running;
        // A value no row expects, so a call that left the offset unwritten would show, above all
        // for the empty section, which must still report 10.
        uint32_t offset = 0xDEAD;
        EXPECT_TRUE(calculate_mem_offset(&running, c.size, c.start_alignment, c.size_alignment, &offset));
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(running, c.running_after);
    }
    // The sum is 0x100000010, past what a 32-bit offset can hold. The running total is 64 bits
    // wide, so it does not wrap, and alignments of 1 keep rounding out of the result.
    uint64_t running = 0xFFFFFFF0u;
    uint32_t offset = 0;
    EXPECT_FALSE(calculate_mem_offset(&running, 0x20, 1, 1, &offset));
}

TEST_F(MemPlanTest, EmptyOrUnknownSectionsHaveNoAddress)
{
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_SUCCESS);
    // With both buffers in place, a null address below comes from the section itself and not from
    // a missing base.
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    const brell_ctx_t *ctx = inst.ctx();
    EXPECT_EQ(get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, 6), nullptr);
    EXPECT_EQ(get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, 1), nullptr);
    EXPECT_NE(get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, 7), nullptr);
    std::string out = captured_stdout([&] {
        // Index 2 is the first past the two scratch sections, and 9 the first past the nine
        // persistent ones. The results look the same as for an empty section, so the printed lines
        // are what tell the cases apart.
        EXPECT_EQ(get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, 2), nullptr);
        EXPECT_EQ(get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, 9), 0u);
        EXPECT_EQ(get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_MODEL, 0), nullptr);
        EXPECT_EQ(get_oru_mem_buffer_size(ctx, 3), 0u);
    });
    EXPECT_NE(out.find("Failed at getting address of scratch mem section"), std::string::npos);
    EXPECT_NE(out.find("Failed at getting size of persistent mem section"), std::string::npos);
    EXPECT_NE(out.find("only scratch and persistent memory are supported"), std::string::npos);
    EXPECT_NE(out.find("invalid brell_ctx or buffer type: 3"), std::string::npos);
    EXPECT_EQ(oru_deinit_internal(inst.handle), ORU_SUCCESS);
}

TEST_F(MemPlanTest, QuantizeLayerLeavesNoLayerArea)
{
    // Host model: init succeeds, apply cannot place the layers.
    mw::ModelDesc d = host_model();
    d.layers[1].type = 15;
    ModelUnderTest host(d);
    Instance inst;
    std::string out = captured_stdout([&] { ASSERT_EQ(oru_init_internal(&inst.handle, &host.info, 0), ORU_SUCCESS); });
    EXPECT_NE(out.find("Invalid layer type: 15."), std::string::npos);
    // One layer that cannot be sized empties the whole area, layer 0's share included. On a host
    // model this surfaces only at apply, which needs the area.
    EXPECT_EQ(psize(inst.ctx(), ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER), 0u);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    out = captured_stdout([&] { EXPECT_EQ(oru_apply_internal(inst.handle), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("Failed to get mem section addr for online layer. Required memory size: 0."), std::string::npos);
    EXPECT_EQ(oru_deinit_internal(inst.handle), ORU_SUCCESS);

    // Accelerator model: the trial load refuses before placing any layer.
    d.platform_flag = 0x1;
    ModelUnderTest acc(d);
    Instance inst2;
    // An accelerator model needs its layers during init already, for the trial load, so the same
    // empty area makes init itself fail.
    out = captured_stdout([&] { EXPECT_EQ(oru_init_internal(&inst2.handle, &acc.info, 0), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("Failed to allocate online layer list"), std::string::npos);
    EXPECT_EQ(inst2.handle, nullptr);
    // Nothing here resets the counters between the two halves, so zero also covers the host
    // model's init and failed apply.
    EXPECT_EQ(g_fake_ops.load_calls, 0);
    EXPECT_EQ(g_fake_offload.mem_req_calls, 0);
}

TEST_F(MemPlanTest, AcceleratorSectionsComeFromTheTrialLoad)
{
    // Init queries the adaptor, so the fake's answers must be set before it. An alignment of 256
    // is larger than the 8 used by the neighbouring sections, which makes its effect visible.
    g_fake_offload.static_size = 100;
    g_fake_offload.static_alignment = 256;
    g_fake_offload.scratch_size = 40;
    ModelUnderTest m(accelerator_model());
    Instance inst;
    ASSERT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_SUCCESS);
    const brell_ctx_t *ctx = inst.ctx();
    EXPECT_EQ(g_fake_offload.mem_req_calls, 1);
    EXPECT_EQ(g_fake_ops.load_calls, 2);
    // The trial load bound the constant tensor into TENSOR_DATA and nothing else.
    ASSERT_EQ(g_fake_offload.trial_tensor_data.size(), 5u);
    EXPECT_EQ(g_fake_offload.trial_tensor_data[0], m.section(mw::kTensorData));
    // The caller has given no buffers at this point, so tensors that live in them have no address
    // yet.
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(g_fake_offload.trial_tensor_data[i], nullptr) << i;
    }
    // The temporary copies are gone.
    EXPECT_EQ(ctx->layers, nullptr);
    EXPECT_EQ(ctx->online_tensors, nullptr);
    // Scratch: 256 tensors, then 40 adaptor bytes (start 1, size rounded to 64): 320 + 64.
    EXPECT_EQ(ctx->mem_cfg.scratch_mem_section_offset[1], 256u);
    EXPECT_EQ(get_oru_mem_buffer_size(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH), 384u);
    // Persistent section 5 starts at the adaptor's alignment.
    EXPECT_EQ(psize(ctx, 5), 100u);
    // The context's size decides how much padding comes before this section, hence a remainder and
    // a lower bound instead of a fixed offset.
    EXPECT_EQ(poff(ctx, 5) % 256, 0u);
    EXPECT_GE(poff(ctx, 5), poff(ctx, 4) + psize(ctx, 4));
    // The recorded size stays 100, and padding shows only in the next offset: from a multiple of
    // 256, 100 rounds up to 104. Empty section 6 in between moves nothing.
    EXPECT_EQ(poff(ctx, 7), round_up(poff(ctx, 5) + 100, 8));
    EXPECT_EQ(oru_deinit_internal(inst.handle), ORU_SUCCESS);
    EXPECT_EQ(g_fake_offload.deinit_calls, 1);
}

TEST_F(MemPlanTest, PlanPastFourGigabytesIsRefused)
{
    mw::ModelDesc d = host_model();
    // This leaves 256 bytes below 4 GB. The layer area takes 200 and the input list 32, so the
    // output list's 32 no longer fit in the remaining 24.
    d.persistent_mem_size = 0xFFFFFF00u;
    ModelUnderTest m(d);
    Instance inst;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_INVALID_MODEL); });
    EXPECT_NE(out.find("fail to get memory details"), std::string::npos);
    EXPECT_EQ(inst.handle, nullptr);
}

TEST(MemoryManager, CarvesAlignedPiecesAndRefusesOverruns)
{
    // Alignment applies to addresses, not to offsets in the block, so the exact positions expected
    // below hold only if the block itself starts on a 256-byte boundary.
    alignas(256) static uint8_t block[256];
    oru_memory_manager_t mm{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(oru_memory_manager_init(nullptr, block, 256), ORU_FAIL);
    EXPECT_EQ(oru_memory_manager_init(&mm, nullptr, 256), ORU_FAIL);
    EXPECT_EQ(oru_memory_manager_init(&mm, block, 0), ORU_FAIL);
    EXPECT_EQ(oru_memory_manager_aligned_alloc(&mm, 16, 8), nullptr);  // not initialised
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NULL pointer or invalid size 0"), std::string::npos);

    ASSERT_EQ(oru_memory_manager_init(&mm, block, 256), ORU_SUCCESS);
    EXPECT_EQ(mm.top, block + 256);
    EXPECT_EQ(mm.total_size, 256u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(oru_memory_manager_aligned_alloc(&mm, 0, 64), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NULL meminfo or invalid size 0"), std::string::npos);

    auto *a = static_cast<uint8_t *>(oru_memory_manager_aligned_alloc(&mm, 10, 64));
    auto *b = static_cast<uint8_t *>(oru_memory_manager_aligned_alloc(&mm, 10, 64));
    EXPECT_EQ(a, block);
    EXPECT_EQ(b - a, 64);
    auto *c = static_cast<uint8_t *>(oru_memory_manager_alloc(&mm, 3));
    // No alignment is asked for, so the piece starts right where b ends, at 64 + 10.
    EXPECT_EQ(c, block + 74);
    // 74 + 3 = 77 used: 179 bytes left; 180 is refused, 179 fits exactly.
    testing::internal::CaptureStdout();
    // A refused request must leave the current position alone; the exact fit at block + 77 further
    // down relies on that.
    EXPECT_EQ(oru_memory_manager_alloc(&mm, 180), nullptr);
    EXPECT_EQ(oru_memory_manager_aligned_alloc(&mm, 1, 256), nullptr);  // rounds up to the top
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Aligned buffer out of bounds"), std::string::npos);
    EXPECT_EQ(oru_memory_manager_alloc(&mm, 179), block + 77);

    // Free takes a byte count, not a pointer, and just steps the position back, from 256 to 77.
    // Pieces can therefore only be given back from the end.
    EXPECT_EQ(oru_memory_manager_free(&mm, 179), ORU_SUCCESS);
    EXPECT_EQ(mm.current, block + 77);
    testing::internal::CaptureStdout();
    // Only 77 bytes are in use, so 78 would step below the base; the position stays where it was.
    EXPECT_EQ(oru_memory_manager_free(&mm, 78), ORU_FAIL);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("buffer out of bounds"), std::string::npos);
    // The count has to include alignment padding: 10 + 54 of padding + 10 + 3 = 77 gives back a, b
    // and c in one call.
    EXPECT_EQ(oru_memory_manager_free(&mm, 77), ORU_SUCCESS);
    EXPECT_EQ(mm.current, block);
    oru_memory_manager_deinit(&mm);
    EXPECT_EQ(mm.base, nullptr);
    EXPECT_EQ(mm.total_size, 0u);
}

}  // namespace
