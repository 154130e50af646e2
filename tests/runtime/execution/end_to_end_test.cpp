// A host-only model written by the model writer, run through the public API
// the way a client does: init, buffer sizes, buffers, settings, apply, port
// and tensor queries, execute over two batches, deinit.
#include <cstring>

#include "support/exec_fixture.h"

namespace {

// t0 model input [2, 24] s8 -> NO_OP -> t1 -> NO_OP -> t2 model output.
mw::ModelDesc copy_model()
{
    // Three tensors of 2 x 24 x 1 = 48 bytes sit in scratch at 64-byte steps, so the last ends at
    // 176, inside the 192 bytes declared. Both layers just pass data on, so the model output must
    // equal the model input byte for byte.
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 7;
    d.kesu_version = 0;  // host only
    d.model_name = "copy_chain";
    d.scratch_mem_size = 192;
    d.tensors = {
        scratch_tensor(kInputFlags, {2, 24}, 0, 48),
        scratch_tensor(0x4, {2, 24}, 64, 48),
        scratch_tensor(kOutputFlags, {2, 24}, 128, 48),
    };
    d.layers = {layer(20, {0}, {1}), layer(20, {1}, {2})};
    d.model_inputs = {0};
    d.model_outputs = {2};
    d.runtime_info_size = 512;
    return d;
}

ORU_RESULT record_event(uint32_t id, const void *, void *user)
{
    // user is the vector handed to register_callback, which must outlive the calls to oru_execute.
    // The payload is ignored; the test compares ids and their order.
    static_cast<std::vector<uint32_t> *>(user)->push_back(id);
    return ORU_SUCCESS;
}

TEST_F(ExecTest, HostModelRunsThroughThePublicApi)
{
    const mw::ModelImage image = mw::write_model(copy_model());
    mw::ModelBuffer model(image.bytes, 0, 256);
    oru_memory_info_t model_info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    ASSERT_EQ(oru_init(&h, &model_info, 0), ORU_SUCCESS);

    // Owns the scratch, persistent and port buffers until the test ends, after oru_deinit, since
    // the runtime is handed bare pointers.
    std::vector<std::unique_ptr<LowBuffer>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        // The runtime says how much it needs, then gets a buffer of that size under the same
        // property id; both are set before oru_apply.
        ASSERT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
        ASSERT_GT(m.memory_size, 0u);
        owned.push_back(std::make_unique<LowBuffer>(m.memory_size, 256));
        m = {owned.back()->ptr, m.memory_size, ORU_MEM_TYPE_DDR};
        ASSERT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
    }
    oru_client_perf_config_t perf{10, 1, ORU_CLIENT_PRIORITY_DEFAULT, 0};
    ASSERT_EQ(oru_set_property(h, ORU_PROP_CLIENT_PERF_CFG, &perf), ORU_SUCCESS);
    oru_mla_affinity_t affinity{1, ORU_MLA_AFFINITY_HARD};
    ASSERT_EQ(oru_set_property(h, ORU_PROP_MLA_AFFINITY, &affinity), ORU_SUCCESS);  // host only: nothing to do
    std::vector<uint32_t> events;
    const auto *ev = reinterpret_cast<const oru_event_interface_t *>(oru_get_interface(h, ORU_INTERFACE_EVENT));
    ASSERT_EQ(ev->register_callback(h, record_event, &events), ORU_SUCCESS);
    ASSERT_EQ(ev->enable_event(h, ORU_EVENT_LAYER_END), ORU_SUCCESS);
    ASSERT_EQ(ev->enable_event(h, ORU_EVENT_EXEC_END), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(h), ORU_SUCCESS);

    // Ports and their buffers, as sized by the tensor information.
    auto port_buffers = [&](uint32_t direction, std::vector<oru_buffer_info_t> &entries) {
        // The caller fills in the direction and the query answers with the port count.
        oru_ports_info_t ports{direction, 0};
        ASSERT_EQ(oru_get_property(h, ORU_PROP_PORTS_NUM, &ports), ORU_SUCCESS);
        ASSERT_EQ(ports.size, 1u);
        for (uint32_t i = 0; i < ports.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = direction;
            ASSERT_EQ(oru_get_property(h, ORU_PROP_TENSOR_INFO, &t), ORU_SUCCESS);
            EXPECT_EQ(t.tensor_size, 48u);
            EXPECT_EQ(t.num_dims, 2u);
            EXPECT_EQ(t.element_type, ORU_DATA_TYPE_S8);
            // The buffer takes the aligned size, which may exceed the 48 bytes of data; the fill
            // and the comparisons below use the 48.
            owned.push_back(std::make_unique<LowBuffer>(t.aligned_size, 256));
            entries.push_back({i, owned.back()->ptr, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    };
    std::vector<oru_buffer_info_t> in[2];
    std::vector<oru_buffer_info_t> out[2];
    for (int b = 0; b < 2; ++b) {
        port_buffers(ORU_TENSOR_MODEL_INPUT, in[b]);
        port_buffers(ORU_TENSOR_MODEL_OUTPUT, out[b]);
        auto *src = static_cast<int8_t *>(in[b][0].addr);
        for (int i = 0; i < 48; ++i) {
            // The two batches carry different patterns, so outputs swapped between them would
            // show. Values past the s8 range wrap: i = 47 gives 141, stored as -115, in batch 0
            // and -235, stored as 21, in batch 1.
            src[i] = static_cast<int8_t>(i * (b == 0 ? 3 : -5));
        }
        // A filler the inputs do not match, so an output that was never written fails the
        // comparison.
        memset(out[b][0].addr, 0x7F, 48);
    }
    oru_batch_info_t batches[2] = {{in[0].data(), 1, out[0].data(), 1}, {in[1].data(), 1, out[1].data(), 1}};
    ASSERT_EQ(oru_execute(h, batches, 2), ORU_SUCCESS);
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(memcmp(out[b][0].addr, in[b][0].addr, 48), 0) << "batch " << b;
    }
    // Two layers per batch, then the end of the call.
    EXPECT_EQ(events, (std::vector<uint32_t>{2, 2, 2, 2, 4}));

    // Again with batch 1 alone after changing its input.
    static_cast<int8_t *>(in[1][0].addr)[47] = 42;
    ASSERT_EQ(oru_execute(h, &batches[1], 1), ORU_SUCCESS);
    // The first call left 21 at this position, so 42 can come only from this run.
    EXPECT_EQ(static_cast<int8_t *>(out[1][0].addr)[47], 42);

    ASSERT_EQ(oru_deinit(h), ORU_SUCCESS);
    // The old handle value must be refused once oru_deinit has returned.
    EXPECT_EQ(oru_execute(h, batches, 1), ORU_INVALID_HANDLE);
}

}  // namespace
