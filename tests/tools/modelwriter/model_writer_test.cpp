// The model writer on its own: byte placement, section alignment, LAYER_IO
// ordering, byte patches and the aligned model buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "oru_model_writer.h"

namespace mw = oru_model_writer;

namespace {

mw::ModelDesc two_layers()
{
    mw::ModelDesc d;
    d.model_name = "w";
    mw::TensorSpec t;
    t.dims = {2};
    d.tensors = {t, t, t};
    d.tensors[1].kind = mw::TensorKind::kPersistent;
    d.tensors[0].kind = mw::TensorKind::kConstant;
    d.layers.resize(2);
    d.layers[0].layer_index = 1;
    d.layers[0].inputs = {0};
    d.layers[0].outputs = {1};
    d.layers[1].layer_index = 0;
    d.layers[1].inputs = {1, -1, 2};
    d.layers[1].outputs = {};
    d.layers[1].body = {1, 2, 3, 4, 5};
    d.model_inputs = {0};
    d.model_outputs = {2};
    return d;
}

// Writes `d` and checks the error: "" for a model written, else no bytes
// and the one line that says why.
mw::ModelImage write_expecting(const mw::ModelDesc &d, const char *error)
{
    testing::internal::CaptureStderr();
    mw::ModelImage img = mw::write_model(d);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(img.error, error);
    if (*error != '\0') {
        EXPECT_TRUE(img.bytes.empty());
        EXPECT_EQ(line, std::string("model writer: ") + error + "\n");
    }
    return img;
}

TEST(ModelWriter, SectionsLieInsideTheModelAtTheirAlignment)
{
    mw::ModelDesc d = two_layers();
    d.section_alignment = 32;
    d.extra_sections.push_back(mw::RawSection{mw::kHwCfgs, std::vector<uint8_t>(128, 7), 64});
    const mw::ModelImage img = mw::write_model(d);
    EXPECT_EQ(img.get_u32(mw::header_offset::kStartCode), mw::kStartCodeValue);
    EXPECT_EQ(img.get_u32(mw::header_offset::kModelSize), img.size());
    EXPECT_EQ(img.size() % 8, 0u);
    EXPECT_EQ(img.get_u32(mw::header_offset::kSectionNum), img.sections.size());
    for (const mw::SectionPlace &s : img.sections) {
        EXPECT_EQ(s.data_offset % (s.type == mw::kHwCfgs ? 64 : 32), 0u) << s.type;
        EXPECT_LE(static_cast<uint64_t>(s.data_offset) + s.data_size, img.size());
        EXPECT_EQ(img.get_u32(s.header_offset), s.type);
        EXPECT_EQ(img.get_u32(s.header_offset + 4), s.data_size);
        EXPECT_EQ(img.get_u32(s.header_offset + 8), s.data_offset);
    }
    EXPECT_EQ(img.get_u8(img.section_offset(mw::kHwCfgs) + 127), 7);
    EXPECT_EQ(img.find(mw::kRelocation), nullptr);
}

// The RELOCATION head {count, input id offset, output id offset}: by default
// the input ids follow the five fixed ids and the output ids follow the
// inputs, so no id names two ports for any number of them; offsets given
// are written as given.
TEST(ModelWriter, RelocationPortIdsNeverOverlapByDefault)
{
    const struct {
        size_t inputs;
        std::optional<uint32_t> input_offset, output_offset;
        uint32_t want_input, want_output;
    } cases[] = {
        {0, std::nullopt, std::nullopt, 5, 6},  {1, std::nullopt, std::nullopt, 5, 6},
        {2, std::nullopt, std::nullopt, 5, 7},  {3, std::nullopt, std::nullopt, 5, 8},
        {2, 9, std::nullopt, 9, 11},            {2, std::nullopt, 20, 5, 20},
        {2, 5, 6, 5, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs) + " inputs");
        mw::ModelDesc d = two_layers();
        d.model_inputs.assign(c.inputs, 0);
        d.relocation = mw::Relocation{c.input_offset, c.output_offset, {{3, 0, 4, 0}}};
        const mw::ModelImage img = mw::write_model(d);
        ASSERT_FALSE(img.bytes.empty()) << img.error;
        const uint32_t at = img.section_offset(mw::kRelocation);
        EXPECT_EQ(img.get_u32(at + 4), c.want_input);
        EXPECT_EQ(img.get_u32(at + 8), c.want_output);
        EXPECT_EQ(img.get_u32(at + 12), 1u);  // the table's count, then its entry
        EXPECT_EQ(img.get_u32(at + 24), 4u);
    }
}

TEST(ModelWriter, DescriptorsGroupedByKindKeepTheirNumbers)
{
    const mw::ModelImage img = mw::write_model(two_layers());
    const uint32_t meta = img.section_offset(mw::kTensorMeta);
    EXPECT_EQ(img.get_u32(meta), 3u);
    EXPECT_EQ(img.get_u32(meta + 16), 1u);  // constant count
    EXPECT_EQ(img.get_u32(meta + 20), 1u);  // scratch count
    EXPECT_EQ(img.get_u32(meta + 24), 1u);  // persistent count
    ASSERT_EQ(img.descriptor_offsets.size(), 3u);
    // File order constant (0), scratch (2), persistent (1).
    EXPECT_EQ(img.get_u16(img.descriptor_offsets[0] + mw::tensor_offset::kIndex), 0);
    EXPECT_EQ(img.get_u16(img.descriptor_offsets[1] + mw::tensor_offset::kIndex), 2);
    EXPECT_EQ(img.get_u16(img.descriptor_offsets[2] + mw::tensor_offset::kIndex), 1);
    EXPECT_EQ(img.descriptor_of_tensor[1], img.descriptor_offsets[2]);
}

TEST(ModelWriter, LayerRecordsAndIoEntriesByLayerIndex)
{
    const mw::ModelImage img = mw::write_model(two_layers());
    ASSERT_EQ(img.layer_record_offsets.size(), 2u);
    // Record 1 has a 5-byte body padded to 8: 24 bytes.
    EXPECT_EQ(img.get_u32(img.layer_record_offsets[1] + 4), 24u);
    EXPECT_EQ(img.get_u8(img.layer_record_offsets[1] + 16), 1);
    EXPECT_EQ(img.layer_record_offsets[1], img.layer_record_offsets[0] + 16);
    EXPECT_EQ(img.get_u16(img.layer_record_offsets[0] + 12), 1);
    // Entry 1 describes layer index 0 (the second record): 3 inputs, no outputs.
    ASSERT_EQ(img.layer_io_entry_offsets.size(), 3u);
    EXPECT_EQ(img.get_u16(img.layer_io_entry_offsets[1]), 3);
    EXPECT_EQ(img.get_u16(img.layer_io_entry_offsets[1] + 2), 0);
    EXPECT_EQ(static_cast<int16_t>(img.get_u16(img.layer_io_entry_offsets[1] + 6)), -1);
    EXPECT_EQ(img.get_u16(img.layer_io_entry_offsets[2]), 1);
    // The offsets table points at the entries.
    const uint32_t io = img.section_offset(mw::kLayerIo);
    EXPECT_EQ(io + img.get_u32(io + 4 + 4 * 2), img.layer_io_entry_offsets[2]);
    // Execution order defaults to the record order's layer indices.
    const uint32_t exec = img.section_offset(mw::kExecTable);
    EXPECT_EQ(img.get_u32(exec), 2u);
    EXPECT_EQ(img.get_u16(exec + 4), 1);
    EXPECT_EQ(img.get_u16(exec + 6), 0);
}

TEST(ModelWriter, OmittedSectionsAndPatches)
{
    mw::ModelDesc d = two_layers();
    d.omit_sections = {mw::kGraph, mw::kRuntimeInfo};
    d.model_name.clear();
    mw::ModelImage img = mw::write_model(d);
    EXPECT_EQ(img.find(mw::kGraph), nullptr);
    EXPECT_EQ(img.find(mw::kRuntimeInfo), nullptr);
    EXPECT_EQ(img.find(mw::kString), nullptr);
    img.put_u32(mw::header_offset::kModelSize, 0x01020304u);
    EXPECT_EQ(img.bytes[16], 0x04);
    EXPECT_EQ(img.bytes[19], 0x01);
    img.put_u16(20, 0xBEEF);
    EXPECT_EQ(img.get_u16(20), 0xBEEF);
    EXPECT_THROW(img.put_u8(img.size(), 0), std::out_of_range);
}

TEST(ModelWriter, BufferPlacesTheModelAtExactlyTheAlignment)
{
    const mw::ModelImage img = mw::write_model(two_layers());
    for (uint32_t alignment : {4u, 8u, 64u, 256u}) {
        for (uint32_t prefix : {0u, 12u}) {
            mw::ModelBuffer buffer(img.bytes, prefix, alignment);
            const auto addr = reinterpret_cast<uintptr_t>(buffer.model());
            EXPECT_EQ(addr % alignment, 0u);
            EXPECT_NE(addr % (2 * alignment), 0u);
            EXPECT_EQ(buffer.model(), buffer.data() + prefix);
            EXPECT_EQ(buffer.size(), img.size() + prefix);
            EXPECT_EQ(memcmp(buffer.model(), img.bytes.data(), img.size()), 0);
            EXPECT_LT(reinterpret_cast<uintptr_t>(buffer.data()) + buffer.size(), uintptr_t{1} << 32);
        }
    }
}

}  // namespace

// An op of 1025 nodes has no id for its last node (the field holds 10
// bits), and an op that does not exist has no layer body: the writer
// returns no model and the reason, the caller's process goes on, and the
// next model is written whole.
TEST(ModelWriter, NodeFieldItCannotWriteIsAnErrorNotAnAbort)
{
    struct Case {
        const char *name;
        uint16_t nodes;
        std::optional<uint32_t> node_id;
        const char *error;
    } cases[] = {
        {"1024 nodes: ids 0 to 1023", 1024, std::nullopt, ""},
        {"1025 nodes: id 1024", 1025, std::nullopt, "node id"},
        {"a given id of 1024", 1, 1024u, "node id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = two_layers();
        mw::HalSpec hal;
        mw::HalOpSpec op;
        op.nodes_per_list = {c.nodes};
        op.cfgs.assign(c.nodes, mw::HwCfgSpec{});
        op.cfgs.back().node_id = c.node_id;
        hal.ops.push_back(op);
        d.hal = hal;
        const mw::ModelImage img = write_expecting(d, c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(img.find(mw::kHwCfgs)->data_size, 128u * c.nodes);
        }
    }
    EXPECT_TRUE(mw::hw_job_layer_body(mw::HalSpec{}, 0, 76).empty());
    EXPECT_EQ(mw::take_encode_error(), "no such accelerator op");
    EXPECT_EQ(mw::take_encode_error(), "");
    EXPECT_TRUE(mw::write_model(two_layers()).error.empty());
}

// A value a field cannot hold in its width (and units) is refused with a line
// and the reason, for every field the writer fills from a value or a count;
// the largest value each field holds is written and reads back as given.
TEST(ModelWriter, ValuesTheirFieldsCannotHoldAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(mw::ModelDesc &, bool largest)> set;
        const char *error;   // for the value one past the largest
    };
    const auto tensor = [](uint32_t mw::TensorSpec::*field, uint32_t max) {
        return [field, max](mw::ModelDesc &d, bool largest) { d.tensors[2].*field = largest ? max : max + 1; };
    };
    const auto voting = [](mw::ModelDesc &d, size_t m, size_t b) {
        mw::HalSpec hal;
        mw::VotingCycles v;
        v.mac_counts.assign(m, 1);
        v.bus_util.assign(b, 0.5f);
        v.cycles.assign(m * b, 1.0f);
        hal.voting = v;
        d.hal = hal;
    };
    const Case cases[] = {
        // A window over rows of 524,320 bytes: 65,540 units of 8 bytes.
        {"row stride", tensor(&mw::TensorSpec::row_stride, 0xFFFF),
         "tensor 2: row stride (8-byte units) 65536 does not fit its field (at most 65535)"},
        {"slice stride", tensor(&mw::TensorSpec::slice_stride, 0xFFFF),
         "tensor 2: slice stride (8-byte units) 65536 does not fit its field (at most 65535)"},
        {"front skip", tensor(&mw::TensorSpec::front_skip_cnt, 15),
         "tensor 2: front skip count 16 does not fit its field (at most 15)"},
        {"back skip", tensor(&mw::TensorSpec::back_skip_cnt, 15),
         "tensor 2: back skip count 16 does not fit its field (at most 15)"},
        {"element size", tensor(&mw::TensorSpec::elem_size, 15),
         "tensor 2: element size 16 does not fit its field (at most 15)"},
        {"data type", tensor(&mw::TensorSpec::data_type, 255),
         "tensor 2: data type 256 does not fit its field (at most 255)"},
        {"padding", tensor(&mw::TensorSpec::padding_size, 0xFFFF),
         "tensor 2: padding size 65536 does not fit its field (at most 65535)"},
        {"step shift", tensor(&mw::TensorSpec::step_size_q, 255),
         "tensor 2: step size shift 256 does not fit its field (at most 255)"},
        {"ndim", [](mw::ModelDesc &d, bool largest) { d.tensors[2].ndim = largest ? 15 : 16; },
         "tensor 2: ndim 16 does not fit its field (at most 15)"},
        {"dimensions", [](mw::ModelDesc &d, bool largest) { d.tensors[2].dims.assign(largest ? 5 : 6, 3); },
         "tensor 2: dimension count 6 does not fit its field (at most 5)"},
        {"layer inputs", [](mw::ModelDesc &d, bool largest) { d.layers[0].inputs.assign(largest ? 0xFFFF : 0x10000, 0); },
         "layer 0: input count 65536 does not fit its field (at most 65535)"},
        {"voting columns", [&](mw::ModelDesc &d, bool largest) { voting(d, largest ? 255 : 256, 1); },
         "voting cycles: MAC count columns 256 does not fit its field (at most 255)"},
        {"voting steps", [&](mw::ModelDesc &d, bool largest) { voting(d, 255, largest ? 255 : 256); },
         "voting cycles: bus utilisation steps 256 does not fit its field (at most 255)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool largest : {true, false}) {
            mw::ModelDesc d = two_layers();
            c.set(d, largest);
            testing::internal::CaptureStderr();
            const mw::ModelImage img = mw::write_model(d);
            const std::string line = testing::internal::GetCapturedStderr();
            if (largest) {
                EXPECT_EQ(img.error, "");
                EXPECT_FALSE(img.bytes.empty());
                continue;
            }
            EXPECT_EQ(img.error, c.error);
            EXPECT_TRUE(img.bytes.empty());
            EXPECT_EQ(line, std::string("model writer: ") + c.error + "\n");
        }
    }
    // The largest strides read back whole.
    mw::ModelDesc d = two_layers();
    d.tensors[2].row_stride = 0xFFFF;
    d.tensors[2].slice_stride = 0xFFFF;
    const mw::ModelImage img = mw::write_model(d);
    EXPECT_EQ(img.get_u32(img.descriptor_of_tensor[2] + mw::tensor_offset::kStrideInfo), 0xFFFFFFFFu);
    // Per-operation counts past their places: an encoding error (the record is
    // built before the model is written).
    mw::take_encode_error();
    mw::RecurrentMeta m;
    m.num_cfg_core_ops.assign(10, 1);
    mw::encode_lstm_meta(m);
    EXPECT_EQ(mw::take_encode_error(), "accelerator op: recurrent operation counts 10 does not fit its field (at most 9)");
    // A description its library refused: nothing written, no second line.
    d.refused = "a window the library cannot write";
    testing::internal::CaptureStderr();
    const mw::ModelImage none = mw::write_model(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(none.error, "a window the library cannot write");
    EXPECT_TRUE(none.bytes.empty());
}

// A HW_JOB layer body whose link type its 3-bit field cannot hold, or of an op
// the HalSpec does not list, is built before write_model: the error it records
// stays pending until write_model refuses that model with it (one line, no
// bytes); the model after it is written whole. Link types 0 to 7 are written
// as given.
TEST(ModelWriter, LayerBodyErrorsRefuseTheModelTheyWereBuiltFor)
{
    mw::HalSpec hal;
    hal.ops.push_back(mw::HalOpSpec{});
    hal.ops.push_back(mw::HalOpSpec{});
    struct Case {
        const char *name;
        uint32_t op, link;
        const char *error;
    } cases[] = {
        {"link 7", 1, 7, ""},
        {"link 8", 1, 8, "HW_JOB layer: link type 8 does not fit its field (at most 7)"},
        {"link 9", 0, 9, "HW_JOB layer: link type 9 does not fit its field (at most 7)"},
        {"link 0xFFFFFFFF", 0, 0xFFFFFFFFu, "HW_JOB layer: link type 4294967295 does not fit its field (at most 7)"},
        {"op 2 of 2", 2, 0, "no such accelerator op"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = two_layers();
        d.hal = hal;
        d.layers[1].type = 72;
        d.layers[1].body = mw::hw_job_layer_body(hal, c.op, 76, c.link);
        const mw::ModelImage img = write_expecting(d, c.error);
        if (*c.error == '\0') {
            // Record words: original type, node count, metadata offset, link type, first configuration.
            ASSERT_FALSE(img.bytes.empty());
            const uint32_t body = img.layer_record_offsets[1] + mw::kLayerHeadSize;
            EXPECT_EQ(img.get_u32(body), 76u);
            EXPECT_EQ(img.get_u32(body + 12), c.link);
            EXPECT_EQ(img.get_u32(body + 16), 128u);   // op 1's node follows op 0's
        }
        EXPECT_EQ(mw::take_encode_error(), "");
        EXPECT_TRUE(mw::write_model(two_layers()).error.empty());
    }
    // A description its library refused takes the pending error with it.
    (void)mw::hw_job_layer_body(hal, 5, 76);
    mw::ModelDesc refused = two_layers();
    refused.refused = "refused by its library";
    EXPECT_EQ(mw::write_model(refused).error, "refused by its library");
    EXPECT_TRUE(mw::write_model(two_layers()).error.empty());
}
