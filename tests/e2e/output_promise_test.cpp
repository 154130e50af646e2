// Models that returned 0 with an output not whole, or one that followed the
// caller's memory, through the public API where users run them: each runs
// three times with a reset before the third, with its output ports and its
// scratch and persistent buffers filled with one byte, then in a new instance
// with another, under init flags 0 and 0x8. Each is refused at oru_init with
// one line, or gives the bytes of its sound twin with both fills.
//   - a NO_OP marked skippable (flag 0x100) writing the model output, or
//     between a GEMM and its reader, its output not its input's bytes: the
//     loop skips it, so nothing writes that output;
//   - the model output listed twice among the model's outputs: the tensor is
//     bound to one caller buffer, the other port's is never written;
//   - a window over persistent bytes no layer writes (the framer's history
//     moved): it held whatever the caller's buffer held;
//   - a tensor whose recorded size (0 among them) is below its dims' bytes:
//     the runtime binds, and the caller's port holds, the dims' bytes;
//   - a written tensor whose dims form puts two dims in one slot: the layer
//     lays its elements over one another;
//   - a linked layer's output that another reader reads (a model output, a
//     host layer): the link must store it;
//   - a framer's history listed as a model output: the caller's buffer
//     takes its place at every run.
// (Host, precompiled and legacy forms; files in the fuzz target's regression
// inputs, named promise_*.)
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "e2e_harness.h"
#include "kesu_hw_cfg_intf.h"
#include "model_mutator.h"
#include "model_ports.h"
#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_layer.h"
#include "oru_model_format.h"
#include "oru_property.h"
#include "oru_tensor.h"
#include "regression_files.h"

namespace {

using oru_test::expect_sound;
using oru_test::Filled;
using oru_test::occurrences;
using oru_test::run_filled;

// Under both init flags: refused at init, `line` printed once.
void expect_refused_at_init(const std::vector<uint8_t> &bytes, const std::string &what, const char *line)
{
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE(what + ", init flags " + std::to_string(flags));
        const Filled f = run_filled(bytes, flags, 0x5A, 0x11);
        EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
        EXPECT_EQ(occurrences(f.printed, line), 1u) << f.printed;
    }
}

const char *const kForms[] = {"host", "accel", "legacy"};

TEST(OutputPromise, ReproducersAreRefusedAtInitWithTheirLine)
{
    const struct {
        const char *model;  // promise_<model>_<form>.oru
        const char *line;
    } cases[] = {
        {"noopview", "a NO_OP marked skippable, which the loop skips, and its output is not its input's bytes in "
                     "the same place (its byte 0)"},
        {"noopmidview", "names as written, a NO_OP marked skippable, which the loop skips, and its output is not its "
                        "input's bytes in the same place\n"},
        {"twoout", "Model output 1 names tensor"},
    };
    for (const auto &c : cases) {
        for (const char *form : kForms) {
            const std::string file = std::string("promise_") + c.model + "_" + form + ".oru";
            const std::vector<uint8_t> bytes = regression_files::read(file);
            ASSERT_FALSE(bytes.empty()) << file;
            expect_refused_at_init(bytes, file, c.line);
        }
    }
    const std::vector<uint8_t> window = regression_files::read("promise_persist_unwritten_window_host.oru");
    for (uint32_t flags : {0u, 0x8u}) {
        const Filled f = run_filled(window, flags, 0x5A, 0x11);
        EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
        EXPECT_EQ(occurrences(f.printed, "Layer 1 (execution table entry 1) reads tensor 2, whose byte 0 (the "
                                         "persistent buffer) no layer writes"),
                  1u)
            << f.printed;
    }
}

// The twins: the same models without the change run and write every output
// byte, whatever the caller's buffers held.
TEST(OutputPromise, SoundTwinsGiveTheSameBytesWithEitherFill)
{
    std::vector<std::string> files = {"promise_persist_base_host.oru"};
    for (const char *model : {"base", "noopplain", "noopmidplain"}) {
        for (const char *form : kForms) {
            files.push_back(std::string("promise_") + model + "_" + form + ".oru");
        }
    }
    for (const std::string &file : files) {
        const std::vector<uint8_t> bytes = regression_files::read(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
            expect_sound(bytes, flags);
        }
    }
}

// A precompiled LSTM whose nodes leave its persistent cell-state input unread
// (not stateful: no initialisation jobs write it, and no layer does): the
// check does not judge an accelerator layer's reads of persistent bytes no
// layer writes, and apply zeroes them, so the output never follows the
// caller's persistent buffer.
TEST(OutputPromise, AcceleratorReadOfUnwrittenPersistentBytesFollowsNoFill)
{
    std::vector<uint8_t> model = regression_files::read("lstm_y_nodes_narrower_than_tensor_inputs_as_ports.oru");
    ASSERT_EQ(model.size(), 5152u);
    for (uint32_t i : {9u, 19u}) {  // the sound Y nodes (HW_CFGS at byte 2560)
        auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(model.data() + 2560 + 128 * i);
        kesu_cfg_field_set(cfg, KESU_CFG_outputBitWidth, 3);
        kesu_cfg_field_set(cfg, KESU_CFG_outputType, 1);
    }
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        expect_sound(model, flags);
    }
}

// ---- Records of a model file -------------------------------------------------

uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

// Byte offset of the data of the first section of `type` (the header at byte 0); 0 when none.
size_t section_at(const std::vector<uint8_t> &b, uint32_t type)
{
    const uint32_t sections = get32(b, offsetof(oru_model_header, section_num));
    for (uint32_t s = 0; s < sections; ++s) {
        const size_t h = sizeof(oru_model_header) + s * sizeof(oru_section_header);
        if (get32(b, h) == type) {
            return get32(b, h + offsetof(oru_section_header, data_offset));
        }
    }
    return 0;
}

// Byte offsets of every tensor descriptor.
std::vector<size_t> descriptors(const std::vector<uint8_t> &b)
{
    const size_t meta = section_at(b, ORU_SECTION_TYPE_TENSOR_META);
    std::vector<size_t> out;
    for (uint32_t i = 0; meta != 0 && i < get32(b, meta); ++i) {
        out.push_back(meta + sizeof(oru_section_tensor_meta) + i * sizeof(oru_tensor_offline));
    }
    return out;
}

// Byte offset of the descriptor of tensor `id`; 0 when none.
size_t descriptor_of(const std::vector<uint8_t> &b, int32_t id)
{
    for (size_t at : descriptors(b)) {
        uint16_t index = 0;
        memcpy(&index, b.data() + at + offsetof(oru_tensor_offline, index), 2);
        if (index == id) {
            return at;
        }
    }
    return 0;
}

// The tensors LAYER_IO entry `entry` names (0: the model's own; i + 1: layer i) as outputs.
std::vector<int16_t> outputs_of(const std::vector<uint8_t> &b, uint32_t entry)
{
    const size_t io = section_at(b, ORU_SECTION_TYPE_LAYER_IO);
    const size_t at = io + get32(b, io + 4 + 4 * entry);
    uint16_t counts[2];
    memcpy(counts, b.data() + at, 4);
    std::vector<int16_t> out(counts[1]);
    memcpy(out.data(), b.data() + at + 4 + 2 * counts[0], 2 * counts[1]);
    return out;
}

// Byte offset of layer record `i` of GRAPH.
size_t layer_at(const std::vector<uint8_t> &b, uint32_t i)
{
    size_t at = section_at(b, ORU_SECTION_TYPE_GRAPH) + sizeof(oru_section_graph);
    for (uint32_t k = 0; k < i; ++k) {
        at += get32(b, at + offsetof(oru_op_layer_offline, size));
    }
    return at;
}

std::vector<uint8_t> promise_file(const std::string &name)
{
    std::vector<uint8_t> bytes = regression_files::read("promise_" + name + ".oru");
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// Refused with a line at init or apply, for every init flag and fill.
bool refused(const Filled &f)
{
    return (f.init != ORU_SUCCESS || f.apply != ORU_SUCCESS) && !f.printed.empty();
}

// Refused at init or apply with a line, or whole with both fills under both
// init flags and the same bytes under each; the runs under init flags 0.
Filled expect_refused_or_sound(const std::vector<uint8_t> &bytes, const std::string &what)
{
    Filled first;
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE(what + ", init flags " + std::to_string(flags));
        const Filled f = run_filled(bytes, flags, 0x5A, 0x11);
        if (refused(f)) {
            continue;
        }
        const Filled a = expect_sound(bytes, flags);
        if (flags == 0) {
            first = a;
        } else if (!first.outputs.empty()) {
            EXPECT_EQ(first.outputs, a.outputs);
        }
    }
    return first;
}

// A host model's legacy accelerator form (its layers flagged by the caller):
// accelerator version 6 in the header and a PLATFORM_INFO section `platform`
// in a new section header. The sections whose data lay where the grown
// header table now ends move to the model's end.
std::vector<uint8_t> legacy_form(std::vector<uint8_t> b, const std::vector<uint8_t> &platform)
{
    b[offsetof(oru_model_header, kesu_version)] = 6;
    const uint32_t n = get32(b, offsetof(oru_model_header, section_num));
    const size_t table_end = sizeof(oru_model_header) + (n + 1) * sizeof(oru_section_header);
    auto append = [&](const uint8_t *data, size_t size) {
        b.resize((b.size() + 15) & ~size_t(15));
        const size_t at = b.size();
        b.insert(b.end(), data, data + size);
        return static_cast<uint32_t>(at);
    };
    for (uint32_t s = 0; s < n; ++s) {
        const size_t h = sizeof(oru_model_header) + s * sizeof(oru_section_header);
        const uint32_t at = get32(b, h + offsetof(oru_section_header, data_offset));
        if (at < table_end) {
            const std::vector<uint8_t> data(b.begin() + at,
                                            b.begin() + at + get32(b, h + offsetof(oru_section_header, data_size)));
            put32(b, h + offsetof(oru_section_header, data_offset), append(data.data(), data.size()));
        }
    }
    const uint32_t at = append(platform.data(), platform.size());
    const size_t h = sizeof(oru_model_header) + n * sizeof(oru_section_header);
    put32(b, h, ORU_SECTION_TYPE_PLATFORM_INFO);
    put32(b, h + offsetof(oru_section_header, data_size), static_cast<uint32_t>(platform.size()));
    put32(b, h + offsetof(oru_section_header, data_offset), at);
    put32(b, h + offsetof(oru_section_header, padding_bubble), 0);
    put32(b, offsetof(oru_model_header, section_num), n + 1);
    b.resize((b.size() + 15) & ~size_t(15));
    put32(b, offsetof(oru_model_header, model_size), static_cast<uint32_t>(b.size()));
    return b;
}

TEST(OutputPromise, SecondReproducerSetIsRefusedAtInitWithTheirLine)
{
    const struct {
        const char *file;
        const char *line;
    } cases[] = {
        {"superadd_s32_form01_bcast_host",
         "Layer 0 (type 77) writes tensor 2, whose dims form 0x1 puts its dims 0 and 1 (of 5 and 24 elements) in one "
         "slot: its elements lie over one another\n"},
        {"noopview_host_outsize0", "Model output 0 (tensor 5) is written only by layer 1, a NO_OP marked skippable"},
        {"noopview_accel_outsize0", "Model output 0 (tensor 4) is written only by layer 1, a NO_OP marked skippable"},
        {"framer_history_out_accel",
         "Layer 0 keeps its output (tensor 1) from one execution to the next, but that tensor is model output 1, "
         "whose bytes the caller's buffer replaces at every run\n"},
    };
    for (const auto &c : cases) {
        expect_refused_at_init(promise_file(c.file), c.file, c.line);
    }
}

TEST(OutputPromise, SecondSetTwinsGiveTheSameBytesWithEitherFill)
{
    for (const char *file : {"superadd_s32_twin_host", "legacy_linked_base", "framer_history_base_accel"}) {
        const std::vector<uint8_t> bytes = promise_file(file);
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(file) + ", init flags " + std::to_string(flags));
            expect_sound(bytes, flags);
        }
    }
}

// Legacy models whose linked first layer's output another reader reads:
// listed as a model output too, or copied by a host NO_OP into a second
// output. Linked or not (init flag 0x8), every port is whole with the same
// bytes, and the first port carries the twin's.
TEST(OutputPromise, LinkedLayersStoreAnOutputAnotherReaderReads)
{
    const Filled twin = run_filled(promise_file("legacy_linked_base"), 0, 0x5A, 0x11);
    ASSERT_EQ(twin.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << twin.printed;
    const size_t port0 = twin.outputs[0].size();
    for (const char *file : {"legacy_linked_midout", "legacy_linked_hostreader"}) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> bytes = promise_file(file);
        const Filled linked = expect_sound(bytes, 0);
        const Filled unlinked = expect_sound(bytes, 0x8);
        EXPECT_EQ(linked.outputs, unlinked.outputs);
        for (size_t run = 0; run < linked.outputs.size(); ++run) {
            ASSERT_GT(linked.outputs[run].size(), port0);
            EXPECT_TRUE(std::equal(twin.outputs[run].begin(), twin.outputs[run].end(), linked.outputs[run].begin()))
                << "run " << run;
        }
    }
}

// Models the accelerator fuzz target found returning 0 with an output port
// never written: a model output whose tensor a relocation entry binds to
// another port (the caller's buffer of its own port is never touched), and
// working buffers of a HW_JOB op (its outputs after the first, of which the
// nodes store only part) listed as model outputs. Each is refused at init
// with its line, under both init flags.
TEST(OutputPromise, FuzzFoundPortsNoLayerWritesAreRefused)
{
    const struct {
        const char *file;
        const char *line;
    } cases[] = {
        {"output_port_relocated_to_another_port.oru", "Model output 1 (tensor 1) is written by no layer"},
        {"hw_job_working_buffer_as_model_output.oru",
         "Model output 1 (tensor 8) is output 1 of layer 0, a HW_JOB layer, whose outputs after its first are its "
         "op's working buffers\n"},
        {"hw_job_working_buffer_as_model_output_2.oru", "a HW_JOB layer, whose outputs after its first are its op's "
                                                        "working buffers\n"},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> bytes = regression_files::read(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        expect_refused_at_init(bytes, c.file, c.line);
    }
}

// Two products whose first output a host NO_OP reads through a view: a
// descriptor of its own over the same scratch bytes, which no layer writes.
// Linked, the first product would never store those bytes, so the pair is
// not linked, with a line. On the legacy and the precompiled path, with
// linking or without (init flag 0x8), the NO_OP's model output holds the
// first product's bytes, as in the twin whose NO_OP reads the output's own
// descriptor.
TEST(OutputPromise, LinkedLayersStoreAnOutputAViewReads)
{
    std::mt19937_64 g(20261217);
    const e2e::NetShape shape{8, 64, vadmodel::kElemS8, {64, 32}, {vadmodel::kElemS8, vadmodel::kElemS8},
                              {vadmodel::kElemS8, vadmodel::kElemS8}};
    const vadmodel::DenseNet net = e2e::random_net(shape, g);
    // 0: the legacy form; 1 to 4: the precompiled form, its two ops linked
    // by that link type.
    for (uint8_t link = 0; link <= 4; ++link) {
        const bool legacy = link == 0;
        SCOPED_TRACE(legacy ? std::string("legacy") : "precompiled, link type " + std::to_string(link));
        std::vector<uint8_t> files[2];
        for (const bool view : {false, true}) {
            mw::ModelDesc d;
            ASSERT_EQ(legacy ? vadmodel::legacy_model_desc(net, &d) : vadmodel::accel_model_desc(net, &d), 0);
            if (!legacy) {
                d.hal->ops[0].link_bits = static_cast<uint8_t>(link << 3);
                d.hal->ops[1].link_bits = link;
                d.layers[0].body = mw::hw_job_layer_body(*d.hal, 0, vadmodel::kLayerSuperGemmV5, link);
                d.layers[1].body = mw::hw_job_layer_body(*d.hal, 1, vadmodel::kLayerSuperGemmV5);
            }
            const int16_t first_out = d.layers[0].outputs.back();
            int16_t read = first_out;
            if (view) {
                mw::TensorSpec alias = d.tensors[static_cast<size_t>(first_out)];
                alias.index.reset();
                read = static_cast<int16_t>(d.tensors.size());
                d.tensors.push_back(alias);
            }
            // The second model output: the last output's kind and flags, the
            // first output's dims and type, after the scratch tensors.
            mw::TensorSpec out = d.tensors[static_cast<size_t>(d.model_outputs[0])];
            const mw::TensorSpec &src = d.tensors[static_cast<size_t>(first_out)];
            out.dims = src.dims;
            out.data_type = src.data_type;
            out.size = src.size;
            out.zero = src.zero;
            out.index.reset();
            out.mem_offset = (d.scratch_mem_size + 63u) & ~63u;
            d.scratch_mem_size = out.mem_offset + ((out.size + 63u) & ~63u);
            const int16_t second = static_cast<int16_t>(d.tensors.size());
            d.tensors.push_back(out);
            mw::LayerSpec copy;
            copy.type = 20;  // a host NO_OP: copies its input to its output
            copy.inputs = {read};
            copy.outputs = {second};
            d.layers.push_back(copy);
            d.model_outputs.push_back(second);
            const mw::ModelImage image = mw::write_model(d);
            ASSERT_FALSE(image.bytes.empty()) << image.error;
            files[view] = image.bytes;
        }
        const Filled twin = expect_sound(files[0], 0x8);
        for (const uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE("init flags " + std::to_string(flags));
            EXPECT_TRUE(expect_sound(files[0], flags).outputs == twin.outputs) << "the NO_OP reading the output";
            const Filled viewed = expect_sound(files[1], flags);
            EXPECT_TRUE(viewed.outputs == twin.outputs) << "the NO_OP reading a view";
            EXPECT_EQ(occurrences(viewed.printed, "Layer 0 is not linked to layer 1: its output is also read through "
                                                  "a view of its bytes\n"),
                      flags == 0 ? 1u : 0u)
                << viewed.printed;
        }
    }
}

// Every tensor's recorded size set to 0 in turn (an output, a NO_OP's
// output between a product and its reader, an input, a constant): the
// runtime binds the dims' bytes whatever the record says, so each model is
// refused with a line or whole with either fill.
TEST(OutputPromise, RecordedSizeOfZeroIsJudgedByTheBytesTheDimsHold)
{
    for (const char *model : {"noopmidview", "noopview", "noopmidplain", "base"}) {
        for (const char *form : kForms) {
            const std::string file = std::string(model) + "_" + form;
            const std::vector<uint8_t> bytes = promise_file(file);
            for (size_t at : descriptors(bytes)) {
                std::vector<uint8_t> changed = bytes;
                put32(changed, at + offsetof(oru_tensor_offline, size), 0);
                expect_refused_or_sound(changed, file + ", size 0 at byte " + std::to_string(at));
            }
        }
    }
    // The fuzz mutator's edit of the same kind: one descriptor's recorded
    // size set to 0, nothing else changed.
    const std::vector<uint8_t> model = promise_file("noopview_host");
    const std::vector<size_t> all = descriptors(model);
    for (uint32_t seed = 0; seed < 8; ++seed) {
        std::vector<uint8_t> changed = model;
        ASSERT_TRUE(
            accel_fuzz::mutate_record(changed.data(), changed.size(), accel_fuzz::RecordKind::kTensorSize, seed));
        size_t zeroed = 0;
        for (size_t at : all) {
            const size_t size_at = at + offsetof(oru_tensor_offline, size);
            zeroed += get32(changed, size_at) == 0 && get32(model, size_at) != 0;
            put32(changed, size_at, get32(model, size_at));
        }
        EXPECT_LE(zeroed, 1u) << "seed " << seed;
        EXPECT_EQ(changed, model) << "seed " << seed;
    }
}

// The fused element-wise types with a broadcast second operand and an
// output whose dims form puts both dims in one slot, on the host and on the
// legacy accelerator path: refused when loaded, with the dims named.
TEST(OutputPromise, ElementWiseOutputsWhoseDimsShareASlotAreRefused)
{
    const std::vector<uint8_t> twin = promise_file("superadd_s32_twin_host");
    const std::vector<uint8_t> legacy = promise_file("legacy_linked_base");
    const size_t platform_at = section_at(legacy, ORU_SECTION_TYPE_PLATFORM_INFO);
    ASSERT_NE(platform_at, 0u);
    const std::vector<uint8_t> platform(legacy.begin() + platform_at,
                                        legacy.begin() + platform_at + sizeof(oru_section_platform_info));
    const int16_t out = outputs_of(twin, 1).at(0);
    const size_t layer = layer_at(twin, 0);
    for (uint32_t type : {77u, 78u, 79u, 86u, 87u}) {
        for (uint32_t form : {0x1u, 0x33210u, 0x44210u}) {
            for (uint32_t offload : {0u, ORU_LAYER_FLAG_OFFLOAD}) {
                std::vector<uint8_t> changed = twin;
                put32(changed, layer + offsetof(oru_op_layer_offline, type), type);
                const size_t flags_at = layer + offsetof(oru_op_layer_offline, flags);
                put32(changed, flags_at, get32(changed, flags_at) | offload);
                if (offload != 0) {
                    changed = legacy_form(changed, platform);
                }
                put32(changed, descriptor_of(changed, out) + offsetof(oru_tensor_offline, dims_form), form);
                char line[160];
                snprintf(line, sizeof(line),
                         "Layer 0 (type %u) writes tensor %d, whose dims form 0x%x puts its dims 0 and 1 (of 5 and 24 "
                         "elements) in one slot",
                         type, out, form);
                for (uint32_t flags : {0u, 0x8u}) {
                    SCOPED_TRACE(std::string(line) + (offload ? ", offloaded" : ", host") + ", init flags " +
                                 std::to_string(flags));
                    const Filled f = run_filled(changed, flags, 0x5A, 0x11);
                    EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
                    EXPECT_EQ(occurrences(f.printed, line), 1u) << f.printed;
                }
            }
        }
    }
}

// The accelerator's matrix products (planned at load, or precompiled nodes)
// write their output rows densely whatever the output's dims form, and a
// NO_OP copies its input's bytes: such a model runs as before and gives the
// same bytes.
TEST(OutputPromise, LayersThatDoNotFollowTheDimsFormRunWholeWhateverTheOutputForm)
{
    for (const char *file : {"legacy_linked_base", "base_accel", "base_legacy", "noopplain_host", "noopplain_accel",
                             "noopplain_legacy"}) {
        const std::vector<uint8_t> bytes = promise_file(file);
        const Filled plain = expect_sound(bytes, 0);
        for (uint32_t form : {0x1u, 0x44210u}) {
            std::vector<uint8_t> changed = bytes;
            for (int16_t id : outputs_of(bytes, 0)) {
                put32(changed, descriptor_of(changed, id) + offsetof(oru_tensor_offline, dims_form), form);
            }
            SCOPED_TRACE(std::string(file) + ", output dims form " + std::to_string(form));
            const Filled f = expect_sound(changed, 0);
            EXPECT_EQ(f.outputs, plain.outputs);
        }
    }
}

// Every tensor a layer writes listed once more as a model output (as the
// fuzz mutator lists one): the bundled models and the twins of every path,
// the framer's history and a linked layer's output among them. Each is
// refused with a line, or whole with either fill whether its layers are
// linked or not, and its first ports carry the unchanged model's bytes.
TEST(OutputPromise, AWrittenTensorListedAsAModelOutputIsWholeOrRefused)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> models;
    for (const char *file : {"vad_encoder_host", "vad_encoder_oru", "vad_encoder_legacy"}) {
        std::ifstream in(std::string(ORU_SOURCE_DIR) + "/models/" + file + ".oru", std::ios::binary);
        models.push_back({file, std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                                     std::istreambuf_iterator<char>())});
    }
    for (const char *file : {"base_host", "base_accel", "base_legacy", "legacy_linked_base", "persist_base_host",
                             "framer_history_base_accel"}) {
        models.push_back({file, promise_file(file)});
    }
    for (const auto &[name, bytes] : models) {
        ASSERT_FALSE(bytes.empty()) << name;
        const Filled plain = run_filled(bytes, 0, 0x5A, 0x11);
        ASSERT_EQ(plain.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << name << plain.printed;
        for (int16_t id : accel_fuzz::written_tensors(bytes.data(), bytes.size())) {
            std::vector<uint8_t> changed = bytes;
            changed.resize(bytes.size() * 2 + 4096);
            const size_t size = accel_fuzz::list_model_output(changed.data(), bytes.size(), changed.size(), id);
            ASSERT_GT(size, bytes.size()) << name << ", tensor " << id;
            changed.resize(size);
            const std::string what = name + " with tensor " + std::to_string(id) + " a model output";
            const Filled f = expect_refused_or_sound(changed, what);
            for (size_t run = 0; run < f.outputs.size(); ++run) {
                ASSERT_GT(f.outputs[run].size(), plain.outputs[run].size()) << what;
                EXPECT_TRUE(std::equal(plain.outputs[run].begin(), plain.outputs[run].end(), f.outputs[run].begin()))
                    << what << ", run " << run;
            }
        }
    }
}

// Relocation entries the checks took on trust (regression inputs named
// unjudged_*): a model output relocated into constant data, which no layer
// writes; an entry naming id 6, which two inputs' relocation ids share with
// the outputs' (the check and the runtime took it for different ports); a layer's output bound into
// a caller's output buffer on the accelerator paths, whose nodes kept the old
// place; a layer's output bound into a caller's input buffer. Each is refused
// at init with its line under both init flags.
TEST(OutputPromise, RelocationsTheChecksCouldNotJudgeAreRefusedWithTheirLine)
{
    const char *const shared_id =
        "Relocation entry 0 names relocation buffer id 6, which names both one of the model inputs (ids 5 to 6) and "
        "one of the model outputs (ids 6 to 6)\n";
    const char *const bound_into = "which relocation entry 0 binds into the caller's buffer of model ";
    const struct {
        const char *file;
        std::string line;
    } cases[] = {
        {"host_output_relocated_into_constants",
         "Model output 1 (tensor 7) is written by no layer: its byte 0 is never written\n"},
        {"accel_output_relocated_into_constants",
         "Model output 1 (tensor 6) is written by no layer: its byte 0 is never written\n"},
        {"legacy_output_relocated_into_constants",
         "Model output 1 (tensor 7) is written by no layer: its byte 0 is never written\n"},
        {"host_input_relocated_to_shared_id6", shared_id},
        {"accel_input_relocated_to_shared_id6", shared_id},
        {"legacy_input_relocated_to_shared_id6", shared_id},
        {"accel_mid_relocated_into_output_port",
         std::string("Layer 1 runs on the accelerator and names tensor 5, ") + bound_into + "output 1"},
        {"legacy_mid_relocated_into_output_port",
         std::string("Layer 2 runs on the accelerator and names tensor 10, ") + bound_into + "output 1"},
        {"host_mid_relocated_into_input_port",
         "Layer 1 writes tensor 6, which lies in the caller's buffer of model input 0\n"},
        {"accel_mid_relocated_into_input_port",
         std::string("Layer 0 runs on the accelerator and names tensor 3, ") + bound_into + "input 0"},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> bytes = regression_files::read(std::string("unjudged_") + c.file + ".oru");
        ASSERT_FALSE(bytes.empty()) << c.file;
        expect_refused_at_init(bytes, c.file, c.line.c_str());
    }
}

// Stored two-input models whose relocation ids overlap (inputs from 5,
// outputs from 6: the model writer's former defaults) but whose table names
// no shared id, on the host, precompiled and legacy paths: whole under both
// init flags and both fills, with the bytes of their twin whose outputs
// start at id 7.
TEST(OutputPromise, OverlappingIdRangesThatNoEntryNamesRunWithTheTwinsBytes)
{
    const std::vector<uint8_t> twin = regression_files::read("idranges_host_two_inputs_ids_5_7_no_entries.oru");
    ASSERT_FALSE(twin.empty());
    const Filled expected = expect_sound(twin, 0);
    ASSERT_FALSE(expected.outputs.empty());
    for (const char *form : kForms) {
        const std::string file = std::string("idranges_") + form + "_two_inputs_ids_5_6_no_entries.oru";
        const std::vector<uint8_t> bytes = regression_files::read(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
            EXPECT_EQ(expect_sound(bytes, flags).outputs, expected.outputs);
        }
    }
}

// Their sound neighbours: an input relocated onto another input's buffer,
// a host layer's output bound into a second output's buffer (the host
// operators follow the binding at every run), and the models the
// reproducers were made from. Whole under both init flags and both fills,
// the same bytes under each flag, the caller's inputs left as given.
TEST(OutputPromise, RelocatedTwinsRunWholeAndLeaveTheInputs)
{
    for (const char *file : {"accel_input_relocated_to_port1_twin", "host_mid_relocated_into_output_port_twin",
                             "host_relocmid_base", "accel_relocmid_base"}) {
        const std::vector<uint8_t> bytes = regression_files::read(std::string("unjudged_") + file + ".oru");
        ASSERT_FALSE(bytes.empty()) << file;
        const Filled plain = expect_sound(bytes, 0);
        const Filled unlinked = expect_sound(bytes, 0x8);
        EXPECT_EQ(plain.outputs, unlinked.outputs) << file;
    }
}

}  // namespace
