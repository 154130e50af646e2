// Every public call refuses, with a line and nothing run, in a state other
// than the one it needs: after a failed init (no handle), a failed apply (the
// layers partly set up), a failed reset (layer state partly reset) and a
// failed re-binding to a new scratch buffer (layers split between two
// buffers). A later call that makes the instance whole again lets it run.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/lifecycle_fixture.h"
#include "oru_event_interface.h"
#include "oru_op_reduce.h"
#include "oru_op_tables.h"
#include "oru_property.h"

namespace {

// Counts of what ran through the host layers' rows (NO_OP and RELU).
struct StateRan {
    int load2 = 0;
    int forward = 0;
    int reset = 0;
    int events = 0;
};
StateRan g_state_ran;

ORU_RESULT state_counting_load2(oru_op_layer *)
{
    ++g_state_ran.load2;
    return ORU_SUCCESS;
}

ORU_RESULT state_counting_forward(oru_op_layer *layer)
{
    ++g_state_ran.forward;
    // Copies input 0 into output 0, as a NO_OP does, so a run shows in the output.
    const oru_tensor *in = oru_op_layer_get_input(layer, 0);
    oru_tensor *out = oru_op_layer_get_output(layer, 0);
    memcpy(out->data, in->data, oru_tensor_offline_get_size_in_bytes(out->offline_tensor));
    return ORU_SUCCESS;
}

ORU_RESULT state_counting_reset(oru_op_layer *)
{
    ++g_state_ran.reset;
    return g_fake_ops.reset_result;
}

ORU_RESULT count_state_event(uint32_t, const void *, void *)
{
    ++g_state_ran.events;
    return ORU_SUCCESS;
}

// Host rows whose load2, forward and reset count their calls (the lifecycle
// fakes give their load and init).
class CallStateTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        g_state_ran = StateRan{};
        for (uint32_t type : {uint32_t(ORU_LAYER_TYPE_NO_OP), uint32_t(ORU_LAYER_TYPE_RELU)}) {
            oru_op_exec_fptr_table[type] = {state_counting_forward, state_counting_load2, state_counting_reset};
        }
    }
};

// The host model's one input and one output (s8 [1, 16]), each in a block
// with 48 bytes behind it that must stay as they are.
struct StatePorts {
    LowBuffer in{64};
    LowBuffer out{64};
    oru_buffer_info_t inputs[1];
    oru_buffer_info_t outputs[1];
    oru_batch_info_t batch;
    StatePorts()
        : inputs{{0, in.ptr, 16, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR}},
          outputs{{0, out.ptr, 16, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR}},
          batch{inputs, 1, outputs, 1}
    {
        memset(in.ptr, 0x11, 64);
        memset(out.ptr, 0xEE, 64);
    }
    bool output_untouched()
    {
        for (int i = 0; i < 64; ++i) {
            if (out.bytes()[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

// Enables every event the loop and the power switch deliver.
void state_enable_all_events(oruh_t handle)
{
    ASSERT_EQ(oru_event_register(handle, count_state_event, nullptr), ORU_SUCCESS);
    for (uint32_t id : {ORU_EVENT_LAYER_START, ORU_EVENT_LAYER_END, ORU_EVENT_EXEC_START, ORU_EVENT_EXEC_END}) {
        ASSERT_EQ(oru_event_enable(handle, id), ORU_SUCCESS);
    }
}

// The instance initialised, given its buffers, applied and run once with
// `ports`: the state every later misuse starts from.
void start_running(ModelUnderTest &m, Instance &inst, StatePorts &ports)
{
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    ASSERT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_SUCCESS);
}

TEST_F(CallStateTest, NothingRunsAfterAFailedApplyUntilAnApplySucceeds)
{
    ModelUnderTest m(host_model());
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    state_enable_all_events(inst.handle);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    // The second layer's init refuses it: the first is initialised, the
    // second not, the model's I/O lists are built.
    g_fake_ops.init_result = ORU_SUCCESS;
    oru_op_init_fptr_table[ORU_LAYER_TYPE_RELU].init = [](oru_op_layer *) { return ORU_FAIL; };
    captured_stdout([&] { ASSERT_EQ(oru_apply(inst.handle), ORU_FAIL); });
    ASSERT_NE(inst.ctx()->model_input_tensors, nullptr);

    StatePorts ports;
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_INVALID_PARAMETER); });
    EXPECT_NE(out.find("oru_execute: the instance is not applied"), std::string::npos) << out;
    oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
    oru_layer_reset_t one{ORU_RESET_FLAG_ONE_LAYER, 1};
    for (oru_layer_reset_t *r : {&all, &one}) {
        out = captured_stdout([&] { EXPECT_EQ(oru_reset(inst.handle, r), ORU_INVALID_PARAMETER); });
        EXPECT_NE(out.find("oru_reset: the instance is not applied"), std::string::npos) << out;
    }
    EXPECT_EQ(g_state_ran.load2 + g_state_ran.forward + g_state_ran.reset + g_state_ran.events, 0);
    EXPECT_EQ(inst.ctx()->execution_count, 0u);
    EXPECT_TRUE(ports.output_untouched());

    // Once an apply succeeds the instance runs.
    oru_op_init_fptr_table[ORU_LAYER_TYPE_RELU].init = oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP].init;
    ASSERT_EQ(oru_apply(inst.handle), ORU_SUCCESS);
    ASSERT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_SUCCESS);
    EXPECT_EQ(g_state_ran.forward, 2);
    EXPECT_EQ(ports.out.bytes()[0], 0x11);
    EXPECT_EQ(oru_reset(inst.handle, &all), ORU_SUCCESS);
    EXPECT_EQ(g_state_ran.reset, 2);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(CallStateTest, NothingRunsAfterAFailedResetUntilEveryLayerIsReset)
{
    ModelUnderTest m(host_model());
    Instance inst;
    StatePorts ports;
    ASSERT_NO_FATAL_FAILURE(start_running(m, inst, ports));
    state_enable_all_events(inst.handle);

    struct Case {
        const char *name;
        oru_layer_reset_t request;
    };
    const Case cases[] = {
        {"every layer", {ORU_RESET_FLAG_ALL_LAYERS, 0}},
        {"one layer", {ORU_RESET_FLAG_ONE_LAYER, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_state_ran = StateRan{};
        memset(ports.out.ptr, 0xEE, 64);
        g_fake_ops.reset_result = ORU_FAIL;
        oru_layer_reset_t r = c.request;
        captured_stdout([&] { EXPECT_EQ(oru_reset(inst.handle, &r), ORU_FAIL); });
        std::string out =
            captured_stdout([&] { EXPECT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_FAIL); });
        EXPECT_NE(out.find("oru_execute: a reset of the instance failed"), std::string::npos) << out;
        EXPECT_EQ(g_state_ran.forward + g_state_ran.events, 0);
        EXPECT_TRUE(ports.output_untouched());
        // Resetting one layer does not settle the others.
        g_fake_ops.reset_result = ORU_SUCCESS;
        oru_layer_reset_t one{ORU_RESET_FLAG_ONE_LAYER, 1};
        ASSERT_EQ(oru_reset(inst.handle, &one), ORU_SUCCESS);
        captured_stdout([&] { EXPECT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_FAIL); });
        EXPECT_EQ(g_state_ran.forward, 0);
        // A reset of every layer does.
        oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
        ASSERT_EQ(oru_reset(inst.handle, &all), ORU_SUCCESS);
        ASSERT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_SUCCESS);
        EXPECT_EQ(g_state_ran.forward, 2);
        EXPECT_EQ(ports.out.bytes()[0], 0x11);
    }
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(CallStateTest, NothingRunsAfterAFailedScratchRebindUntilAScratchBufferIsBound)
{
    ModelUnderTest m(accelerator_model());
    Instance inst;
    StatePorts ports;
    ASSERT_NO_FATAL_FAILURE(start_running(m, inst, ports));
    g_state_ran = StateRan{};
    memset(ports.out.ptr, 0xEE, 64);

    const uint32_t size = inst.scratch->size;
    LowBuffer second(size);
    LowBuffer third(size);
    oru_memory_info_t s2{second.ptr, size, ORU_MEM_TYPE_DDR};
    oru_memory_info_t s3{third.ptr, size, ORU_MEM_TYPE_DDR};
    g_fake_offload.reset_scratch_result = ORU_FAIL;
    captured_stdout([&] { EXPECT_EQ(oru_set_property(inst.handle, ORU_PROP_SCRATCH_MEM, &s2), ORU_FAIL); });
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_FAIL); });
    EXPECT_NE(out.find("could not be bound to the new scratch buffer"), std::string::npos) << out;
    // The same buffer again changes nothing: still refused.
    g_fake_offload.reset_scratch_result = ORU_SUCCESS;
    ASSERT_EQ(oru_set_property(inst.handle, ORU_PROP_SCRATCH_MEM, &s2), ORU_SUCCESS);
    captured_stdout([&] { EXPECT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_FAIL); });
    EXPECT_EQ(g_state_ran.load2 + g_state_ran.forward, 0);
    EXPECT_TRUE(ports.output_untouched());
    // A buffer bound in full lets it run.
    ASSERT_EQ(oru_set_property(inst.handle, ORU_PROP_SCRATCH_MEM, &s3), ORU_SUCCESS);
    ASSERT_EQ(oru_execute(inst.handle, &ports.batch, 1), ORU_SUCCESS);
    EXPECT_EQ(g_state_ran.forward, 2);
    EXPECT_EQ(ports.out.bytes()[0], 0x11);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

TEST_F(CallStateTest, EveryCallRefusesTheHandleOfAFailedInit)
{
    mw::ModelDesc d = host_model();
    d.layers[0].outputs = {0};  // a layer output named as the model's constant
    ModelUnderTest m(d);
    oruh_t handle = reinterpret_cast<oruh_t>(0x1234);
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_init(&handle, &m.info, 0), ORU_INVALID_MODEL); });
    EXPECT_NE(out.find("Layer 0 (type 20) writes tensor 0, its output 0, which is constant data of the model"),
              std::string::npos)
        << out;
    ASSERT_EQ(handle, nullptr);
    EXPECT_EQ(m.table()->size, 0u);

    StatePorts ports;
    oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
    oru_memory_info_t mem{};
    struct Call {
        const char *name;
        std::function<ORU_RESULT()> call;
        ORU_RESULT expected;
        const char *line;
    };
    const Call calls[] = {
        {"apply", [&] { return oru_apply(handle); }, ORU_INVALID_HANDLE, "oru_apply: invalid oru handle"},
        {"execute", [&] { return oru_execute(handle, &ports.batch, 1); }, ORU_INVALID_HANDLE,
         "oru_execute: invalid oru handle"},
        {"reset", [&] { return oru_reset(handle, &all); }, ORU_INVALID_PARAMETER, "oru_reset: invalid oru handle"},
        {"set property", [&] { return oru_set_property(handle, ORU_PROP_SCRATCH_MEM, &mem); }, ORU_INVALID_PARAMETER,
         "Fail to set property 0"},
        {"get property", [&] { return oru_get_property(handle, ORU_PROP_SCRATCH_MEM, &mem); }, ORU_INVALID_PARAMETER,
         "Fail to get property 0"},
        {"deinit", [&] { return oru_deinit(handle); }, ORU_INVALID_HANDLE, "Null handle passed"},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        out = captured_stdout([&] { EXPECT_EQ(c.call(), c.expected); });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(g_state_ran.load2 + g_state_ran.forward + g_state_ran.reset, 0);
    EXPECT_TRUE(ports.output_untouched());
}

// The real ARGMAX row: its init refuses an output of 128 positions for an
// input of 192 along its walk, so the apply fails. The execute that follows
// must not run it: its forward would write 768 bytes into the 512-byte
// output (a caller buffer of exactly that size here).
TEST_F(CallStateTest, RefusedArgmaxIsNotRunByALaterExecute)
{
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 7;
    d.model_name = "argmax";
    d.scratch_mem_size = 2048;
    mw::TensorSpec in;
    in.flags = 0x4 | 0x40000000;
    in.dims = {4, 192};
    in.mem_offset = 0;
    in.size = 768;
    mw::TensorSpec outt;
    outt.flags = 0x4 | 0x80000000;
    outt.data_type = ORU_DATA_TYPE_S32;
    outt.dims = {128};
    outt.mem_offset = 1024;
    outt.size = 512;
    d.tensors = {in, outt};
    ArgMax_Offline rec{};
    rec.axis = 0;
    rec.keepdims = 0;
    mw::LayerSpec argmax;
    argmax.type = ORU_LAYER_TYPE_ARGMAX;
    const auto *body = reinterpret_cast<const uint8_t *>(&rec) + sizeof(oru_op_layer_offline);
    argmax.body.assign(body, body + sizeof(rec) - sizeof(oru_op_layer_offline));
    argmax.inputs = {0};
    argmax.outputs = {1};
    d.layers = {argmax};
    d.model_inputs = {0};
    d.model_outputs = {1};
    d.runtime_info_size = 512;
    ModelUnderTest m(d);
    Instance inst;
    ASSERT_EQ(oru_init(&inst.handle, &m.info, 0), ORU_SUCCESS);
    ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
    std::string out = captured_stdout([&] { EXPECT_EQ(oru_apply(inst.handle), ORU_FAIL); });
    EXPECT_NE(out.find("Invalid output for axis 0: 128 elements of 4 bytes."), std::string::npos) << out;

    LowBuffer input(768);
    memset(input.ptr, 1, 768);
    auto *output = static_cast<uint8_t *>(malloc(512));  // exactly the tensor's size
    memset(output, 0xEE, 512);
    oru_buffer_info_t ins[1] = {{0, input.ptr, 768, ORU_DATA_TYPE_S8, ORU_MEM_TYPE_DDR}};
    oru_buffer_info_t outs[1] = {{0, output, 512, ORU_DATA_TYPE_S32, ORU_MEM_TYPE_DDR}};
    oru_batch_info_t batch{ins, 1, outs, 1};
    out = captured_stdout([&] { EXPECT_NE(oru_execute(inst.handle, &batch, 1), ORU_SUCCESS); });
    EXPECT_NE(out.find("oru_execute: the instance is not applied"), std::string::npos) << out;
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(output[i], 0xEE) << i;
    }
    free(output);
    EXPECT_EQ(oru_deinit(inst.handle), ORU_SUCCESS);
}

}  // namespace
