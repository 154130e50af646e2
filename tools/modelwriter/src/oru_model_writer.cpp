/*
 * Builds a model file in memory in two stages. write_model first encodes each section into its own
 * little-endian buffer and notes where descriptors, layer records and LAYER_IO entries start
 * within it; then it joins header, section table and aligned data, and turns those notes into
 * offsets from the model start. The encoders do not stop at a value too wide for its field: they
 * record an error that stays pending between calls, and write_model takes it at the end and drops
 * the whole image. The image accessors then patch or read single fields, and ModelBuffer copies
 * the bytes to an address of controlled alignment.
 */
#include "oru_model_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "accmem.h"

namespace oru_model_writer {

namespace {

// Growing byte buffer whose size() doubles as the offset of the next write. Integers are split by
// shifts, so the output is little-endian whatever the host's byte order. Alignment is counted from
// the start of this buffer, so padding inside a section holds in the file only as far as the
// section itself is aligned.
class Bytes {
public:
    uint32_t size() const { return static_cast<uint32_t>(b_.size()); }
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void raw(const uint8_t *p, size_t n) { b_.insert(b_.end(), p, p + n); }
    // Appends zeros up to the next multiple: 13 bytes padded to 4 become 16, and 16 stay 16. An
    // alignment of 0 or 1 adds nothing, and testing it first keeps the modulo from dividing by
    // zero.
    void pad_to(uint32_t alignment)
    {
        while (alignment > 1 && b_.size() % alignment != 0) {
            u8(0);
        }
    }
    // Overwrites four bytes appended earlier, for values known only later, such as section offsets
    // and the model size. It neither grows the buffer nor checks bounds, so off + 4 must not
    // exceed size().
    void set_u32(uint32_t off, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b_[off + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    std::vector<uint8_t> &vec() { return b_; }

private:
    std::vector<uint8_t> b_;
};

// Stores the low `n` bytes of `v`, lowest first: 0x1234 with n = 2 gives 34 12. Higher bits are
// dropped silently, so range checks belong before the call.
void put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// An explicit index wins over the position. The position is cut to 16 bits here, which is why
// write_model checks it against 0xFFFF first.
uint16_t tensor_number(const TensorSpec &t, size_t position)
{
    return t.index ? *t.index : static_cast<uint16_t>(position);
}

int16_t layer_index_of(const LayerSpec &l, size_t position)
{
    return l.layer_index ? *l.layer_index : static_cast<int16_t>(position);
}

bool omitted(const ModelDesc &d, uint32_t type)
{
    return std::find(d.omit_sections.begin(), d.omit_sections.end(), type) != d.omit_sections.end();
}

// A section whose data is complete but whose place in the file is not yet known, since that
// depends on the number of sections and the sizes of those before it.
struct PendingSection {
    uint32_t type;
    Bytes data;
    // 0 stands for the model's section_alignment, resolved when the section is placed.
    uint32_t alignment;
};

}  // namespace

// The ids 0 to 4 name the runtime's fixed buffers.
constexpr uint32_t kFirstPortId = 5;

uint32_t relocation_input_id_offset(const Relocation &r)
{
    return r.input_id_offset.value_or(kFirstPortId);
}

// With the defaults, three inputs take ids 5 to 7 and the outputs start at 8. No inputs count as
// one, so the outputs then start at 6. An explicit output offset is used as given.
uint32_t relocation_output_id_offset(const Relocation &r, size_t inputs)
{
    const uint64_t after_inputs = static_cast<uint64_t>(relocation_input_id_offset(r)) + (inputs == 0 ? 1 : inputs);
    return r.output_id_offset.value_or(static_cast<uint32_t>(after_inputs));
}

// The array starts zeroed, so bytes 0 to 7, the eight bytes at kData and unused dimensions stay
// zero. An oversized value is recorded and the encoding still runs to its end with the value
// masked, so the result counts only if take_encode_error() then returns an empty string.
std::array<uint8_t, kTensorDescriptorSize> encode_tensor(const TensorSpec &spec, uint16_t number)
{
    std::array<uint8_t, kTensorDescriptorSize> d{};
    uint8_t *p = d.data();
    // `ndim` may deliberately disagree with the number of dimensions written below.
    const uint32_t ndim = spec.ndim ? *spec.ndim : static_cast<uint32_t>(spec.dims.size());
    // Every value must fit its field: a cut one would describe another tensor.
    const std::string owner = "tensor " + std::to_string(spec.index ? *spec.index : number);
    field_fits(ndim, 0xF, owner, "ndim");
    field_fits(spec.dims.size(), 5, owner, "dimension count");
    field_fits(spec.front_skip_cnt, 0xF, owner, "front skip count");
    field_fits(spec.back_skip_cnt, 0xF, owner, "back skip count");
    field_fits(spec.slice_stride, 0xFFFF, owner, "slice stride (8-byte units)");
    field_fits(spec.row_stride, 0xFFFF, owner, "row stride (8-byte units)");
    field_fits(spec.elem_size, 0xF, owner, "element size");
    field_fits(spec.data_type, 0xFF, owner, "data type");
    field_fits(spec.padding_size, 0xFFFF, owner, "padding size");
    field_fits(spec.step_size_q, 0xFF, owner, "step size shift");
    put_le(p + tensor_offset::kFlags, spec.flags, 4);
    // Three 4-bit fields from bit 0 up: ndim 4, front skip 1 and back skip 2 give 0x214. The masks
    // keep an oversized count from spilling into its neighbour.
    put_le(p + tensor_offset::kDimInfo,
           (ndim & 0xFu) | ((spec.front_skip_cnt & 0xFu) << 4) | ((spec.back_skip_cnt & 0xFu) << 8), 4);
    // Slice stride in the low half, row stride in the high half: 0x40 and 8 give 0x00080040. The
    // shift itself drops row stride bits above 16.
    put_le(p + tensor_offset::kStrideInfo, (spec.slice_stride & 0xFFFFu) | (spec.row_stride << 16), 4);
    put_le(p + tensor_offset::kDimsForm, spec.dims_form, 4);
    // Five dimensions fill bytes 24 to 43; a sixth would land on kMemOffset at 44.
    for (size_t i = 0; i < spec.dims.size() && i < 5; ++i) {
        put_le(p + tensor_offset::kDims + 4 * i, static_cast<uint32_t>(spec.dims[i]), 4);
    }
    put_le(p + tensor_offset::kMemOffset, spec.mem_offset, 4);
    put_le(p + tensor_offset::kSize, spec.size, 4);
    // Element size in bits 0-3, data type in bits 4-11, padding from bit 12: values 1, 3 and 2
    // give 0x2031.
    put_le(p + tensor_offset::kTypeInfo,
           (spec.elem_size & 0xFu) | ((spec.data_type & 0xFFu) << 4) | ((spec.padding_size & 0xFFFFu) << 12), 4);
    put_le(p + tensor_offset::kStepInfo, spec.step_size_q & 0xFFu, 4);
    put_le(p + tensor_offset::kStepSize, static_cast<uint32_t>(spec.step_size), 4);
    put_le(p + tensor_offset::kZero, static_cast<uint16_t>(spec.zero), 2);
    put_le(p + tensor_offset::kMin, static_cast<uint16_t>(spec.min), 2);
    put_le(p + tensor_offset::kMax, static_cast<uint16_t>(spec.max), 2);
    put_le(p + tensor_offset::kIndex, spec.index ? *spec.index : number, 2);
    return d;
}

// With 10 bytes already held and an alignment of 16, six zeros are added and the new bytes start
// at 16. `align` must not be 0, and `bytes` must not point into desc.tensor_data, which may
// reallocate here. Only mem_offset of `t` is set; its kind and size stay with the caller.
void place_constant(ModelDesc &desc, TensorSpec &t, const void *bytes, size_t n, uint32_t align)
{
    const uint32_t at = (static_cast<uint32_t>(desc.tensor_data.size()) + align - 1) / align * align;
    desc.tensor_data.resize(at, 0);
    const auto *b = static_cast<const uint8_t *>(bytes);
    desc.tensor_data.insert(desc.tensor_data.end(), b, b + n);
    t.mem_offset = at;
}

// Sizes must be set beforehand: tensors of 10 and 20 bytes with an alignment of 16 go to 0 and 16,
// and the total of 36 becomes 48. Entries of `order` are positions in desc.tensors, not explicit
// indexes, and are not bounds-checked, so -1 is not allowed. Any earlier scratch size is replaced,
// by 0 for an empty order.
void lay_out_scratch(ModelDesc &desc, const std::vector<int16_t> &order, uint32_t align)
{
    const auto up = [align](uint32_t v) { return (v + align - 1) / align * align; };
    uint32_t at = 0;
    for (const int16_t i : order) {
        at = up(at);
        desc.tensors[static_cast<size_t>(i)].mem_offset = at;
        at += desc.tensors[static_cast<size_t>(i)].size;
    }
    desc.scratch_mem_size = up(at);
}

ModelImage write_model(const ModelDesc &desc)
{
    ModelImage image;
    if (!desc.refused.empty()) {
        image.error = desc.refused;   // the describing library printed the line
        take_encode_error();          // what was recorded while describing it goes with it
        return image;
    }
    // What the encoders recorded since the last model (a layer body or record
    // built for this one that could not be written whole) stays pending: it
    // refuses this model below.
    // Numbers the writer derives from positions and list sizes fit their fields too.
    for (size_t i = 0; i < desc.tensors.size(); ++i) {
        // An explicit index is already 16 bits wide, so only numbers taken from the position need
        // the check.
        if (!desc.tensors[i].index) field_fits(i, 0xFFFF, "tensor " + std::to_string(i), "number");
    }
    for (size_t i = 0; i < desc.layers.size(); ++i) {
        const LayerSpec &l = desc.layers[i];
        const std::string owner = "layer " + std::to_string(i);
        // Layer indexes are signed 16-bit; position 32768 would turn negative.
        if (!l.layer_index) field_fits(i, 0x7FFF, owner, "index");
        field_fits(l.inputs.size(), 0xFFFF, owner, "input count");
        field_fits(l.outputs.size(), 0xFFFF, owner, "output count");
    }
    field_fits(desc.model_inputs.size(), 0xFFFF, "model", "input count");
    field_fits(desc.model_outputs.size(), 0xFFFF, "model", "output count");
    std::vector<PendingSection> pending;
    // Offsets of parts inside their section's data, turned into model offsets later.
    std::vector<uint32_t> descriptor_rel;
    // Keyed by position in desc.tensors, because descriptors are written grouped by kind and their
    // order can differ from it.
    std::map<uint16_t, uint32_t> descriptor_rel_of_tensor;
    std::vector<uint32_t> layer_rel;
    std::vector<uint32_t> io_rel;

    if (!omitted(desc, kExecTable)) {
        PendingSection s{kExecTable, {}, 0};
        std::vector<int16_t> order;
        if (desc.exec_order) {
            order = *desc.exec_order;
        } else {
            for (size_t i = 0; i < desc.layers.size(); ++i) {
                // Uses layer indexes, not positions, so a layer with its own layer_index is listed
                // under that number.
                order.push_back(layer_index_of(desc.layers[i], i));
            }
        }
        // A 32-bit count, then 16-bit indexes: three layers take 10 bytes, padded to 12.
        s.data.u32(static_cast<uint32_t>(order.size()));
        for (int16_t id : order) {
            s.data.u16(static_cast<uint16_t>(id));
        }
        s.data.pad_to(4);
        pending.push_back(std::move(s));
    }

    if (!omitted(desc, kTensorMeta)) {
        PendingSection s{kTensorMeta, {}, 0};
        uint32_t count[3] = {0, 0, 0};
        for (const TensorSpec &t : desc.tensors) {
            // The kind is used as an array index, so it must be 0, 1 or 2.
            ++count[static_cast<uint32_t>(t.kind)];
        }
        // The 32-byte head holds the total, the position of the first descriptor of each kind, the
        // count of each kind and a zero. Two constants, three scratch tensors and one persistent
        // give 6, 0, 2, 5, 2, 3, 1, 0, so the scratch descriptors start at byte 32 + 2 * 80 = 192.
        s.data.u32(static_cast<uint32_t>(desc.tensors.size()));
        s.data.u32(0);
        s.data.u32(count[0]);
        s.data.u32(count[0] + count[1]);
        for (uint32_t c : count) {
            s.data.u32(c);
        }
        s.data.u32(0);
        // One pass per kind, in the order the head's start positions assume; within a kind the
        // description's order is kept.
        for (uint32_t kind = 0; kind < 3; ++kind) {
            for (size_t i = 0; i < desc.tensors.size(); ++i) {
                const TensorSpec &t = desc.tensors[i];
                if (static_cast<uint32_t>(t.kind) != kind) {
                    continue;
                }
                const uint16_t number = tensor_number(t, i);
                descriptor_rel.push_back(s.data.size());
                descriptor_rel_of_tensor[static_cast<uint16_t>(i)] = s.data.size();
                const auto enc = encode_tensor(t, number);
                s.data.raw(enc.data(), enc.size());
            }
        }
        pending.push_back(std::move(s));
    }

    if (!omitted(desc, kTensorData)) {
        PendingSection s{kTensorData, {}, 0};
        // The offsets set by place_constant count from the start of this section, so in the file
        // their alignment holds only up to section_alignment.
        s.data.raw(desc.tensor_data.data(), desc.tensor_data.size());
        pending.push_back(std::move(s));
    }

    if (!desc.model_name.empty() || !desc.strings.empty()) {
        PendingSection s{kString, {}, 0};
        std::vector<std::string> all;
        // Added even when empty, so that desc.strings keep their numbers from 1 on.
        all.push_back(desc.model_name);
        all.insert(all.end(), desc.strings.begin(), desc.strings.end());
        // Offsets count from the section start, past the two head words and one offset/length pair
        // per string. For "model" and "ab" the text starts at 24, the pairs are (24, 5) and (30,
        // 2), and clob_size is 9: lengths leave out the terminating zero, offsets and clob_size
        // include it.
        const uint32_t clob_start = 8 + 8 * static_cast<uint32_t>(all.size());
        uint32_t clob_size = 0;
        for (const std::string &str : all) {
            clob_size += static_cast<uint32_t>(str.size()) + 1;
        }
        s.data.u32(static_cast<uint32_t>(all.size()));
        s.data.u32(clob_size);
        uint32_t at = clob_start;
        for (const std::string &str : all) {
            s.data.u32(at);
            s.data.u32(static_cast<uint32_t>(str.size()));
            at += static_cast<uint32_t>(str.size()) + 1;
        }
        for (const std::string &str : all) {
            s.data.raw(reinterpret_cast<const uint8_t *>(str.c_str()), str.size() + 1);
        }
        s.data.pad_to(4);
        pending.push_back(std::move(s));
    }

    if (!omitted(desc, kGraph)) {
        PendingSection s{kGraph, {}, 0};
        s.data.u32(static_cast<uint32_t>(desc.layers.size()));
        s.data.u32(0);
        for (size_t i = 0; i < desc.layers.size(); ++i) {
            const LayerSpec &l = desc.layers[i];
            const uint32_t start = s.data.size();
            layer_rel.push_back(start);
            // The size covers head, body and padding: a 5-byte body gives 21, rounded up to 24. It
            // matches the bytes written because every record starts on a multiple of 4.
            const uint32_t real_size = (kLayerHeadSize + static_cast<uint32_t>(l.body.size()) + 3u) & ~3u;
            s.data.u32(l.type);
            // An override changes only this field; the record keeps its real length in the file,
            // and later records stay where they were.
            s.data.u32(static_cast<uint32_t>(l.size ? *l.size : static_cast<int32_t>(real_size)));
            s.data.u32(l.flags);
            s.data.u16(static_cast<uint16_t>(layer_index_of(l, i)));
            s.data.u8(l.version);
            s.data.u8(0);
            s.data.raw(l.body.data(), l.body.size());
            s.data.pad_to(4);
        }
        pending.push_back(std::move(s));
    }

    if (!omitted(desc, kLayerIo)) {
        PendingSection s{kLayerIo, {}, 0};
        // Entry 0: the model; entry i + 1: the layer whose layer_index is i
        // (the record at position i when no record has that index).
        std::vector<const LayerSpec *> by_index(desc.layers.size(), nullptr);
        for (size_t i = 0; i < desc.layers.size(); ++i) {
            const int16_t li = layer_index_of(desc.layers[i], i);
            // The first record with an index keeps the slot. Negative indexes and those past the
            // layer count get none, and a slot left empty falls back to the record at that
            // position.
            if (li >= 0 && static_cast<size_t>(li) < by_index.size() && by_index[li] == nullptr) {
                by_index[li] = &desc.layers[i];
            }
        }
        const uint32_t entries = static_cast<uint32_t>(desc.layers.size()) + 1;
        s.data.u32(entries);
        const uint32_t table = s.data.size();
        // Reserves the offset table, since an entry's offset depends on the length of the lists
        // before it.
        for (uint32_t e = 0; e < entries; ++e) {
            s.data.u32(0);
        }
        for (uint32_t e = 0; e < entries; ++e) {
            const std::vector<int16_t> *in = &desc.model_inputs;
            const std::vector<int16_t> *out = &desc.model_outputs;
            if (e > 0) {
                const LayerSpec *l = by_index[e - 1] ? by_index[e - 1] : &desc.layers[e - 1];
                in = &l->inputs;
                out = &l->outputs;
            }
            // Padding must come before the offset is taken. An entry with two inputs and one
            // output takes 10 bytes, so the next one starts 12 bytes after it.
            s.data.pad_to(4);
            io_rel.push_back(s.data.size());
            s.data.set_u32(table + 4 * e, s.data.size());
            s.data.u16(static_cast<uint16_t>(in->size()));
            s.data.u16(static_cast<uint16_t>(out->size()));
            for (int16_t id : *in) {
                s.data.u16(static_cast<uint16_t>(id));
            }
            for (int16_t id : *out) {
                s.data.u16(static_cast<uint16_t>(id));
            }
        }
        s.data.pad_to(4);
        pending.push_back(std::move(s));
    }

    if (desc.relocation) {
        PendingSection s{kRelocation, {}, 0};
        const Relocation &r = *desc.relocation;
        // The entry count is written twice, in the first and fourth words of the 16-byte head.
        s.data.u32(static_cast<uint32_t>(r.entries.size()));
        s.data.u32(relocation_input_id_offset(r));
        s.data.u32(relocation_output_id_offset(r, desc.model_inputs.size()));
        s.data.u32(static_cast<uint32_t>(r.entries.size()));
        for (const RelocationEntry &e : r.entries) {
            s.data.u32(e.loc_buf_id);
            s.data.u32(e.loc_buf_offset);
            s.data.u32(e.value_buf_id);
            s.data.u32(e.value_buf_offset);
        }
        pending.push_back(std::move(s));
    }

    if (!omitted(desc, kRuntimeInfo)) {
        PendingSection s{kRuntimeInfo, {}, 0};
        for (uint32_t i = 0; i < desc.runtime_info_size; ++i) {
            s.data.u8(0);
        }
        pending.push_back(std::move(s));
    }

    if (desc.platform_info) {
        PendingSection s{kPlatformInfo, {}, 0};
        const PlatformInfo &p = *desc.platform_info;
        s.data.u8(p.model_target);
        s.data.u8(p.kesu_version);
        s.data.u16(p.mac_count);
        s.data.u16(p.input_tcm_size);
        s.data.u16(p.weight_tcm_size);
        s.data.u16(p.output_tcm_size);
        s.data.u16(p.ubuf_size);
        pending.push_back(std::move(s));
    }

    if (desc.hal) {
        const HalSpec &hal = *desc.hal;
        if (!hal.omit_hal_meta) {
            // Fixed alignments are used for the accelerator sections because boundaries inside
            // them count from the section start; a smaller section_alignment would break them in
            // the file.
            PendingSection s{kHalMeta, {}, 16};
            const std::vector<uint8_t> d = encode_hal_meta(hal);
            s.data.raw(d.data(), d.size());
            pending.push_back(std::move(s));
        }
        if (!hal.omit_hw_cfgs) {
            PendingSection s{kHwCfgs, {}, 64};
            const std::vector<uint8_t> d = encode_hw_cfgs(hal);
            s.data.raw(d.data(), d.size());
            pending.push_back(std::move(s));
        }
        if (hal.voting) {
            PendingSection s{kVotingCycles, {}, 0};
            const std::vector<uint8_t> d = encode_voting_cycles(*hal.voting);
            s.data.raw(d.data(), d.size());
            pending.push_back(std::move(s));
        }
        // Filled even when one of the two sections is omitted. These offsets stay relative to
        // their sections and are not rebased below.
        image.hal_ops = hal_layout(hal);
    }

    // Raw sections go last, so when one repeats the type of a section written above, find() still
    // returns the earlier one.
    for (const RawSection &raw : desc.extra_sections) {
        PendingSection s{raw.type, {}, raw.alignment};
        s.data.raw(raw.data.data(), raw.data.size());
        pending.push_back(std::move(s));
    }

    // Header, section table, then each section's data at its alignment.
    Bytes out;
    out.u32(kStartCodeValue);
    out.u32(desc.format_version);
    // Minor version in the low half, major in the high half: 5.7 becomes 0x00050007.
    out.u32(static_cast<uint32_t>(desc.builder_minor) | (static_cast<uint32_t>(desc.builder_major) << 16));
    out.u16(desc.model_flag);
    out.u16(desc.platform_flag);
    out.u32(0);  // model_size, set below
    out.u32(desc.scratch_mem_size);
    out.u32(desc.persistent_mem_size);
    out.u32(static_cast<uint32_t>(pending.size()));
    out.u8(desc.model_target);
    out.u8(desc.kesu_version);
    out.u8(desc.original_model_type);
    out.u8(0);
    out.u32(desc.model_name_string_id ? *desc.model_name_string_id : 0);
    const uint32_t table = out.size();
    // The table is reserved whole, because the data behind it must start after the last header.
    // Six sections end the table at 40 + 96 = 136, so with an alignment of 16 the first data lies
    // at 144.
    for (size_t i = 0; i < pending.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            out.u32(0);
        }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        PendingSection &s = pending[i];
        out.pad_to(s.alignment ? s.alignment : desc.section_alignment);
        const uint32_t offset = out.size();
        const uint32_t header = table + static_cast<uint32_t>(i) * kSectionHeaderSize;
        out.set_u32(header, s.type);
        // The size leaves out the padding between sections. The fourth word of the header stays
        // zero.
        out.set_u32(header + 4, s.data.size());
        out.set_u32(header + 8, offset);
        out.raw(s.data.vec().data(), s.data.size());
        image.sections.push_back(SectionPlace{s.type, header, offset, s.data.size()});
    }
    // This tail padding counts in the model size but belongs to no section.
    out.pad_to(8);
    out.set_u32(header_offset::kModelSize, out.size());
    image.bytes = std::move(out.vec());

    if (const SectionPlace *meta = image.find(kTensorMeta)) {
        for (uint32_t rel : descriptor_rel) {
            image.descriptor_offsets.push_back(meta->data_offset + rel);
        }
        // 0 marks a tensor without a descriptor, which happens when a raw section of this type
        // replaces the standard one. With no such section at all, both lists stay empty.
        image.descriptor_of_tensor.assign(desc.tensors.size(), 0);
        for (const auto &[tensor, rel] : descriptor_rel_of_tensor) {
            image.descriptor_of_tensor[tensor] = meta->data_offset + rel;
        }
    }
    if (const SectionPlace *graph = image.find(kGraph)) {
        for (uint32_t rel : layer_rel) {
            image.layer_record_offsets.push_back(graph->data_offset + rel);
        }
    }
    if (const SectionPlace *io = image.find(kLayerIo)) {
        for (uint32_t rel : io_rel) {
            image.layer_io_entry_offsets.push_back(io->data_offset + rel);
        }
    }
    // A node configuration or layer body the encoders could not write: no
    // model, one line, and the reason for the caller.
    std::string error = take_encode_error();
    // Checked last because the encoders called above can record errors too. The image is reset as
    // a whole, so no section places or offsets survive without their bytes.
    if (!error.empty()) {
        fprintf(stderr, "model writer: %s\n", error.c_str());
        image = ModelImage{};
        image.error = std::move(error);
    }
    return image;
}

// The pointer refers into `sections` and lasts only until that vector changes.
const SectionPlace *ModelImage::find(uint32_t type) const
{
    for (const SectionPlace &s : sections) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

uint32_t ModelImage::section_offset(uint32_t type) const
{
    const SectionPlace *s = find(type);
    if (s == nullptr) {
        fprintf(stderr, "model image has no section of type %u\n", type);
        abort();
    }
    return s->data_offset;
}

// Every wider accessor ends in put_u8 or get_u8, whose at() throws std::out_of_range past the end.
// A wider write that crosses the end has by then changed its first bytes. Patching a header does
// not update `sections` or the recorded offsets, which keep describing the image as written.
void ModelImage::put_u8(uint32_t offset, uint8_t value)
{
    bytes.at(offset) = value;
}

void ModelImage::put_u16(uint32_t offset, uint16_t value)
{
    put_u8(offset, static_cast<uint8_t>(value));
    put_u8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void ModelImage::put_u32(uint32_t offset, uint32_t value)
{
    put_u16(offset, static_cast<uint16_t>(value));
    put_u16(offset + 2, static_cast<uint16_t>(value >> 16));
}

uint8_t ModelImage::get_u8(uint32_t offset) const
{
    return bytes.at(offset);
}

uint16_t ModelImage::get_u16(uint32_t offset) const
{
    return static_cast<uint16_t>(get_u8(offset) | (get_u8(offset + 1) << 8));
}

uint32_t ModelImage::get_u32(uint32_t offset) const
{
    // The casts come before the shift: a uint16_t would be promoted to int, and a high half of
    // 0x8000 or more would not fit it once shifted by 16.
    return static_cast<uint32_t>(get_u16(offset)) | (static_cast<uint32_t>(get_u16(offset + 2)) << 16);
}

ModelBuffer::ModelBuffer(const std::vector<uint8_t> &bytes, uint32_t prefix, uint32_t alignment, uint32_t extra_tail)
    : prefix_(prefix)
{
    constexpr uint32_t kPage = 4096;
    // The prefix must fit in the one page kept before the model. The bit test accepts powers of
    // two only: 256 & 255 is 0, while 24 & 23 is 16.
    if (prefix >= kPage || alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > kPage) {
        fprintf(stderr, "ModelBuffer: unsupported prefix %u or alignment %u\n", prefix, alignment);
        abort();
    }
    size_ = prefix + static_cast<uint32_t>(bytes.size()) + extra_tail;
    // The two extra pages cover the page before the model and its shift by `alignment`. An
    // alignment of 256 puts the model at 4352 in the block, a multiple of 256 but not of 512; an
    // alignment of 4096 needs no shift.
    block_ = static_cast<uint8_t *>(accmem_alloc(size_ + 2 * kPage, kPage));
    if (block_ == nullptr) {
        abort();
    }
    // The model start is aligned to `alignment` and to no larger power of two
    // (below a page), so alignment checks see exactly the alignment asked for.
    uint8_t *model = block_ + kPage + (alignment < kPage ? alignment : 0);
    base_ = model - prefix;
    // Only the prefix gets filler; the extra tail bytes are left as the allocator returned them.
    memset(base_, 0xEE, prefix);
    // This is a copy, so later patches to the image do not reach the buffer.
    memcpy(model, bytes.data(), bytes.size());
}

ModelBuffer::~ModelBuffer()
{
    // Frees the block, not base_, which points inside it. Copying is deleted, so the block has a
    // single owner.
    accmem_free(block_);
}

}  // namespace oru_model_writer
