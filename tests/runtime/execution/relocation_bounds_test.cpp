// Relocation entries that bind a tensor to a buffer, driven through the public
// API with the real operator rows and caller buffers taken from the heap at
// exactly the sizes asked for, so that a tensor bound past the end of a
// buffer shows as a heap overflow under AddressSanitizer.
#include <cstring>

#include "support/exec_fixture.h"

namespace {

constexpr uint32_t kScratchTensors = 1000;
constexpr uint32_t kTensorBytes = 250;

// t0 model input -> NO_OP -> t2 -> NO_OP -> t1 model output, s8 [1, 250] in a
// 1000-byte scratch section, with one relocation entry that re-points t2.
mw::ModelDesc chain_with_entry(const mw::RelocationEntry &entry)
{
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 7;
    d.kesu_version = 0;  // host only
    d.model_name = "relocated_chain";
    d.scratch_mem_size = kScratchTensors;
    d.tensors = {
        scratch_tensor(kInputFlags, {1, kTensorBytes}, 0, kTensorBytes),
        scratch_tensor(kOutputFlags, {1, kTensorBytes}, 250, kTensorBytes),
        scratch_tensor(0x4, {1, kTensorBytes}, 500, kTensorBytes),
    };
    d.tensor_data = std::vector<uint8_t>(512, 0x5A);  // large enough for t2 on its own
    d.layers = {layer(20, {0}, {2}), layer(20, {2}, {1})};
    d.model_inputs = {0};
    d.model_outputs = {1};
    d.relocation = mw::Relocation{5, 6, {entry}};
    d.runtime_info_size = 512;
    return d;
}

// Counts the lines of a captured output.
size_t lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

TEST(RelocationBounds, RefusesTensorBindingsOutsideTheirBufferAtApply)
{
    struct Case {
        const char *name;
        mw::RelocationEntry entry;  // {loc id, loc offset, value id, value offset}
        const char *message;
    };
    const Case cases[] = {
        {"at the end of scratch", {3, 2, 0, kScratchTensors},
         "binds tensor 2 (250 bytes) at 1000 bytes into buffer 0 of 1000 bytes, outside it"},
        {"one byte past the end of scratch", {3, 2, 0, kScratchTensors - kTensorBytes + 1},
         "binds tensor 2 (250 bytes) at 751 bytes into buffer 0 of 1000 bytes, outside it"},
        {"on the runtime's tensor list", {3, 2, 3, 0}, "binds tensor 2 onto the runtime's tensor list"},
        {"a layer output inside constant data", {3, 2, 4, 0},
         "binds tensor 2, a layer output, into the model's constant data"},
        {"past the end of the model output", {3, 2, 6, 8},
         "binds tensor 2 (250 bytes) at 8 bytes into buffer 6 of 250 bytes, outside it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Applied inst(chain_with_entry(c.entry), false, true);
        ORU_RESULT ret = ORU_SUCCESS;
        const std::string out = captured_stdout([&] { ret = oru_apply(inst.handle); });
        EXPECT_EQ(ret, ORU_INVALID_MODEL);
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_EQ(lines(out), 1u) << out;
    }
}

TEST(RelocationBounds, TensorFittingExactlyAtTheEndOfScratchRuns)
{
    Applied inst(chain_with_entry({3, 2, 0, kScratchTensors - kTensorBytes}), true, true);
    const brell_ctx_t *ctx = inst.ctx();
    const uint8_t *scratch = get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, 0);
    EXPECT_EQ(online_tensor_list_get_element_ptr(ctx->online_tensors, 2)->data, scratch + 750);

    // Two runs over exactly-sized heap buffers: the output is the input.
    for (int run = 0; run < 2; ++run) {
        LowBuffer in(kTensorBytes, 8, true);
        LowBuffer out(kTensorBytes, 8, true);
        for (uint32_t i = 0; i < kTensorBytes; ++i) {
            in.bytes()[i] = static_cast<uint8_t>(i * (run + 3));
        }
        oru_buffer_info_t input{0, in.ptr, kTensorBytes, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_buffer_info_t output{0, out.ptr, kTensorBytes, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR};
        oru_batch_info_t batch{&input, 1, &output, 1};
        ASSERT_EQ(oru_execute(inst.handle, &batch, 1), ORU_SUCCESS) << "run " << run;
        EXPECT_EQ(memcmp(out.ptr, in.ptr, kTensorBytes), 0) << "run " << run;
    }
    oru_layer_reset_t all{1, 0};
    EXPECT_EQ(oru_reset(inst.handle, &all), ORU_SUCCESS);
}

}  // namespace
