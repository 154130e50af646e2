// Building online tensors, online layers and the model I/O lists from a
// written model: a round trip from the writer's description to the objects
// the execution loop walks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "oru_op_tables.h"

namespace {

// Object size the fake load writes: the header and 16 bytes of its own.
constexpr int16_t kFakeObjectSize = static_cast<int16_t>(sizeof(oru_op_layer) + 16);

std::vector<const oru_op_layer *> g_loaded;
ORU_RESULT g_load_result = ORU_SUCCESS;
int32_t g_fail_index = -1;  // the layer whose load returns g_load_result
int16_t g_load_size = kFakeObjectSize;

ORU_RESULT fake_load(oru_op_layer *layer)
{
    g_loaded.push_back(layer);
    layer->size = g_load_size;
    return layer->layer_index == g_fail_index ? g_load_result : ORU_SUCCESS;
}

// Layers marked for the accelerator are accepted only in a model that
// declares one: builder 5.5 with platform flag bit 0 (no core query).
void declare_accelerator(mw::ModelDesc *desc)
{
    desc->builder_minor = 5;
    desc->platform_flag = 0x1;
}

// Parses the model, binds online tensors and prepares a layer area of exactly
// the size the layers need, with NO_OP (and GEMM) loads replaced by the fake.
class LayerLoading : public testing::Test {
protected:
    void SetUp() override
    {
        fake_adaptor_reset();
        saved_no_op_ = oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP];
        saved_gemm_ = oru_op_init_fptr_table[ORU_LAYER_TYPE_GEMM];
        oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP].load = fake_load;
        oru_op_init_fptr_table[ORU_LAYER_TYPE_GEMM].load = fake_load;
        g_loaded.clear();
        g_load_result = ORU_SUCCESS;
        g_fail_index = -1;
        g_load_size = kFakeObjectSize;
    }

    void TearDown() override
    {
        oru_op_init_fptr_table[ORU_LAYER_TYPE_NO_OP] = saved_no_op_;
        oru_op_init_fptr_table[ORU_LAYER_TYPE_GEMM] = saved_gemm_;
        free(online_memory_);
        free(layer_memory_);
        free(persistent_);
    }

    // Returns the setup result; on success the context has online tensors.
    ORU_RESULT prepare(const mw::ModelDesc &desc)
    {
        captured_stdout([&] { parsed_ = parse_image(mw::write_model(desc)); });
        if (parsed_->setup_result != ORU_SUCCESS) {
            return parsed_->setup_result;
        }
        brell_ctx_t *ctx = parsed_->ctx;
        const uint32_t total = ctx->oru_model.offline_tensor_list.count;
        online_memory_ = calloc(1, oru_list_calculate_total_size(total, sizeof(oru_tensor_online)));
        ctx->online_tensors = static_cast<oru_list_interface_t *>(online_memory_);
        oru_list_init(ctx->online_tensors, total, sizeof(oru_tensor_online),
                      static_cast<uint8_t *>(online_memory_) + sizeof(oru_list_interface_t));
        area_size_ = static_cast<uint32_t>(sizeof(oru_op_layerList) + desc.layers.size() * sizeof(oru_op_layer *));
        for (const mw::LayerSpec &l : desc.layers) {
            area_size_ += static_cast<uint32_t>((l.inputs.size() + l.outputs.size()) * sizeof(oru_tensor_online *)) +
                          static_cast<uint32_t>(kFakeObjectSize);
        }
        layer_memory_ = calloc(1, area_size_);
        ctx->layers = static_cast<oru_op_layerList *>(layer_memory_);
        ctx->layers->count = static_cast<int32_t>(desc.layers.size());
        return initialize_online_tensors(ctx);
    }

    brell_ctx_t *ctx() { return parsed_->ctx; }
    oru_tensor_online *online(uint32_t id) { return online_tensor_list_get_element_ptr(ctx()->online_tensors, id); }

    std::unique_ptr<Parsed> parsed_;
    void *online_memory_ = nullptr;
    void *layer_memory_ = nullptr;
    void *persistent_ = nullptr;
    uint32_t area_size_ = 0;
    oru_op_init_fptr_t saved_no_op_{};
    oru_op_init_fptr_t saved_gemm_{};
};

TEST_F(LayerLoading, OnlineTensorsAreNumberedByDescriptorIndex)
{
    ASSERT_EQ(prepare(three_layer_model()), ORU_SUCCESS);
    for (uint32_t id = 0; id < 5; ++id) {
        ASSERT_NE(online(id)->offline_tensor, nullptr);
        EXPECT_EQ(online(id)->offline_tensor->index, id);
        EXPECT_EQ(online(id)->data, nullptr);
    }
    // Tensor 3 is persistent: its descriptor is the last one in the file.
    EXPECT_EQ(online(3)->offline_tensor, offline_tensor_list_get_element_ptr(&ctx()->oru_model.offline_tensor_list, 4));

    ctx()->online_tensors->count = 4;
    EXPECT_NE(captured_stdout([&] { EXPECT_EQ(initialize_online_tensors(ctx()), ORU_FAIL); })
                  .find("Offline tensors and online tensors number doesn't match"),
              std::string::npos);
    ctx()->online_tensors = nullptr;
    EXPECT_NE(captured_stdout([&] { EXPECT_EQ(initialize_online_tensors(ctx()), ORU_FAIL); })
                  .find("Invalid tensor lists"),
              std::string::npos);
}

TEST_F(LayerLoading, RoundTripOfLayersAndTheirTensors)
{
    mw::ModelDesc desc = three_layer_model();
    // Records in file order carry layer indices 2, 0, 1; one is a GEMM.
    desc.layers[0].layer_index = 2;
    desc.layers[1].layer_index = 0;
    desc.layers[2].layer_index = 1;
    desc.layers[1].type = ORU_LAYER_TYPE_GEMM;
    desc.layers[1].flags = 0x80 | 0x400;
    desc.exec_order = std::vector<int16_t>{2, 0, 1};
    declare_accelerator(&desc);
    ASSERT_EQ(prepare(desc), ORU_SUCCESS);
    ASSERT_EQ(load_oru_layers(ctx(), area_size_), ORU_SUCCESS);
    ASSERT_EQ(g_loaded.size(), 3u);

    struct Expect {
        int16_t layer_index;
        uint32_t type;
        uint32_t flags;
        std::vector<int16_t> inputs;
        std::vector<int16_t> outputs;
        bool model_io;
        size_t record;
    };
    const Expect expected[] = {
        {0, ORU_LAYER_TYPE_GEMM, 0x480, {2, -1}, {3}, false, 1},
        {1, ORU_LAYER_TYPE_NO_OP, 0x0, {3}, {4}, true, 2},
        {2, ORU_LAYER_TYPE_NO_OP, 0x0, {1, 0}, {2}, true, 0},
    };
    const oru_op_layerList *list = ctx()->layers;
    uint8_t *area_end = static_cast<uint8_t *>(layer_memory_) + area_size_;
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.layer_index);
        const oru_op_layer *layer = list->layers[e.layer_index];
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->layer_index, e.layer_index);
        EXPECT_EQ(layer->type, e.type);
        EXPECT_EQ(layer->flags, e.flags | (e.model_io ? ORU_LAYER_FLAG_MODEL_IO : 0u));
        EXPECT_EQ(layer->size, kFakeObjectSize);
        EXPECT_EQ(layer->oru_context, ctx());
        EXPECT_EQ(layer->kesu_context, nullptr);
        ASSERT_EQ(layer->input_count, static_cast<int16_t>(e.inputs.size()));
        ASSERT_EQ(layer->output_count, static_cast<int16_t>(e.outputs.size()));
        for (size_t k = 0; k < e.inputs.size(); ++k) {
            EXPECT_EQ(layer->input_tensors[k], e.inputs[k] < 0 ? nullptr : online(e.inputs[k]));
        }
        for (size_t k = 0; k < e.outputs.size(); ++k) {
            EXPECT_EQ(layer->output_tensors[k], online(e.outputs[k]));
        }
        // The tensor pointer arrays lie directly in front of the object.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(layer->output_tensors + layer->output_count),
                  reinterpret_cast<const uint8_t *>(layer));
        EXPECT_LE(reinterpret_cast<const uint8_t *>(layer) + layer->size, area_end);
        EXPECT_EQ(layer->offline_layer_ptr->layer_index, e.layer_index);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(layer->offline_layer_ptr),
                  parsed_->buffer->model() + mw::write_model(desc).layer_record_offsets[e.record]);
    }
    // Records are loaded in file order; the record's own bytes follow its head.
    EXPECT_EQ(g_loaded[0]->layer_index, 2);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(g_loaded[0]->offline_layer_ptr)[16], 0xAA);
    EXPECT_EQ(g_loaded[0]->offline_layer_ptr->size, 20);
    // The objects exactly fill the planned area.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(g_loaded[2]) + g_loaded[2]->size, area_end);

    // The execution table and the layer list agree.
    const oru_section_exec_table *exec = ctx()->oru_model.oru_exec_table;
    ASSERT_EQ(exec->layer_num, 3u);
    EXPECT_EQ(list->layers[exec->layer_id[0]], g_loaded[0]);
}

// Linked-group marks (head, last member, skippable member), the model-I/O
// mark and the low-power-island mark are the runtime's own: a record carrying
// them has them cleared, while the bits a model sets pass through; the
// model-I/O mark is set only where the layer touches a model input or output.
// Layer 1 is an accelerator GEMM, the one kind of layer whose record may carry
// the skippable mark (0x200, within 0x1DF8D): the linking alone sets it.
TEST_F(LayerLoading, RecordFlagsThatOnlyTheRuntimeSetsAreCleared)
{
    struct Case {
        uint32_t record_flags;
        uint32_t online_flags;
    };
    // Layer indices 0 and 2 touch a model input or output, layer 1 does not.
    const Case cases[] = {
        {0x20000000u | 0x480u, 0x480u | ORU_LAYER_FLAG_MODEL_IO},
        {0x10000000u | 0x8000000u | 0x0001DF8Du | 0x20000u, 0x0001DD8Du | 0x20000u},
        {0x40000000u | 0x8000000u | 0x1u, 0x1u | ORU_LAYER_FLAG_MODEL_IO},
    };
    mw::ModelDesc desc = three_layer_model();
    for (size_t i = 0; i < 3; ++i) {
        desc.layers[i].flags = cases[i].record_flags;
    }
    // Layers 0 and 1 carry the adaptor's mark 0x400, which only an
    // accelerator layer may carry in: both are GEMMs.
    desc.layers[0].type = ORU_LAYER_TYPE_GEMM;
    desc.layers[1].type = ORU_LAYER_TYPE_GEMM;
    declare_accelerator(&desc);
    ASSERT_EQ(prepare(desc), ORU_SUCCESS);
    ASSERT_EQ(load_oru_layers(ctx(), area_size_), ORU_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const oru_op_layer *layer = ctx()->layers->layers[i];
        EXPECT_EQ(layer->flags, cases[i].online_flags);
        // The record itself stays as the file has it.
        EXPECT_EQ(layer->offline_layer_ptr->flags, cases[i].record_flags);
    }
}

TEST_F(LayerLoading, LowPowerIslandClientMarksEveryLayer)
{
    ASSERT_EQ(prepare(three_layer_model()), ORU_SUCCESS);
    ctx()->status_flags |= BRELL_STATUS_LPI_CLIENT;
    ASSERT_EQ(load_oru_layers(ctx(), area_size_), ORU_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(ctx()->layers->layers[i]->flags & ORU_LAYER_FLAG_LPI_CLIENT, 0u);
    }
}

TEST_F(LayerLoading, MissingOrFailingLoadStopsLoading)
{
    struct Case {
        const char *name;
        uint32_t type;
        ORU_RESULT load_result;
        ORU_RESULT expected;
        const char *message;
    };
    const Case cases[] = {
        {"empty row", ORU_LAYER_TYPE_RELU, ORU_SUCCESS, ORU_FAIL,
         "load function is missing for layer index 1 type 2\nlayer load failed, ret = 1, type = 2, index = 1\n"
         "Failed to load oru layers."},
        {"type beyond the table", 88, ORU_SUCCESS, ORU_FAIL, "load function is missing for layer index 1 type 88"},
        {"load fails", ORU_LAYER_TYPE_NO_OP, ORU_INVALID_PARAMETER, ORU_INVALID_PARAMETER,
         "load function failed for layer index 1 type 20\nlayer load failed, ret = 5, type = 20, index = 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc desc = three_layer_model();
        desc.layers[1].type = c.type;
        ASSERT_EQ(prepare(desc), ORU_SUCCESS);
        g_loaded.clear();
        g_fail_index = 1;
        g_load_result = c.load_result;
        std::string out;
        ORU_RESULT ret = ORU_SUCCESS;
        out = captured_stdout([&] { ret = load_oru_layers(ctx(), area_size_); });
        EXPECT_EQ(ret, c.expected);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(ctx()->layers->layers[1], nullptr);
        free(online_memory_);
        free(layer_memory_);
        online_memory_ = layer_memory_ = nullptr;
    }
}

TEST_F(LayerLoading, StaysInsideTheLayerArea)
{
    ASSERT_EQ(prepare(three_layer_model()), ORU_SUCCESS);
    std::string out;
    // One byte short of the last object.
    out = captured_stdout([&] { EXPECT_EQ(load_oru_layers(ctx(), area_size_ - 1), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("outside the layer area"), std::string::npos) << out;

    // A load that claims a larger object than the area holds.
    g_load_size = static_cast<int16_t>(kFakeObjectSize + 64);
    out = captured_stdout([&] { EXPECT_EQ(load_oru_layers(ctx(), area_size_), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("outside the layer area"), std::string::npos) << out;

    // An area that cannot even hold the list head.
    out = captured_stdout([&] { EXPECT_EQ(load_oru_layers(ctx(), 8), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("cannot list 3 layers"), std::string::npos) << out;
}

TEST_F(LayerLoading, ModelInputAndOutputLists)
{
    mw::ModelDesc desc = three_layer_model();
    // A second model input that no layer writes (a layer may not write the
    // caller's input).
    desc.tensors.push_back(desc.tensors[1]);
    desc.tensors.back().mem_offset = 192;
    desc.model_inputs = {1, 5};
    ASSERT_EQ(prepare(desc), ORU_SUCCESS);
    // Persistent sections 2 and 3 of a hand-made plan.
    const uint32_t in_size = static_cast<uint32_t>(oru_list_calculate_total_size(2, sizeof(oru_tensor_online *)));
    const uint32_t out_size = static_cast<uint32_t>(oru_list_calculate_total_size(1, sizeof(oru_tensor_online *)));
    persistent_ = calloc(1, 256);
    brell_ctx_t *c = ctx();
    c->oru_mem_buffer[ORU_MEM_BUFFER_TYPE_PERSISTENT].addr = persistent_;
    c->mem_cfg.persistent_mem_section_offset[ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR] = 0;
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR] = in_size;
    c->mem_cfg.persistent_mem_section_offset[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = 128;
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = out_size;
    ASSERT_EQ(initialize_io_tensor(c), ORU_SUCCESS);
    ASSERT_EQ(c->model_input_tensors, persistent_);
    EXPECT_EQ(c->model_input_tensors->count, 2u);
    EXPECT_EQ(c->model_input_tensors->elem_size, sizeof(oru_tensor_online *));
    EXPECT_EQ(online_tensor_ptr_list_get_element(c->model_input_tensors, 0), online(1));
    EXPECT_EQ(online_tensor_ptr_list_get_element(c->model_input_tensors, 1), online(5));
    ASSERT_EQ(reinterpret_cast<uint8_t *>(c->model_output_tensors), static_cast<uint8_t *>(persistent_) + 128);
    EXPECT_EQ(c->model_output_tensors->count, 1u);
    EXPECT_EQ(online_tensor_ptr_list_get_element(c->model_output_tensors, 0), online(4));

    // A section smaller than its list, and a missing section.
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = out_size - 1;
    std::string out = captured_stdout([&] { EXPECT_EQ(initialize_io_tensor(c), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("Runtime error: tensor_ptr_list == NULL returned 7"), std::string::npos) << out;
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR] = 0;
    out = captured_stdout([&] { EXPECT_EQ(initialize_io_tensor(c), ORU_RESOURCE_FAILURE); });
    EXPECT_NE(out.find("tensor_ptr_list == NULL"), std::string::npos);
}

TEST_F(LayerLoading, ModelIoWithAnAbsentTensorIsRefused)
{
    mw::ModelDesc desc = three_layer_model();
    desc.model_outputs = {4, -1};
    ASSERT_EQ(prepare(desc), ORU_SUCCESS);
    persistent_ = calloc(1, 256);
    brell_ctx_t *c = ctx();
    c->oru_mem_buffer[ORU_MEM_BUFFER_TYPE_PERSISTENT].addr = persistent_;
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR] = 64;
    c->mem_cfg.persistent_mem_section_offset[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = 128;
    c->mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR] = 64;
    const std::string out = captured_stdout([&] { EXPECT_EQ(initialize_io_tensor(c), ORU_FAIL); });
    EXPECT_NE(out.find("Failed to get model output tensor [1]"), std::string::npos);
}

TEST(SectionAccess, PlannedSectionsAndNodeConfigurationCopy)
{
    brell_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    uint8_t persistent[512] = {};
    uint8_t hw_cfgs[128] = {};
    ctx.oru_mem_buffer[ORU_MEM_BUFFER_TYPE_PERSISTENT].addr = persistent;
    ctx.mem_cfg.persistent_mem_section_offset[ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG] = 256;
    ctx.mem_cfg.persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG] = 128;
    ctx.oru_model.oru_hw_cfgs_section = hw_cfgs;

    // Before set-up, and for the owner, the model's own section.
    EXPECT_EQ(brell_get_hw_cfg(&ctx), hw_cfgs);
    ctx.status_flags = BRELL_STATUS_INITIALISED;
    EXPECT_EQ(brell_get_hw_cfg(&ctx), persistent + 256);
    ctx.flags = BRELL_FLAG_MODEL_OWNER;
    EXPECT_EQ(brell_get_hw_cfg(&ctx), hw_cfgs);
    EXPECT_EQ(brell_get_hw_cfg(nullptr), nullptr);
    EXPECT_EQ(brell_get_voting_cycles(&ctx), nullptr);

    EXPECT_EQ(get_oru_mem_section_addr(&ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, 0), nullptr);  // empty
    const std::string out = captured_stdout([&] {
        EXPECT_EQ(get_oru_mem_section_addr(&ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, 9), nullptr);
        EXPECT_EQ(get_oru_mem_section_addr(&ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, 2), nullptr);
        EXPECT_EQ(get_oru_mem_section_size(&ctx, ORU_MEM_BUFFER_TYPE_MODEL, 0), 0u);
    });
    EXPECT_NE(out.find("Failed at getting address of persistent mem section"), std::string::npos);
    EXPECT_NE(out.find("Failed at getting address of scratch mem section"), std::string::npos);
    EXPECT_NE(out.find("only scratch and persistent memory are supported"), std::string::npos);

    store_err_info(&ctx, 9, 123, "file");
    EXPECT_EQ(ctx.err_info.err_code, 9);
    EXPECT_EQ(ctx.err_info.line_number, 123u);
}

}  // namespace
