// Byte layouts of the file records: the writer encodes every field at its
// documented offset and bit position, the runtime's records and accessors must
// read back exactly those values.
#include <gtest/gtest.h>

#include <cstring>

#include "model_fixture.h"
#include "oru_model_format.h"

namespace {

// Copies the record out instead of casting the pointer, so it may start at any byte offset. T must
// be trivially copyable and of fixed size; records with a trailing array are read in place
// instead.
template <typename T>
T read_record(const uint8_t *p)
{
    T value;
    memcpy(&value, p, sizeof(T));
    return value;
}

// Gives neighbouring fields different values, so that a swapped pair or a shifted bit range shows
// up as a wrong number. Negative dims, steps and limits also check that signed fields keep their
// sign.
TEST(RecordLayout, TensorDescriptorFieldsAndBitPositions)
{
    mw::TensorSpec spec;
    spec.flags = 0x80000085u;
    // The spec has no separate rank: the expected ndim of 5 comes from the length of this list.
    spec.dims = {7, -2, 3, 65536, 9};
    spec.front_skip_cnt = 0xA;
    spec.back_skip_cnt = 0x5;
    spec.slice_stride = 0x1234;
    spec.row_stride = 0xFEDC;
    // Each hex digit is distinct, which shows which one an accessor picks. Counting from the
    // lowest digit as 0, slot 2 must give 4, and the group must give the top digit, 8.
    spec.dims_form = 0x823410;
    spec.mem_offset = 0x11223344u;
    spec.size = 0x55667788u;
    spec.elem_size = 0xC;
    spec.data_type = 0xE;
    spec.padding_size = 0xBEEF;
    spec.step_size_q = 0x9A;
    spec.step_size = -123456;
    spec.zero = -300;
    spec.min = -32768;
    spec.max = 32767;
    // The index is an argument of the encoder, not part of the spec, and is expected back in
    // t.index.
    const auto bytes = mw::encode_tensor(spec, 0x4321);
    const oru_tensor_offline t = read_record<oru_tensor_offline>(bytes.data());

    EXPECT_EQ(t.flags, 0x80000085u);
    EXPECT_EQ(oru_tensor_offline_get_ndim(&t), 5u);
    EXPECT_EQ(oru_tensor_offline_get_front_skip_cnt(&t), 0xAu);
    EXPECT_EQ(oru_tensor_offline_get_back_skip_cnt(&t), 0x5u);
    EXPECT_EQ(oru_tensor_offline_get_slice_stride(&t), 0x1234u);
    EXPECT_EQ(oru_tensor_offline_get_row_stride(&t), 0xFEDCu);
    EXPECT_EQ(t.dims_form, 0x823410u);
    EXPECT_EQ(oru_tensor_offline_get_slot(&t, 2), 4u);
    EXPECT_EQ(oru_tensor_offline_get_csf_group(&t), 8u);
    EXPECT_EQ(t.dims[0], 7);
    EXPECT_EQ(t.dims[1], -2);
    EXPECT_EQ(t.dims[3], 65536);
    EXPECT_EQ(t.dims[4], 9);
    EXPECT_EQ(t.mem_offset, 0x11223344u);
    EXPECT_EQ(t.size, 0x55667788u);
    EXPECT_EQ(oru_tensor_offline_get_elem_size(&t), 0xCu);
    EXPECT_EQ(oru_tensor_offline_get_data_type(&t), 0xEu);
    EXPECT_EQ(oru_tensor_offline_get_padding_size(&t), 0xBEEFu);
    EXPECT_EQ(oru_tensor_offline_get_step_size_q(&t), 0x9Au);
    EXPECT_EQ(t.step_size, -123456);
    EXPECT_EQ(t.zero, -300);
    EXPECT_EQ(t.min, -32768);
    EXPECT_EQ(t.max, 32767);
    EXPECT_EQ(t.index, 0x4321);

    // The setters write the same bits the writer does.
    oru_tensor_offline s;
    // Only four setters run below, so all other bits must start at zero for the comparison of the
    // whole stride word to mean anything.
    memset(&s, 0, sizeof(s));
    oru_tensor_offline_set_ndim(&s, 5);
    oru_tensor_offline_set_row_stride(&s, 0xFEDC);
    oru_tensor_offline_set_slice_stride(&s, 0x1234);
    oru_tensor_offline_set_data_type(&s, 0xE);
    // The skip counts were not set on s, so only the four bits of ndim are compared here. The
    // stride word is compared whole because both strides were set, and the type mask leaves out
    // the element size, which s lacks.
    EXPECT_EQ(s.dim_info & 0xFu, t.dim_info & 0xFu);
    EXPECT_EQ(s.stride_info, t.stride_info);
    EXPECT_EQ(s.type_info & 0xFF0u, t.type_info & 0xFF0u);
}

// Writes one model with recognisable values and follows the writer's reported offsets to the
// header, the section table, a layer head, the platform record and the tensor groups.
TEST(RecordLayout, HeaderSectionTableAndLayerHead)
{
    mw::ModelDesc desc = three_layer_model();
    desc.format_version = 0xA1A2A3A4u;
    desc.builder_minor = 6;
    desc.model_flag = 0x1234;
    desc.platform_flag = 0x5678;
    desc.scratch_mem_size = 0x0BADF00Du;
    desc.persistent_mem_size = 0x00C0FFEEu;
    desc.model_target = 0x21;
    desc.kesu_version = 6;
    desc.original_model_type = 0x43;
    desc.model_name_string_id = 2;
    // The target here, 0x11, differs from the header's 0x21, so reading one record in place of the
    // other would fail.
    mw::PlatformInfo info{0x11, 6, 0x2233, 0x4455, 0x6677, 0x8899, 0xAABB};
    desc.platform_info = info;
    desc.layers[1].flags = 0xDEADBEEFu;
    desc.layers[1].version = 3;
    desc.layers[1].type = 87;
    const mw::ModelImage image = mw::write_model(desc);
    const uint8_t *m = image.bytes.data();

    const auto h = read_record<oru_model_header>(m);
    EXPECT_EQ(h.start_code, ORU_MODEL_START_CODE);
    // Comparing raw bytes pins the order in the file, which a comparison of integers alone would
    // not show.
    EXPECT_EQ(memcmp(m, "oru2", 4), 0);
    EXPECT_EQ(h.format_version, 0xA1A2A3A4u);
    uint32_t major = 0;
    uint32_t minor = 0;
    get_compiler_version(&h, &major, &minor);
    // The test sets only the minor version; the major 5 comes from the model description it
    // started with.
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 6u);
    EXPECT_EQ(h.model_flag, 0x1234);
    EXPECT_EQ(h.platform_flag, 0x5678);
    EXPECT_EQ(h.model_size, image.size());
    EXPECT_EQ(h.scratch_mem_size, 0x0BADF00Du);
    EXPECT_EQ(h.persistent_mem_size, 0x00C0FFEEu);
    EXPECT_EQ(h.section_num, image.sections.size());
    EXPECT_EQ(h.model_target, 0x21);
    EXPECT_EQ(h.kesu_version, 6);
    EXPECT_EQ(h.original_model_type, 0x43);
    EXPECT_EQ(h.model_name_string_id, 2u);

    for (size_t i = 0; i < image.sections.size(); ++i) {
        // The section table starts at byte 40 with 16 bytes per entry, so entry 2 is read at 40 +
        // 32 = 72.
        const auto s = read_record<oru_section_header>(m + 40 + 16 * i);
        EXPECT_EQ(s.type, image.sections[i].type);
        EXPECT_EQ(s.data_size, image.sections[i].data_size);
        EXPECT_EQ(s.data_offset, image.sections[i].data_offset);
    }

    const auto head = read_record<oru_op_layer_offline>(m + image.layer_record_offsets[1]);
    EXPECT_EQ(head.type, 87u);
    // This layer has no bytes after its head, so its size is that of the 16-byte head alone.
    EXPECT_EQ(head.size, 16);
    EXPECT_EQ(head.flags, 0xDEADBEEFu);
    EXPECT_EQ(head.layer_index, 1);
    EXPECT_EQ(head.version, 3);

    const auto p = read_record<oru_section_platform_info>(m + image.section_offset(mw::kPlatformInfo));
    EXPECT_EQ(p.model_target, 0x11);
    EXPECT_EQ(p.kesu_version, 6);
    EXPECT_EQ(p.mac_count, 0x2233);
    EXPECT_EQ(p.input_tcm_size, 0x4455);
    EXPECT_EQ(p.weight_tcm_size, 0x6677);
    EXPECT_EQ(p.output_tcm_size, 0x8899);
    EXPECT_EQ(p.ubuf_size, 0xAABB);

    const auto meta = read_record<oru_section_tensor_meta>(m + image.section_offset(mw::kTensorMeta));
    // The groups lie back to back: group 1 starts at 1 and holds 3 descriptors, so group 2 starts
    // at 1 + 3 = 4, leaving one of the 5 descriptors from there on.
    EXPECT_EQ(meta.total, 5u);
    EXPECT_EQ(meta.tensor_start[1], 1u);
    EXPECT_EQ(meta.tensor_start[2], 4u);
    EXPECT_EQ(meta.tensor_count[1], 3u);
}

// Reads the variable-length sections in place, checking each count before the entries behind it,
// since a wrong count would make the later indexing meaningless.
TEST(RecordLayout, LayerIoAndRelocationRecords)
{
    mw::ModelDesc desc = three_layer_model();
    // In each entry the first pair is the location and the second the value: the first entry names
    // buffer 3 at offset 2 and refers to buffer 4 at offset 16.
    desc.relocation = mw::Relocation{7, 9, {mw::RelocationEntry{3, 2, 4, 16}, mw::RelocationEntry{1, 8, 0, 32}}};
    const mw::ModelImage image = mw::write_model(desc);
    const uint8_t *m = image.bytes.data();

    const uint8_t *io_base = m + image.section_offset(mw::kLayerIo);
    const auto *io = reinterpret_cast<const oru_section_layer_io *>(io_base);
    // Three layers and one entry for the model's own ports make four.
    ASSERT_EQ(io->entry_count, 4u);
    const oru_op_layer_io *layer0 = get_layer_io(io, 0);
    // The model's entry comes first under index -1, so layer 0 is found at the writer's entry 1.
    ASSERT_EQ(reinterpret_cast<const uint8_t *>(layer0), m + image.layer_io_entry_offsets[1]);
    EXPECT_EQ(layer0->input_count, 2);
    EXPECT_EQ(layer0->output_count, 1);
    // Inputs come first in the index list and outputs follow: with two inputs, index[2] is the
    // first output.
    EXPECT_EQ(layer0->index[0], 1);
    EXPECT_EQ(layer0->index[1], 0);
    EXPECT_EQ(layer0->index[2], 2);
    EXPECT_EQ(get_layer_io(io, -1)->index[1], 4);  // the model's output
    // Valid indices run from -1 to 2 here; one step past either end, or a null section, must give
    // null rather than a neighbouring entry.
    EXPECT_EQ(get_layer_io(io, 3), nullptr);
    EXPECT_EQ(get_layer_io(io, -2), nullptr);
    EXPECT_EQ(get_layer_io(nullptr, 0), nullptr);

    const uint8_t *rel = m + image.section_offset(mw::kRelocation);
    const auto head = read_record<oru_section_relocation>(rel);
    EXPECT_EQ(head.input_id_offset, 7u);
    EXPECT_EQ(head.output_id_offset, 9u);
    // The entry table follows the 12-byte section head.
    const auto *table = reinterpret_cast<const oru_relocation_table *>(rel + 12);
    ASSERT_EQ(table->count, 2u);
    EXPECT_EQ(table->entries[0].rel_loc.buf_id, 3u);
    EXPECT_EQ(table->entries[0].rel_loc.buf_offset, 2u);
    EXPECT_EQ(table->entries[0].rel_value.buf_id, 4u);
    EXPECT_EQ(table->entries[0].rel_value.buf_offset, 16u);
    // Reading a field of the second entry also checks the distance between entries.
    EXPECT_EQ(table->entries[1].rel_value.buf_offset, 32u);

    const auto *exec = reinterpret_cast<const oru_section_exec_table *>(m + image.section_offset(mw::kExecTable));
    EXPECT_EQ(exec->layer_num, 3u);
    // No execution order was given in this test, and the last position is expected to hold the
    // last layer, 2.
    EXPECT_EQ(exec->layer_id[2], 2);
}

}  // namespace
