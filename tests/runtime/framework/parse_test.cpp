// Parsing a validated model: section index, model info, tensor metadata, model
// name, accelerator requirement, and the checks that refuse malformed models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "load_models.h"
#include "model_fixture.h"

namespace {

class ModelParsing : public testing::Test {
protected:
    void SetUp() override { fake_adaptor_reset(); }
};

TEST_F(ModelParsing, WrittenModelParsesIntoModelInfo)
{
    const mw::ModelDesc desc = three_layer_model();
    const mw::ModelImage image = mw::write_model(desc);
    std::unique_ptr<Parsed> p;
    captured_stdout([&] { p = parse_image(image); });
    ASSERT_EQ(p->validate_result, ORU_SUCCESS);
    ASSERT_EQ(p->setup_result, ORU_SUCCESS);
    const oru_model_info &m = p->ctx->oru_model;
    uint8_t *model = p->buffer->model();

    EXPECT_EQ(reinterpret_cast<uint8_t *>(m.oru_graph), model + image.section_offset(mw::kGraph));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(m.oru_exec_table), model + image.section_offset(mw::kExecTable));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(m.oru_layer_io), model + image.section_offset(mw::kLayerIo));
    EXPECT_EQ(m.oru_runtime_blob, model + image.section_offset(mw::kRuntimeInfo));
    EXPECT_EQ(m.oru_runtime_blob_size, desc.runtime_info_size);
    EXPECT_EQ(m.tensor_data_start, model + image.section_offset(mw::kTensorData));
    EXPECT_EQ(m.tensor_data_size, 4u);
    EXPECT_EQ(m.offline_layer_size, image.find(mw::kGraph)->data_size - 8);
    EXPECT_EQ(m.oru_hw_cfgs_section, nullptr);
    EXPECT_EQ(m.platform_info, nullptr);

    // Descriptors are grouped constant, scratch, persistent.
    EXPECT_EQ(m.tensor_count[0], 1u);
    EXPECT_EQ(m.tensor_count[1], 3u);
    EXPECT_EQ(m.tensor_count[2], 1u);
    EXPECT_EQ(m.tensors[0]->index, 0);
    EXPECT_EQ(m.tensors[1]->index, 1);
    EXPECT_EQ(m.tensors[2]->index, 3);
    EXPECT_EQ(m.offline_tensor_list.count, 5u);
    EXPECT_EQ(m.offline_tensor_list.elem_size, 80u);
    EXPECT_EQ(offline_tensor_list_get_element_ptr(&m.offline_tensor_list, 4)->index, 3);

    ASSERT_NE(p->ctx->model_name, nullptr);
    EXPECT_STREQ(p->ctx->model_name, "three_layers");
    EXPECT_EQ(p->ctx->flags & BRELL_FLAG_USES_MLA, 0u);
    EXPECT_EQ(g_fake_adaptor.init_calls, 0);  // no accelerator: no driver query

    EXPECT_EQ(get_layer_input_tensor_count(&m, 0), 2);
    EXPECT_EQ(get_layer_output_tensor_count(&m, 0), 1);
    EXPECT_EQ(get_layer_nth_input_tensor_id(&m, 1, 1), -1);
    EXPECT_EQ(get_layer_nth_output_tensor_id(&m, 2, 0), 4);
    EXPECT_EQ(get_layer_nth_input_tensor_id(&m, -1, 0), 1);
    EXPECT_EQ(get_layer_nth_input_tensor_id(&m, 0, 2), -1);
    EXPECT_EQ(get_layer_input_tensor_count(&m, 3), -1);
    EXPECT_EQ(get_layer_input_tensor_count(nullptr, 0), -1);

    const oru_parser_instance_t *parser = p->ctx->oru_parser;
    EXPECT_EQ(oru_model_parser_get_section_addr(parser, ORU_SECTION_TYPE_GRAPH), model + image.section_offset(mw::kGraph));
    EXPECT_EQ(oru_model_parser_get_section_size(parser, ORU_SECTION_TYPE_GRAPH), image.find(mw::kGraph)->data_size);
    EXPECT_EQ(oru_model_parser_get_section_addr(parser, 16), nullptr);
    EXPECT_EQ(oru_model_parser_get_section_size(parser, ORU_SECTION_TYPE_HW_CFGS), 0u);
    EXPECT_EQ(oru_model_parser_get_model_ctx(parser), m.oru_runtime_blob);
    EXPECT_EQ(oru_model_parser_get_section_addr(nullptr, 0), nullptr);
    EXPECT_NE(captured_stdout([] { oru_model_parser_get_model_ctx(nullptr); }).find("Parser is null"),
              std::string::npos);
    EXPECT_FALSE(oru_model_parser_is_new_path(parser));
}

TEST_F(ModelParsing, PrecompiledPathNeedsAllThreeSections)
{
    struct Case {
        std::vector<uint32_t> types;
        bool new_path;
    };
    const Case cases[] = {
        {{mw::kHalMeta, mw::kHwCfgs, mw::kVotingCycles}, true},
        {{mw::kHalMeta, mw::kHwCfgs}, false},
        {{mw::kHwCfgs, mw::kVotingCycles}, false},
    };
    for (const Case &c : cases) {
        mw::ModelDesc desc = three_layer_model();
        for (uint32_t t : c.types) {
            desc.extra_sections.push_back(mw::RawSection{t, std::vector<uint8_t>(128, 0), 64});
        }
        std::unique_ptr<Parsed> p;
        captured_stdout([&] { p = parse_image(mw::write_model(desc)); });
        ASSERT_EQ(p->setup_result, ORU_SUCCESS);
        EXPECT_EQ(oru_model_parser_is_new_path(p->ctx->oru_parser), c.new_path);
        const bool has_hw_cfgs = std::find(c.types.begin(), c.types.end(), mw::kHwCfgs) != c.types.end();
        EXPECT_EQ(brell_get_hw_cfg(p->ctx) != nullptr, has_hw_cfgs);
        const bool has_votes = std::find(c.types.begin(), c.types.end(), mw::kVotingCycles) != c.types.end();
        EXPECT_EQ(brell_get_voting_cycles(p->ctx) != nullptr, has_votes);
    }
}

TEST_F(ModelParsing, DuplicateSectionLaterHeaderWins)
{
    mw::ModelDesc desc = three_layer_model();
    // A second STRING section naming the model "second".
    std::vector<uint8_t> strings = {1, 0, 0, 0, 7, 0, 0, 0, 16, 0, 0, 0, 6, 0, 0, 0};
    for (char ch : std::string("second")) {
        strings.push_back(static_cast<uint8_t>(ch));
    }
    strings.push_back(0);
    strings.push_back(0);
    desc.extra_sections.push_back(mw::RawSection{mw::kString, strings, 0});
    const mw::ModelImage image = mw::write_model(desc);
    std::unique_ptr<Parsed> p;
    captured_stdout([&] { p = parse_image(image); });
    ASSERT_EQ(p->setup_result, ORU_SUCCESS);
    EXPECT_STREQ(p->ctx->model_name, "second");
    EXPECT_EQ(oru_model_parser_get_section_size(p->ctx->oru_parser, ORU_SECTION_TYPE_STRING), strings.size());
}

TEST_F(ModelParsing, NameStringIdRange)
{
    for (uint32_t id : {0u, 1u, 2u, 3u}) {
        mw::ModelDesc desc = three_layer_model();
        desc.model_name_string_id = id;
        std::unique_ptr<Parsed> p;
        const std::string out = captured_stdout([&] { p = parse_image(mw::write_model(desc)); });
        if (id < 3) {
            ASSERT_EQ(p->setup_result, ORU_SUCCESS) << out;
            const char *names[] = {"three_layers", "layer_a", "layer_b"};
            EXPECT_STREQ(p->ctx->model_name, names[id]);
        } else {
            EXPECT_EQ(p->setup_result, ORU_INVALID_MODEL);
            EXPECT_NE(out.find("The model name string id 3 is bigger than the string num 3 of the string section"),
                      std::string::npos);
            EXPECT_NE(out.find("fail to parse the model strings"), std::string::npos);
        }
    }
    // Without a STRING section the model has no name.
    mw::ModelDesc unnamed = three_layer_model();
    unnamed.model_name.clear();
    unnamed.strings.clear();
    std::unique_ptr<Parsed> p;
    captured_stdout([&] { p = parse_image(mw::write_model(unnamed)); });
    ASSERT_EQ(p->setup_result, ORU_SUCCESS);
    EXPECT_EQ(p->ctx->model_name, nullptr);
}

// A corruption of a written three-layer model and how parsing must refuse it.
struct ParseCase {
    const char *name;
    std::function<void(mw::ModelDesc &)> describe;
    std::function<void(mw::ModelImage &)> corrupt;
    ORU_RESULT expected;
    const char *message;
    bool parser_fails;  // the section index itself cannot be built
};

uint32_t graph_head(const mw::ModelImage &i)
{
    return i.section_offset(mw::kGraph);
}

// Runs each case through validation and parsing; every one must be refused
// with its result and line, and nothing may be read or written outside the
// model buffer (the sanitizer build checks the latter).
void run_parse_cases(const std::vector<ParseCase> &cases)
{
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adaptor_reset();
        mw::ModelDesc desc = three_layer_model();
        if (c.describe) {
            c.describe(desc);
        }
        mw::ModelImage image = mw::write_model(desc);
        if (c.corrupt) {
            c.corrupt(image);
        }
        std::unique_ptr<Parsed> p;
        const std::string out = captured_stdout([&] { p = parse_image(image); });
        ASSERT_EQ(p->validate_result, ORU_SUCCESS) << out;
        if (c.parser_fails) {
            EXPECT_EQ(p->ctx->oru_parser, nullptr);
        } else {
            EXPECT_EQ(p->setup_result, c.expected) << out;
        }
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(ModelParsing, RefusesBrokenSectionTables)
{
    run_parse_cases({
        {"unknown section type", [](mw::ModelDesc &d) { d.extra_sections.push_back(mw::RawSection{16, {0}, 0}); },
         nullptr, ORU_FAIL, "Unrecognized model section: 16", true},
        {"no GRAPH", [](mw::ModelDesc &d) { d.omit_sections = {mw::kGraph}; }, nullptr, ORU_FAIL, "Invalid oru model",
         false},
        {"no EXEC_TABLE", [](mw::ModelDesc &d) { d.omit_sections = {mw::kExecTable}; }, nullptr, ORU_FAIL,
         "Invalid oru model", false},
        {"no RUNTIME_INFO", [](mw::ModelDesc &d) { d.omit_sections = {mw::kRuntimeInfo}; }, nullptr, ORU_FAIL,
         "Invalid oru model", false},
        {"GRAPH shorter than its head", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.find(mw::kGraph)->header_offset + 4, 4); }, ORU_FAIL,
         "Invalid oru model", false},
        {"no sections at all", nullptr, [](mw::ModelImage &i) { i.put_u32(mw::header_offset::kSectionNum, 0); },
         ORU_FAIL, "Invalid oru model", false},
        {"more layers than record heads fit", nullptr,
         [](mw::ModelImage &i) { i.put_u32(graph_head(i), 1000); }, ORU_FAIL, "Invalid layer size", false},
        {"no TENSOR_META", [](mw::ModelDesc &d) { d.omit_sections = {mw::kTensorMeta}; }, nullptr, ORU_FAIL,
         "Invalid tensor metadata", false},
        {"TENSOR_META one byte short", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *s = i.find(mw::kTensorMeta);
             i.put_u32(s->header_offset + 4, s->data_size - 1);
         },
         ORU_FAIL, "Invalid tensor metadata", false},
        {"TENSOR_META total one above its descriptors", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kTensorMeta), 6); }, ORU_FAIL,
         "Invalid tensor metadata", false},
        {"misaligned structured section", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *s = i.find(mw::kLayerIo);
             i.put_u32(s->header_offset + 8, s->data_offset + 2);
             i.put_u32(s->header_offset + 4, s->data_size - 4);
         },
         ORU_INVALID_MODEL, "is not 4-byte aligned", false},
    });
}

TEST_F(ModelParsing, RefusesInconsistentTensorMetadata)
{
    run_parse_cases({
        {"group counts disagree with the total", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kTensorMeta) + 20, 4); }, ORU_INVALID_MODEL,
         "do not add up to 5 tensors", false},
        {"descriptor index equal to the total", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.descriptor_offsets[0] + mw::tensor_offset::kIndex, 5); },
         ORU_INVALID_MODEL, "has index 5 outside the 5 tensors", false},
        {"two descriptors with one index", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.descriptor_offsets[2] + mw::tensor_offset::kIndex, 0); },
         ORU_INVALID_MODEL, "Tensor index 0 is used by two descriptors", false},
    });
}

TEST_F(ModelParsing, RefusesLayerIoOutsideItsSection)
{
    run_parse_cases({
        {"entry offset at the section end", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *s = i.find(mw::kLayerIo);
             i.put_u32(s->data_offset + 4 + 4 * 2, s->data_size);
         },
         ORU_INVALID_MODEL, "Layer io entry 2 at offset", false},
        {"odd entry offset", nullptr,
         [](mw::ModelImage &i) {
             const mw::SectionPlace *s = i.find(mw::kLayerIo);
             i.put_u32(s->data_offset + 4, i.get_u32(s->data_offset + 4) + 1);
         },
         ORU_INVALID_MODEL, "Layer io entry 0 at offset", false},
        {"tensor ids running past the section", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.layer_io_entry_offsets[3], 1000); }, ORU_INVALID_MODEL,
         "Layer io entry 3 at offset", false},
        {"entry table larger than the section", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kLayerIo), 0x40000000u); }, ORU_INVALID_MODEL,
         "cannot hold its entry table", false},
        {"fewer entries than layers", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kLayerIo), 3); }, ORU_INVALID_MODEL,
         "has 3 entries for 3 layers", false},
        {"tensor id equal to the total", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.layer_io_entry_offsets[1] + 4, 5); }, ORU_INVALID_MODEL,
         "names tensor 5 outside the 5 tensors", false},
        {"tensor id below -1", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.layer_io_entry_offsets[2] + 4, static_cast<uint16_t>(-2)); },
         ORU_INVALID_MODEL, "names tensor -2", false},
        {"layers without LAYER_IO", [](mw::ModelDesc &d) { d.omit_sections = {mw::kLayerIo}; }, nullptr,
         ORU_INVALID_MODEL, "has no layer io section", false},
    });
}

TEST_F(ModelParsing, RefusesBrokenGraphRecordsAndExecutionTable)
{
    auto record = [](const mw::ModelImage &i, size_t n) { return i.layer_record_offsets[n]; };
    run_parse_cases({
        {"record smaller than its head", nullptr,
         [&](mw::ModelImage &i) { i.put_u32(record(i, 1) + 4, 8); }, ORU_INVALID_MODEL,
         "Layer record 1 has invalid size 8", false},
        {"record size not a multiple of 4", nullptr,
         [&](mw::ModelImage &i) { i.put_u32(record(i, 0) + 4, 18); }, ORU_INVALID_MODEL,
         "Layer record 0 has invalid size 18", false},
        {"record running past GRAPH", nullptr,
         [&](mw::ModelImage &i) { i.put_u32(record(i, 2) + 4, 4096); }, ORU_INVALID_MODEL,
         "Layer record 2 has invalid size 4096", false},
        {"negative record size", nullptr,
         [&](mw::ModelImage &i) { i.put_u32(record(i, 2) + 4, 0xFFFFFFF0u); }, ORU_INVALID_MODEL,
         "Layer record 2 has invalid size -16", false},
        {"repeated layer index", nullptr, [&](mw::ModelImage &i) { i.put_u16(record(i, 2) + 12, 0); },
         ORU_INVALID_MODEL, "Layer record 2 has invalid or repeated layer index 0", false},
        {"layer index equal to the layer count", nullptr, [&](mw::ModelImage &i) { i.put_u16(record(i, 0) + 12, 3); },
         ORU_INVALID_MODEL, "invalid or repeated layer index 3", false},
        {"negative layer index", nullptr,
         [&](mw::ModelImage &i) { i.put_u16(record(i, 0) + 12, static_cast<uint16_t>(-1)); }, ORU_INVALID_MODEL,
         "invalid or repeated layer index -1", false},
        {"execution table names a missing layer", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.section_offset(mw::kExecTable) + 4 + 2, 3); }, ORU_INVALID_MODEL,
         "Execution table entry 1 names layer 3 outside the 3 layers", false},
        {"execution table names layer -1", nullptr,
         [](mw::ModelImage &i) { i.put_u16(i.section_offset(mw::kExecTable) + 4, static_cast<uint16_t>(-1)); },
         ORU_INVALID_MODEL, "names layer -1", false},
        {"execution table longer than its section", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kExecTable), 100); }, ORU_INVALID_MODEL,
         "cannot hold its layer ids", false},
        {"relocation table longer than its section",
         [](mw::ModelDesc &d) { d.relocation = mw::Relocation{5, 6, {mw::RelocationEntry{0, 0, 1, 0}}}; },
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kRelocation) + 12, 2); }, ORU_INVALID_MODEL,
         "Relocation table of 2 entries does not fit its section", false},
    });
}

// Layer io entry of layer `layer` (record position = layer index in the
// three-layer model) and the position of its first output id.
uint32_t output_id_offset(const mw::ModelImage &i, size_t layer)
{
    const uint32_t entry = i.layer_io_entry_offsets[layer + 1];
    return entry + 4 + 2u * i.get_u16(entry);
}

// A recurrent layer in place of layer 1, reading tensor 2 and writing tensor
// 3, with `constant_at` of its inputs naming the constant tensor 0 (the
// other inputs absent).
std::function<void(mw::ModelDesc &)> recurrent_layer(uint32_t type, size_t inputs, size_t constant_at)
{
    return [=](mw::ModelDesc &d) {
        d.layers[1].type = type;
        d.layers[1].inputs.assign(inputs, -1);
        d.layers[1].inputs[0] = 2;
        d.layers[1].inputs[constant_at] = 0;
    };
}

TEST_F(ModelParsing, RefusesLayersThatWriteConstantData)
{
    // Tensor 0 is the model's one constant; layer 0 reads it.
    run_parse_cases({
        {"layer output named as the constant (2 bytes of LAYER_IO)", nullptr,
         [](mw::ModelImage &i) { i.put_u16(output_id_offset(i, 0), 0); }, ORU_INVALID_MODEL,
         "Layer 0 (type 20) writes tensor 0, its output 0, which is constant data of the model", false},
        {"last layer's output named as the constant", nullptr,
         [](mw::ModelImage &i) { i.put_u16(output_id_offset(i, 2), 0); }, ORU_INVALID_MODEL,
         "Layer 2 (type 20) writes tensor 0, its output 0", false},
        {"second output named as the constant",
         [](mw::ModelDesc &d) { d.layers[1].outputs = {3, -1, 0}; }, nullptr, ORU_INVALID_MODEL,
         "Layer 1 (type 20) writes tensor 0, its output 2", false},
        {"LSTM cell state in constant data", recurrent_layer(ORU_LAYER_TYPE_LSTM, 13, 8), nullptr,
         ORU_INVALID_MODEL, "Layer 1 (type 8) writes tensor 0, its input 8", false},
        {"LSTM input product scratch in constant data", recurrent_layer(ORU_LAYER_TYPE_LSTM, 13, 9), nullptr,
         ORU_INVALID_MODEL, "its input 9", false},
        {"LSTM 32-bit state in constant data", recurrent_layer(ORU_LAYER_TYPE_LSTM, 13, 11), nullptr,
         ORU_INVALID_MODEL, "its input 11", false},
        {"GRU product scratch in constant data", recurrent_layer(ORU_LAYER_TYPE_GRU, 9, 6), nullptr,
         ORU_INVALID_MODEL, "Layer 1 (type 10) writes tensor 0, its input 6", false},
        {"GRU 32-bit state in constant data", recurrent_layer(ORU_LAYER_TYPE_GRU, 9, 8), nullptr,
         ORU_INVALID_MODEL, "its input 8", false},
        // Constants the layers only read.
        {"LSTM weights and initial state as constants", recurrent_layer(ORU_LAYER_TYPE_LSTM, 13, 1), nullptr,
         ORU_SUCCESS, "", false},
        {"GRU initial state as a constant", recurrent_layer(ORU_LAYER_TYPE_GRU, 9, 5), nullptr, ORU_SUCCESS, "",
         false},
        {"NO_OP reading the constant", nullptr, nullptr, ORU_SUCCESS, "", false},
    });
}

// The three-layer model's output, tensor 4, is written by layer 2.
TEST_F(ModelParsing, RefusesAModelOutputNoLayerWrites)
{
    // The model I/O entry lists inputs first: its output id is at position 1.
    auto model_output_id = [](mw::ModelImage &i) { return i.layer_io_entry_offsets[0] + 4 + 2u; };
    run_parse_cases({
        {"model output named as the model input (2 bytes of LAYER_IO)", nullptr,
         [&](mw::ModelImage &i) { i.put_u16(model_output_id(i), 1); }, ORU_INVALID_MODEL,
         "Model output 0 names tensor 1, which model input 0 names too: a tensor is bound to one caller buffer",
         false},
        {"model output named as the constant", nullptr, [&](mw::ModelImage &i) { i.put_u16(model_output_id(i), 0); },
         ORU_INVALID_MODEL, "Model output 0 (tensor 0) is written by no layer", false},
        {"model output that layer 1 writes",
         [](mw::ModelDesc &d) { d.tensors[3].flags |= 0x4u | 0x80000000u; },  // marked as a model output
         [&](mw::ModelImage &i) { i.put_u16(model_output_id(i), 3); }, ORU_SUCCESS, "", false},
        {"model output written as the state of an LSTM",
         [](mw::ModelDesc &d) {
             d.layers[1].type = ORU_LAYER_TYPE_LSTM;
             d.layers[1].inputs.assign(13, -1);
             d.layers[1].inputs[0] = 2;
             d.layers[1].inputs[8] = 4;
             d.layers[1].outputs = {3};
             d.layers[2].outputs = {2};
         },
         nullptr, ORU_SUCCESS, "", false},
    });
}

// A stateful recurrent layer (flag 0x20000 on a current builder, or a
// current record of an older builder) keeps its cell state (LSTM) or 32-bit
// hidden state (GRU) in its input 8 from one execution to the next: only the
// persistent buffer keeps it. Layer 1 keeps it in tensor 4, the model output
// (the caller's buffer, replaced at every run), in tensor 2 (scratch) or in
// tensor 3 (persistent); a stateless layer may keep its working values
// anywhere.
TEST_F(ModelParsing, RefusesAStatefulLayerThatKeepsItsStateOutsideThePersistentBuffer)
{
    auto keeps = [](uint32_t type, uint32_t flags, uint8_t version, int16_t state, uint8_t builder_minor) {
        return [=](mw::ModelDesc &d) {
            d.builder_minor = builder_minor;
            d.layers[1].type = type;
            d.layers[1].flags = flags;
            d.layers[1].version = version;
            d.layers[1].inputs.assign(type == ORU_LAYER_TYPE_LSTM ? 13 : 9, -1);
            d.layers[1].inputs[0] = 2;
            d.layers[1].inputs[8] = state;
            d.layers[1].outputs = {3};
            if (state == 4) {
                d.layers[2].outputs = {2};  // the model output is the state alone
            }
            if (state == 2) {
                d.layers[0].outputs = {2};
            }
        };
    };
    const uint32_t kStateful = ORU_LAYER_FLAG_STATEFUL;
    run_parse_cases({
        {"stateful LSTM, cell state in the model output", keeps(ORU_LAYER_TYPE_LSTM, kStateful, 1, 4, 7), nullptr,
         ORU_INVALID_MODEL,
         "Layer 1 (type 8) is stateful and keeps its state in tensor 4, its input 8, from one execution to the next, "
         "but that tensor lies in the caller's output buffer, which does not keep it",
         false},
        {"stateful GRU, 32-bit state in the model output", keeps(ORU_LAYER_TYPE_GRU, kStateful, 1, 4, 7), nullptr,
         ORU_INVALID_MODEL,
         "Layer 1 (type 10) is stateful and keeps its state in tensor 4, its input 8, from one execution to the "
         "next, but that tensor lies in the caller's output buffer",
         false},
        {"stateful GRU, 32-bit state in scratch", keeps(ORU_LAYER_TYPE_GRU, kStateful, 1, 2, 7), nullptr,
         ORU_INVALID_MODEL,
         "Layer 1 (type 10) is stateful and keeps its state in tensor 2, its input 8, from one execution to the "
         "next, but that tensor lies in the scratch buffer",
         false},
        {"older builder: a current LSTM record is stateful unflagged", keeps(ORU_LAYER_TYPE_LSTM, 0, 1, 4, 5),
         nullptr, ORU_INVALID_MODEL, "Layer 1 (type 8) is stateful and keeps its state in tensor 4", false},
        {"stateful LSTM, cell state persistent", keeps(ORU_LAYER_TYPE_LSTM, kStateful, 1, 3, 7), nullptr,
         ORU_SUCCESS, "", false},
        {"stateless LSTM, cell in the model output", keeps(ORU_LAYER_TYPE_LSTM, 0, 1, 4, 7), nullptr, ORU_SUCCESS, "",
         false},
        {"legacy GRU record (stateless), flagged", keeps(ORU_LAYER_TYPE_GRU, kStateful, 0, 4, 7), nullptr,
         ORU_SUCCESS, "", false},
    });
}

// Every type that writes one of its inputs says so: a model output that only
// such an input names (layer 1's input at that position, the layer's own
// output elsewhere) is written, and the same tensor at an input the type only
// reads is refused.
TEST_F(ModelParsing, ModelOutputWrittenAsAnInputItsTypeWrites)
{
    struct Written {
        uint32_t type, position;
    } const written[] = {
        {ORU_LAYER_TYPE_LSTM, 8},  {ORU_LAYER_TYPE_LSTM, 9},  {ORU_LAYER_TYPE_LSTM, 10},
        {ORU_LAYER_TYPE_LSTM, 11}, {ORU_LAYER_TYPE_GRU, 6},   {ORU_LAYER_TYPE_GRU, 7},
        {ORU_LAYER_TYPE_GRU, 8},   {ORU_LAYER_TYPE_SOFTMAX, 2}, {ORU_LAYER_TYPE_CONV1D, 3},
        {ORU_LAYER_TYPE_DIRECTPP, 5}, {ORU_LAYER_TYPE_SUPERCONV_v5, 6}, {ORU_LAYER_TYPE_SUPERCONV_v5, 7},
        {ORU_LAYER_TYPE_SUPERCONV_v5, 8}, {ORU_LAYER_TYPE_SUPERGEMM_v5, 6}, {ORU_LAYER_TYPE_SUPERADD_v5, 6},
        {ORU_LAYER_TYPE_SUPERSUB_v5, 6}, {ORU_LAYER_TYPE_SUPERMUL_v5, 6}, {ORU_LAYER_TYPE_SUPERDECONV_v5, 6},
        {ORU_LAYER_TYPE_SUPERDECONV_v5, 7}, {ORU_LAYER_TYPE_SUPERAVGPOOL_v5, 5},
        {ORU_LAYER_TYPE_SUPERMAXPOOL_v5, 5}, {ORU_LAYER_TYPE_LAYERNORM_v5, 3}, {ORU_LAYER_TYPE_SUPERSCALE, 6},
        {ORU_LAYER_TYPE_SUPERMIN, 6}, {ORU_LAYER_TYPE_SUPERMAX, 6},
    };
    auto as_input = [](uint32_t type, uint32_t position) {
        return [=](mw::ModelDesc &d) {
            d.layers[1].type = type;
            d.layers[1].inputs.assign(position + 1, -1);
            d.layers[1].inputs[0] = 2;
            d.layers[1].inputs[position] = 4;
            d.layers[1].outputs = {3};
            d.layers[2].outputs = {2};
        };
    };
    std::vector<ParseCase> cases;
    std::vector<std::string> names;
    names.reserve(sizeof(written) / sizeof(written[0]));
    for (const Written &w : written) {
        names.push_back("type " + std::to_string(w.type) + " writes its input " + std::to_string(w.position));
        cases.push_back({names.back().c_str(), as_input(w.type, w.position), nullptr, ORU_SUCCESS, "", false});
    }
    // Inputs the types only read: the fused product's weights, the LSTM's initial state.
    cases.push_back({"fused product reads its input 1", as_input(ORU_LAYER_TYPE_SUPERGEMM_v5, 1), nullptr,
                     ORU_INVALID_MODEL, "Model output 0 (tensor 4) is written by no layer", false});
    cases.push_back({"LSTM reads its input 5", as_input(ORU_LAYER_TYPE_LSTM, 5), nullptr, ORU_INVALID_MODEL,
                     "Model output 0 (tensor 4) is written by no layer", false});
    run_parse_cases(cases);
}

// Only the layers the execution table runs write anything: a table that
// never runs the layer a model output or a run layer's input comes from is
// refused with one line naming both.
TEST_F(ModelParsing, RefusesAnExecutionTableThatNeverRunsANeededLayer)
{
    auto entry = [](mw::ModelImage &i, uint32_t n) { return i.section_offset(mw::kExecTable) + 4 + 2 * n; };
    run_parse_cases({
        {"table of two entries", nullptr, [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kExecTable), 2); },
         ORU_INVALID_MODEL,
         "Model output 0 (tensor 4) is written only by layer 2, which the execution table never runs", false},
        {"empty table", nullptr, [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kExecTable), 0); },
         ORU_INVALID_MODEL, "is written only by layer 2, which the execution table never runs", false},
        {"last entry replaced by layer 0", nullptr, [&](mw::ModelImage &i) { i.put_u16(entry(i, 2), 0); },
         ORU_INVALID_MODEL, "is written only by layer 2, which the execution table never runs", false},
        {"entry 1 replaced by layer 2", nullptr, [&](mw::ModelImage &i) { i.put_u16(entry(i, 1), 2); },
         ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 1) reads tensor 3, which only layer 1 writes, and the execution table "
         "never runs layer 1",
         false},
        {"entry 0 replaced by layer 1", nullptr, [&](mw::ModelImage &i) { i.put_u16(entry(i, 0), 1); },
         ORU_INVALID_MODEL, "reads tensor 2, which only layer 0 writes", false},
        // Every layer runs, but layer 1 reads what layer 0 writes only after it.
        {"layers 0 and 1 exchanged", nullptr,
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 0), 1);
             i.put_u16(entry(i, 1), 0);
         },
         ORU_INVALID_MODEL,
         "Layer 1 (execution table entry 0) reads tensor 2, whose byte 0 (the scratch buffer) layer 0 writes only "
         "at entry 1, after it",
         false},
        {"layers 1 and 2 exchanged", nullptr,
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 1), 2);
             i.put_u16(entry(i, 2), 1);
         },
         ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 1) reads tensor 3, whose byte 0 (the persistent buffer) layer 1 writes "
         "only at entry 2, after it",
         false},
        {"a layer run twice", nullptr, [&](mw::ModelImage &i) { i.put_u16(entry(i, 1), 0); }, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 3, which only layer 1 writes, and the execution table "
         "never runs layer 1",
         false},
    });
}

// Two descriptors over the same bytes: what a layer reads is judged by the
// bytes of its home buffer (the memory plan's range of the descriptor, or the
// caller's buffer of a model input or output), whichever descriptor wrote
// them. Tensor 5 is added over bytes of tensor 2 (scratch, at 64) or tensor 3
// (persistent, at 0); layer 2 reads it in place of tensor 3.
TEST_F(ModelParsing, JudgesWhatALayerReadsByTheBytesItsDescriptorNames)
{
    auto entry = [](mw::ModelImage &i, uint32_t n) { return i.section_offset(mw::kExecTable) + 4 + 2 * n; };
    auto alias = [](mw::TensorKind kind, uint32_t flags, uint32_t offset, uint32_t size) {
        return [=](mw::ModelDesc &d) {
            mw::TensorSpec t;
            t.kind = kind;
            t.flags = flags;
            t.dims = {1, static_cast<int32_t>(size)};
            t.mem_offset = offset;
            t.size = size;
            d.tensors.push_back(t);
            d.layers[2].inputs = {5};
        };
    };
    const auto persistent = mw::TensorKind::kPersistent;
    const auto scratch = mw::TensorKind::kScratch;
    run_parse_cases({
        {"window over the persistent bytes layer 1 writes", alias(persistent, 0x80, 0, 4), nullptr, ORU_SUCCESS, "",
         false},
        {"window over the scratch bytes layer 0 writes", alias(scratch, 0x4, 64, 4), nullptr, ORU_SUCCESS, "", false},
        // Layer 1, the only writer of the bytes, never runs (entry 1 runs layer 0 again).
        {"window over persistent bytes whose writer never runs", alias(persistent, 0x80, 0, 4),
         [&](mw::ModelImage &i) { i.put_u16(entry(i, 1), 0); }, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, which only layer 1 writes, and the execution table "
         "never runs layer 1 (its byte 0, the persistent buffer)",
         false},
        {"window over scratch bytes whose writer runs after the reader", alias(scratch, 0x4, 64, 4),
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 0), 2);
             i.put_u16(entry(i, 2), 0);
         },
         ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 0) reads tensor 5, whose byte 0 (the scratch buffer) layer 0 writes only "
         "at entry 2, after it",
         false},
        {"window over persistent bytes whose writer runs after the reader", alias(persistent, 0x80, 0, 4),
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 1), 2);
             i.put_u16(entry(i, 2), 1);
         },
         ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 1) reads tensor 5, whose byte 0 (the persistent buffer) layer 1 writes "
         "only at entry 2, after it",
         false},
        // Bytes no layer writes hold what the caller's buffer held (the
        // persistent buffer's bytes from before apply, another execution's
        // or the caller's scratch): the output would follow them.
        {"window reaching past the persistent bytes written", alias(persistent, 0x80, 0, 8), nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, whose byte 4 (the persistent buffer) no layer writes",
         false},
        {"window over persistent bytes no layer writes", alias(persistent, 0x80, 64, 4), nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, whose byte 0 (the persistent buffer) no layer writes",
         false},
        {"window reaching past the scratch bytes written", alias(scratch, 0x4, 64, 8), nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, whose byte 4 (the scratch buffer) no layer writes",
         false},
        {"window over scratch bytes no layer writes", alias(scratch, 0x4, 4096, 4), nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, whose byte 0 (the scratch buffer) no layer writes",
         false},
        // A descriptor without data that the relocation table binds (buffer
        // list id 3 is the online tensor list) is judged where it is bound:
        // over layer 0's scratch bytes, read before layer 0 runs; or in the
        // caller's input buffer (id 5 + 0), always written.
        {"relocated over scratch bytes whose writer runs after the reader",
         [&](mw::ModelDesc &d) {
             alias(scratch, 0x4, 0xFFFFFFFFu, 4)(d);
             d.relocation = mw::Relocation{5, 6, {mw::RelocationEntry{3, 5, 0, 64}}};
         },
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 0), 2);
             i.put_u16(entry(i, 2), 0);
         },
         ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 0) reads tensor 5, whose byte 0 (the scratch buffer) layer 0 writes only "
         "at entry 2, after it",
         false},
        {"relocated into the caller's input buffer",
         [&](mw::ModelDesc &d) {
             alias(scratch, 0x4, 0xFFFFFFFFu, 4)(d);
             d.relocation = mw::Relocation{5, 6, {mw::RelocationEntry{3, 5, 5, 0}}};
         },
         [&](mw::ModelImage &i) {
             i.put_u16(entry(i, 0), 2);
             i.put_u16(entry(i, 2), 0);
         },
         ORU_INVALID_MODEL, "Layer 1 (execution table entry 1) reads tensor 2", false},
        // The model input's bytes are the caller's: always written.
        {"layer 2 reads the model input", [](mw::ModelDesc &d) { d.layers[2].inputs = {1}; }, nullptr, ORU_SUCCESS,
         "", false},
    });
}

// A layer of a type that streams when marked incremental writes one window
// of its output per execution and keeps the others from the executions
// before: only bytes of the persistent buffer keep them. Its output in
// scratch or in the caller's output buffer would be returned with the other
// windows never written in that execution, and is refused with the layer,
// the tensor and the buffer. Types that ignore the mark write their whole
// output and are not judged by it.
TEST_F(ModelParsing, RefusesAnIncrementalLayerWhoseOutputIsNotPersistent)
{
    auto marked = [](uint32_t layer, uint32_t type, uint32_t flags) {
        return [=](mw::ModelDesc &d) {
            d.layers[layer].type = type;
            d.layers[layer].flags = flags;
        };
    };
    run_parse_cases({
        {"framer into the persistent buffer", marked(1, ORU_LAYER_TYPE_FRAMER, 0x1), nullptr, ORU_SUCCESS, "", false},
        {"framer into the scratch buffer", marked(0, ORU_LAYER_TYPE_FRAMER, 0x1), nullptr, ORU_INVALID_MODEL,
         "Layer 0 writes its output (tensor 2) one window per execution (incremental) into the scratch buffer, which "
         "does not keep the other windows from one execution to the next",
         false},
        {"max-out into the caller's output buffer", marked(2, ORU_LAYER_TYPE_MAX_OUT, 0x1), nullptr,
         ORU_INVALID_MODEL,
         "Layer 2 writes its output (tensor 4) one window per execution (incremental) into the caller's output "
         "buffer",
         false},
        {"convolution into the caller's output buffer", marked(2, ORU_LAYER_TYPE_SUPERCONV_v5, 0x1), nullptr,
         ORU_INVALID_MODEL, "Layer 2 writes its output (tensor 4) one window per execution (incremental)", false},
        // The accelerator's pool streams the rows of a circular buffer; the
        // host average pool averages the whole window whatever the mark.
        {"accelerator average pool into the caller's output buffer",
         [&](mw::ModelDesc &d) {
             marked(2, ORU_LAYER_TYPE_SUPERAVGPOOL_v5, 0x81)(d);
             d.builder_minor = 5;  // a model for the accelerator
             d.platform_flag = 0x1;
         },
         nullptr, ORU_INVALID_MODEL,
         "Layer 2 writes its output (tensor 4) one window per execution (incremental)", false},
        {"host average pool into the caller's output buffer", marked(2, ORU_LAYER_TYPE_SUPERAVGPOOL_v5, 0x1),
         nullptr, ORU_SUCCESS, "", false},
        {"skippable NO_OP marked incremental", marked(2, ORU_LAYER_TYPE_NO_OP, 0x101), nullptr, ORU_INVALID_MODEL,
         "Model output 0 (tensor 4) is written only by layer 2, a NO_OP marked skippable, which the loop skips", false},
        {"softmax marked incremental", marked(2, ORU_LAYER_TYPE_SOFTMAX, 0x1), nullptr, ORU_SUCCESS, "", false},
        // A layer the table never runs writes nothing: the output is judged
        // (and refused) as written by no layer that runs.
        {"by a layer the table never runs", marked(2, ORU_LAYER_TYPE_FRAMER, 0x1),
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kExecTable), 2); }, ORU_INVALID_MODEL,
         "Model output 0 (tensor 4) is written only by layer 2, which the execution table never runs", false},
    });
}

// The loop skips a NO_OP marked skippable (flag 0x100): it reads and writes
// nothing. Its output holds its input's bytes only where it is them, in the
// same place (a view); the layers around it are judged as if it were not
// there. A NO_OP that runs copies its first input to its first output only.
TEST_F(ModelParsing, JudgesASkippableNoOpAsAViewOfItsInput)
{
    // Layer 1 passes tensor 2 (scratch bytes 64..67) on as tensor 3.
    auto skip1_into = [](mw::TensorKind kind, uint32_t flags, uint32_t offset, uint32_t size) {
        return [=](mw::ModelDesc &d) {
            d.layers[1].flags = 0x100;
            d.tensors[3].kind = kind;
            d.tensors[3].flags = flags;
            d.tensors[3].mem_offset = offset;
            d.tensors[3].size = size;
            d.tensors[3].dims = {1, static_cast<int32_t>(size)};
        };
    };
    const auto scratch = mw::TensorKind::kScratch;
    run_parse_cases({
        {"skippable NO_OP writing the model output", [](mw::ModelDesc &d) { d.layers[2].flags = 0x100; }, nullptr,
         ORU_INVALID_MODEL,
         "Model output 0 (tensor 4) is written only by layer 2, a NO_OP marked skippable, which the loop skips, and "
         "its output is not its input's bytes in the same place (its byte 0)",
         false},
        {"skippable NO_OP between a writer and its reader, output elsewhere",
         [](mw::ModelDesc &d) { d.layers[1].flags = 0x100; }, nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 3, whose byte 0 (the persistent buffer) only layer 1 names "
         "as written, a NO_OP marked skippable, which the loop skips, and its output is not its input's bytes in the "
         "same place",
         false},
        {"skippable NO_OP whose output is its input's bytes", skip1_into(scratch, 0x4, 64, 4), nullptr, ORU_SUCCESS,
         "", false},
        {"skippable NO_OP whose output is the first bytes of its input", skip1_into(scratch, 0x4, 64, 2), nullptr,
         ORU_SUCCESS, "", false},
        // Not a view: judged as if layer 1 were not there. Layer 2 reads
        // bytes layer 0 wrote (a defined value), or bytes nothing writes.
        {"skippable NO_OP whose output lies inside its input", skip1_into(scratch, 0x4, 66, 2), nullptr, ORU_SUCCESS,
         "", false},
        {"skippable NO_OP whose output reaches past its input", skip1_into(scratch, 0x4, 64, 8), nullptr,
         ORU_INVALID_MODEL, "Layer 2 (execution table entry 2) reads tensor 3, whose byte 4 (the scratch buffer) only "
         "layer 1 names as written, a NO_OP marked skippable",
         false},
        {"skippable NO_OP whose output lies apart from its input", skip1_into(scratch, 0x4, 200, 4), nullptr,
         ORU_INVALID_MODEL, "Layer 2 (execution table entry 2) reads tensor 3, whose byte 0 (the scratch buffer) only "
         "layer 1 names as written, a NO_OP marked skippable",
         false},
        {"NO_OP's second output read by the next layer",
         [](mw::ModelDesc &d) {
             mw::TensorSpec t = d.tensors[3];
             t.mem_offset = 64;
             d.tensors.push_back(t);
             d.layers[1].outputs = {3, 5};
             d.layers[2].inputs = {5};
         },
         nullptr, ORU_INVALID_MODEL,
         "Layer 2 (execution table entry 2) reads tensor 5, whose byte 0 (the persistent buffer) only layer 1 names "
         "as written, a NO_OP, which writes only its first output",
         false},
        {"NO_OP's first output named again as its second",
         [](mw::ModelDesc &d) { d.layers[1].outputs = {3, 3}; }, nullptr, ORU_SUCCESS, "", false},
    });
}

// The order check's work follows the accesses: the largest models it judges
// (every use of a tensor by a layer up to its bound) parse in milliseconds.
// Copy chains through two scratch places, and layers each reading and
// writing 128 tensors over the same persistent bytes: a NO_OP writes only its
// first output, which covers the bytes every other tensor names. One use past
// the bound is refused.
TEST_F(ModelParsing, JudgesTheLargestModelsInProportionToTheirAccesses)
{
    using load_models::alias;
    using load_models::chain;
    struct Case {
        const char *name;
        mw::ModelDesc desc;
        ORU_RESULT expected;
        const char *message;
    } cases[] = {
        {"16,000 copies through scratch", chain(16000), ORU_SUCCESS, ""},
        // 2 + 255 x 256 + 2 = 65,284 uses; one more layer passes 65,536.
        {"256 layers over the same persistent bytes", alias(256), ORU_SUCCESS, ""},
        {"257 layers over the same persistent bytes", alias(257), ORU_INVALID_MODEL,
         "Model layers name more than 65536 tensors"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Parsed> p;
        const std::string out = captured_stdout([&] { p = parse_image(mw::write_model(c.desc)); });
        ASSERT_EQ(p->validate_result, ORU_SUCCESS) << out;
        EXPECT_EQ(p->setup_result, c.expected) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Each execution binds a tensor to the buffer of the last port that names it:
// a tensor named by two output ports (or by an input and an output port) is
// refused; one named by two input ports reads the second's bytes, the caller's
// input either way.
TEST_F(ModelParsing, RefusesATensorNamedByTwoOutputPorts)
{
    run_parse_cases({
        {"model output listed twice", [](mw::ModelDesc &d) { d.model_outputs = {4, 4}; }, nullptr,
         ORU_INVALID_MODEL,
         "Model output 1 names tensor 4, which model output 0 names too: a tensor is bound to one caller buffer",
         false},
        {"model output listed twice among others",
         [](mw::ModelDesc &d) {
             d.tensors[3].flags |= 0x4u | 0x80000000u;
             d.model_outputs = {3, 4, 3};
         },
         nullptr, ORU_INVALID_MODEL,
         "Model output 2 names tensor 3, which model output 0 names too: a tensor is bound to one caller buffer",
         false},
        {"model input listed twice", [](mw::ModelDesc &d) { d.model_inputs = {1, 1}; }, nullptr, ORU_SUCCESS, "",
         false},
        {"absent model outputs", [](mw::ModelDesc &d) { d.model_outputs = {4, -1, -1}; }, nullptr, ORU_SUCCESS, "",
         false},
    });
}

// The registry names the inputs each type's host operator writes (here the
// element-wise max's 32-bit accumulator, input 6). On the accelerator the
// nodes keep the accumulator on the core: such an input is neither read nor
// written, so a model output named only there is written by no layer.
TEST_F(ModelParsing, AnAcceleratorLayerLeavesTheInputsItsHostOperatorWritesAlone)
{
    auto max_layer = [](uint32_t flags, int16_t accumulator) {
        return [=](mw::ModelDesc &d) {
            if (accumulator == 5) {
                mw::TensorSpec t = d.tensors[2];
                t.mem_offset = 192;
                d.tensors.push_back(t);
            }
            d.layers[2].type = ORU_LAYER_TYPE_SUPERMAX;
            d.layers[2].flags = flags;
            d.layers[2].inputs = {3, 3, -1, -1, -1, -1, accumulator};
            d.layers[2].outputs = {accumulator == 4 ? int16_t{2} : int16_t{4}};
            if ((flags & 0x80) != 0) {
                d.builder_minor = 5;  // a model for the accelerator
                d.platform_flag = 0x1;
            }
        };
    };
    run_parse_cases({
        {"host max writing the model output as its accumulator", max_layer(0, 4), nullptr, ORU_SUCCESS, "", false},
        {"accelerator max naming the model output as its accumulator", max_layer(0x80, 4), nullptr,
         ORU_INVALID_MODEL, "Model output 0 (tensor 4) is written by no layer: its byte 0 is never written", false},
        // Scratch no layer writes, named as the accumulator the nodes never
        // read: not a read of leftovers.
        {"accelerator max with its accumulator in scratch no layer writes", max_layer(0x80, 5), nullptr, ORU_SUCCESS,
         "", false},
    });
}

// The execution loop skips a layer marked skippable (0x200); only the
// adaptor's linking may mark a layer so, folding it into the accelerator job
// of the layer before. A record of a layer that is not an accelerator layer
// carrying the mark is refused.
TEST_F(ModelParsing, RefusesTheSkippableMarkOutsideAcceleratorLayers)
{
    run_parse_cases({
        {"on the NO_OP that writes the model output", [](mw::ModelDesc &d) { d.layers[2].flags = 0x200; }, nullptr,
         ORU_INVALID_MODEL,
         "Layer 2 (type 20, flags 0x200) is marked skippable, but only an accelerator layer linked into an earlier "
         "job may be skipped",
         false},
        {"with the NO_OP's own skippable mark", [](mw::ModelDesc &d) { d.layers[0].flags = 0x300; }, nullptr,
         ORU_INVALID_MODEL, "Layer 0 (type 20, flags 0x300) is marked skippable", false},
    });
}

TEST_F(ModelParsing, RefusesAcceleratorLayersInAModelWithoutAccelerator)
{
    auto flag_layer = [](uint32_t type, uint32_t flags) {
        return [=](mw::ModelDesc &d) {
            d.layers[1].type = type;
            d.layers[1].flags = flags;
        };
    };
    auto old_builder = [](uint32_t type, uint32_t flags, uint16_t platform_flag) {
        return [=](mw::ModelDesc &d) {
            d.builder_minor = 5;
            d.platform_flag = platform_flag;
            d.layers[1].type = type;
            d.layers[1].flags = flags;
        };
    };
    // The three-layer model: builder 5.7, accelerator version 0.
    run_parse_cases({
        {"offloaded GEMM", flag_layer(ORU_LAYER_TYPE_GEMM, 0x80), nullptr, ORU_INVALID_MODEL,
         "Layer 1 (type 50, flags 0x80) runs on the accelerator, but the model header declares no accelerator "
         "(kesu version 0)",
         false},
        {"hardware job", flag_layer(ORU_LAYER_TYPE_HW_JOB, 0x80 | 0x400), nullptr, ORU_INVALID_MODEL,
         "Layer 1 (type 72, flags 0x480) runs on the accelerator", false},
        {"hardware job without flags", flag_layer(ORU_LAYER_TYPE_HW_JOB, 0), nullptr, ORU_INVALID_MODEL,
         "Layer 1 (type 72, flags 0x0) runs on the accelerator", false},
        {"layer executed by the adaptor", flag_layer(ORU_LAYER_TYPE_RELU, 0x400), nullptr, ORU_INVALID_MODEL,
         "Layer 1 (type 2, flags 0x400) runs on the accelerator", false},
        {"builder 5.5 without platform flag bit 0", old_builder(ORU_LAYER_TYPE_GEMM, 0x80, 0x2), nullptr,
         ORU_INVALID_MODEL, "declares no accelerator (platform flag 0x2 without bit 0)", false},
        // NO_OP's own init runs whatever its flags: it needs no accelerator.
        {"NO_OP flagged for the accelerator", flag_layer(ORU_LAYER_TYPE_NO_OP, 0x80), nullptr, ORU_SUCCESS, "",
         false},
        {"builder 5.5 declaring the accelerator", old_builder(ORU_LAYER_TYPE_GEMM, 0x80 | 0x400, 0x1), nullptr,
         ORU_SUCCESS, "", false},
    });
}

TEST_F(ModelParsing, RefusesModelNameOutsideTheStrings)
{
    // Strings: "three_layers", "layer_a", "layer_b"; the clob starts at 32 and
    // holds 29 bytes.
    run_parse_cases({
        {"name offset before the clob", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kString) + 8, 4); }, ORU_INVALID_MODEL,
         "lies outside the clob", false},
        {"name offset past the clob", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kString) + 8, 61); }, ORU_INVALID_MODEL,
         "lies outside the clob", false},
        {"name without terminator", [](mw::ModelDesc &d) { d.model_name_string_id = 2; },
         [](mw::ModelImage &i) { i.put_u8(i.section_offset(mw::kString) + 60, 'x'); }, ORU_INVALID_MODEL,
         "is not NUL-terminated", false},
        {"clob larger than the section", nullptr,
         [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kString) + 4, 1000); }, ORU_INVALID_MODEL,
         "cannot hold 3 strings and a 1000-byte clob", false},
        {"string table larger than the section", nullptr,
         [](mw::ModelImage &i) {
             i.put_u32(i.section_offset(mw::kString), 0x20000000u);
             i.put_u32(mw::header_offset::kModelNameStringId, 0x1FFFFFFFu);
         },
         ORU_INVALID_MODEL, "cannot hold 536870912 strings", false},
        {"empty clob", nullptr, [](mw::ModelImage &i) { i.put_u32(i.section_offset(mw::kString) + 4, 0); },
         ORU_INVALID_MODEL, "The clob of string section cannot be empty", false},
    });
}

// ---- accelerator requirement ---------------------------------------------------

mw::ModelDesc accelerator_model(uint16_t tcm)
{
    mw::ModelDesc d = three_layer_model();
    d.kesu_version = 6;
    mw::PlatformInfo info;
    info.input_tcm_size = tcm;
    info.weight_tcm_size = tcm;
    info.output_tcm_size = tcm;
    d.platform_info = info;
    return d;
}

TEST_F(ModelParsing, OlderBuildersStateTheRequirementInThePlatformFlag)
{
    struct Case {
        uint16_t platform_flag;
        uint32_t flags_before;
        uint32_t flags_after;
    };
    const Case cases[] = {
        {0x0, 0x400, 0x400},  // bit 0 clear: nothing touched
        {0x1, 0x400, 0x8},    // accelerator, layers not through the adaptor
        {0x3, 0x0, 0x408},
    };
    for (const Case &c : cases) {
        mw::ModelDesc d = three_layer_model();
        d.builder_minor = 5;
        d.kesu_version = 6;  // ignored for these builders, as is PLATFORM_INFO
        d.platform_flag = c.platform_flag;
        std::unique_ptr<Parsed> p;
        captured_stdout([&] { p = parse_image(mw::write_model(d)); });
        ASSERT_EQ(p->validate_result, ORU_SUCCESS);
        p->ctx->flags = c.flags_before;
        EXPECT_EQ(check_oru_model_mla_requirement(p->ctx), ORU_SUCCESS);
        EXPECT_EQ(p->ctx->flags, c.flags_after);
    }
    EXPECT_EQ(g_fake_adaptor.init_calls, 0);
}

TEST_F(ModelParsing, CoreMatchSetsDefaultAffinity)
{
    struct Case {
        const char *name;
        uint16_t core0_tcm;
        uint16_t core1_tcm;
        uint32_t core_count;
        ORU_RESULT expected;
        uint32_t selection;
        ORU_MLA_AFFINITY_TYPE affinity;
    };
    const Case cases[] = {
        {"both cores match: soft, last core", 64, 64, 2, ORU_SUCCESS, 0x2, ORU_MLA_AFFINITY_SOFT},
        {"only core 0 matches: hard", 64, 16, 2, ORU_SUCCESS, 0x1, ORU_MLA_AFFINITY_HARD},
        {"only core 1 matches: hard", 16, 64, 2, ORU_SUCCESS, 0x2, ORU_MLA_AFFINITY_HARD},
        {"one core that matches", 64, 0, 1, ORU_SUCCESS, 0x1, ORU_MLA_AFFINITY_SOFT},
        {"no core matches", 16, 16, 2, ORU_FAIL, 0, ORU_MLA_AFFINITY_SOFT},
        {"no cores", 64, 64, 0, ORU_MLA_NOT_AVAILABLE, 0, ORU_MLA_AFFINITY_SOFT},
        {"driver reports three cores", 64, 64, 3, ORU_MLA_NOT_AVAILABLE, 0, ORU_MLA_AFFINITY_SOFT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adaptor_reset();
        g_fake_adaptor.cores[0].input_tcm_size = c.core0_tcm;
        g_fake_adaptor.cores[1].weight_tcm_size = c.core1_tcm;
        g_fake_adaptor.core_count = c.core_count;
        std::unique_ptr<Parsed> p;
        const std::string out = captured_stdout([&] { p = parse_image(mw::write_model(accelerator_model(32))); });
        ASSERT_EQ(p->validate_result, ORU_SUCCESS);
        EXPECT_EQ(p->setup_result, c.expected) << out;
        EXPECT_EQ(g_fake_adaptor.open_handles, 0);  // the temporary connection is closed
        if (c.expected == ORU_SUCCESS) {
            EXPECT_NE(p->ctx->flags & BRELL_FLAG_USES_MLA, 0u);
            EXPECT_EQ(p->ctx->default_affinity.core_selection, c.selection);
            EXPECT_EQ(p->ctx->default_affinity.affinity, c.affinity);
        } else if (c.expected == ORU_FAIL) {
            EXPECT_NE(out.find("Model platform info doesn't match with kesu platform info"), std::string::npos);
        } else {
            EXPECT_NE(out.find("Can't retrieve MLA information"), std::string::npos);
            EXPECT_NE(out.find("fail to check if the oru model requires mla usage"), std::string::npos);
        }
    }
}

TEST_F(ModelParsing, CoreInformationIsQueriedUntilOneQuerySucceeds)
{
    g_fake_adaptor.init_result = ORU_FAIL;
    std::unique_ptr<Parsed> p;
    std::string out = captured_stdout([&] { p = parse_image(mw::write_model(accelerator_model(32))); });
    EXPECT_EQ(p->setup_result, ORU_MLA_NOT_AVAILABLE);
    EXPECT_NE(out.find("Error initializing adaptor handle"), std::string::npos);
    EXPECT_EQ(mla_info.state, ORU_INFO_LAST_ACQUIRED_FAIL);

    g_fake_adaptor.init_result = ORU_SUCCESS;
    g_fake_adaptor.info_result = ORU_FAIL;
    out = captured_stdout([&] { p = parse_image(mw::write_model(accelerator_model(32))); });
    EXPECT_EQ(p->setup_result, ORU_MLA_NOT_AVAILABLE);
    EXPECT_NE(out.find("Cannot get core info"), std::string::npos);

    g_fake_adaptor.info_result = ORU_SUCCESS;
    const int calls_before = g_fake_adaptor.init_calls;
    for (int i = 0; i < 3; ++i) {
        captured_stdout([&] { p = parse_image(mw::write_model(accelerator_model(32))); });
        EXPECT_EQ(p->setup_result, ORU_SUCCESS);
    }
    EXPECT_EQ(g_fake_adaptor.init_calls, calls_before + 1);  // once, then kept
    EXPECT_EQ(mla_info.state, ORU_INFO_ACQUIRED_SUCCESS);
    EXPECT_EQ(mla_info.num_cores, 2u);
    EXPECT_EQ(mla_info.core_info[1].id, 1u);
    EXPECT_EQ(g_fake_adaptor.open_handles, 0);
}

TEST_F(ModelParsing, AcceleratorModelNeedsPlatformInfo)
{
    mw::ModelDesc d = accelerator_model(32);
    d.platform_info.reset();
    std::unique_ptr<Parsed> p;
    std::string out = captured_stdout([&] { p = parse_image(mw::write_model(d)); });
    EXPECT_EQ(p->setup_result, ORU_FAIL);
    EXPECT_NE(out.find("Platform info section is NULL"), std::string::npos);

    mw::ModelImage short_info = mw::write_model(accelerator_model(32));
    short_info.put_u32(short_info.find(mw::kPlatformInfo)->header_offset + 4, 8);
    out = captured_stdout([&] { p = parse_image(short_info); });
    EXPECT_EQ(p->setup_result, ORU_INVALID_MODEL);
    EXPECT_NE(out.find("Platform info section of 8 bytes is too small"), std::string::npos);

    // A later builder's model for accelerator version 0 needs nothing.
    mw::ModelDesc host = three_layer_model();
    host.platform_info = mw::PlatformInfo{};
    captured_stdout([&] { p = parse_image(mw::write_model(host)); });
    EXPECT_EQ(p->setup_result, ORU_SUCCESS);
    EXPECT_EQ(p->ctx->flags & BRELL_FLAG_USES_MLA, 0u);
    EXPECT_EQ(g_fake_adaptor.init_calls, 0);
}

TEST(ModelVersions, CoreIdCompilerAndRuntimeVersion)
{
    EXPECT_EQ(get_core_id(0), -1);
    EXPECT_EQ(get_core_id(1), 0);
    EXPECT_EQ(get_core_id(2), 1);
    EXPECT_EQ(get_core_id(3), 1);
    EXPECT_EQ(get_core_id(0x80000000u), 31);

    oru_model_header h;
    memset(&h, 0, sizeof(h));
    h.compiler_version = 0xAB05CD06u;  // bytes 9 and 11 are not read
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(&h, &major, &minor);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 6u);
    const oru_version_t v = get_runtime_version();
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 7u);
    EXPECT_EQ(v.patch, 0u);
}

}  // namespace
