// Relocation buffer ids and the caller's port buffers: what an id names (one
// resolution for the buffer array and every check), id ranges that overlap,
// and the judgements of tensors a relocation entry binds into a port's buffer
// or into constant data, all made at init.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oru_execution.h"
#include "oru_io_batch.h"
#include "oru_layer.h"
#include "oru_op_streaming.h"
#include "support/lifecycle_fixture.h"

namespace {

class RelocationPorts : public LifecycleTest {};

// host_model with `inputs` model inputs and `outputs` model outputs: input
// i > 0 is a scratch tensor [1, 16] no layer names (at 256 + 16 (i - 1)),
// output k > 0 one [1, 16] that a NO_OP appended after layer 1 copies t2 into
// (at 320 + 16 (k - 1)). Tensor numbers: 5 .. 5 + inputs - 2 for the inputs,
// then the outputs. A RELOCATION section with the given id offsets and no
// entry.
mw::ModelDesc ported_model(uint32_t inputs, uint32_t outputs, std::optional<uint32_t> input_id_offset,
                           std::optional<uint32_t> output_id_offset)
{
    mw::ModelDesc d = host_model();
    d.scratch_mem_size = 512;
    auto port = [](uint32_t flags, uint32_t offset) {
        mw::TensorSpec t;
        t.kind = mw::TensorKind::kScratch;
        t.flags = 0x4 | flags;
        t.dims = {1, 16};
        t.mem_offset = offset;
        t.size = 16;
        return t;
    };
    for (uint32_t i = 1; i < inputs; ++i) {
        d.model_inputs.push_back(static_cast<int16_t>(d.tensors.size()));
        d.tensors.push_back(port(0x40000000u, 256 + 16 * (i - 1)));
    }
    for (uint32_t k = 1; k < outputs; ++k) {
        const auto id = static_cast<int16_t>(d.tensors.size());
        d.model_outputs.push_back(id);
        d.tensors.push_back(port(0x80000000u, 320 + 16 * (k - 1)));
        mw::LayerSpec copy;
        copy.type = 20;
        copy.inputs = {2};
        copy.outputs = {id};
        d.layers.push_back(copy);
    }
    mw::Relocation r;
    r.input_id_offset = input_id_offset;
    r.output_id_offset = output_id_offset;
    d.relocation = r;
    return d;
}

struct InitOutcome {
    ORU_RESULT result;
    std::string printed;
};

InitOutcome init_only(const mw::ModelDesc &d)
{
    ModelUnderTest m(d);
    Instance inst;
    InitOutcome o{};
    o.printed = captured_stdout([&] { o.result = oru_init_internal(&inst.handle, &m.info, 0); });
    if (o.result == ORU_SUCCESS) {
        oru_deinit_internal(inst.handle);
    }
    return o;
}

// Init accepts the model (`line` nullptr), or refuses it printing `line`.
void expect_init(const mw::ModelDesc &d, const char *line)
{
    const InitOutcome o = init_only(d);
    if (line == nullptr) {
        EXPECT_EQ(o.result, ORU_SUCCESS) << o.printed;
    } else {
        EXPECT_EQ(o.result, ORU_INVALID_MODEL) << o.printed;
        EXPECT_NE(o.printed.find(line), std::string::npos) << o.printed;
    }
}

// Ids worked by hand for layouts of the ports, ranges that overlap among
// them; after apply, and again after a batch binds new buffers to every
// port, the buffer array holds for every id the buffer the resolution names,
// and none for an id two ranges share.
TEST_F(RelocationPorts, IdsResolveToTheBuffersTheArrayHolds)
{
    constexpr uint32_t kFixed = ORU_RELOCATION_ID_FIXED, kIn = ORU_RELOCATION_ID_MODEL_INPUT,
                       kOut = ORU_RELOCATION_ID_MODEL_OUTPUT, kNone = ORU_RELOCATION_ID_UNDEFINED,
                       kShared = ORU_RELOCATION_ID_SHARED;
    const struct {
        const char *name;
        uint32_t inputs, outputs, input_id_offset, output_id_offset;
        std::vector<std::pair<uint32_t, uint32_t>> expected;  // by id: kind, port
    } cases[] = {
        {"inputs then outputs", 2, 3, 5, 7,
         {{kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kIn, 0}, {kIn, 1}, {kOut, 0}, {kOut, 1},
          {kOut, 2}, {kNone, 0}}},
        {"outputs first, a gap, then the input", 1, 2, 9, 5,
         {{kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kOut, 0}, {kOut, 1}, {kNone, 0},
          {kNone, 0}, {kIn, 0}, {kNone, 0}}},
        {"two inputs, the output on the second's id", 2, 1, 5, 6,
         {{kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kIn, 0}, {kShared, 0}, {kNone, 0}}},
        {"the input on the constant data's id", 1, 2, 4, 5,
         {{kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kShared, 0}, {kOut, 0}, {kOut, 1}, {kNone, 0}}},
        {"outputs from 0 over the scratch and persistent ids", 1, 2, 5, 0,
         {{kShared, 0}, {kShared, 0}, {kFixed, 0}, {kFixed, 0}, {kFixed, 0}, {kIn, 0}, {kNone, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(ported_model(c.inputs, c.outputs, c.input_id_offset, c.output_id_offset));
        Instance inst;
        ASSERT_EQ(oru_init_internal(&inst.handle, &m.info, 0), ORU_SUCCESS);
        ASSERT_EQ(inst.give_buffers(), ORU_SUCCESS);
        ASSERT_EQ(oru_apply_internal(inst.handle), ORU_SUCCESS);
        brell_ctx_t *ctx = inst.ctx();
        // The array holds every id up to the last port's.
        EXPECT_EQ(brell_get_relocation_buffer_count(ctx), c.expected.size() - 1);
        const uint8_t *const fixed[] = {
            get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_SCRATCH, ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR),
            get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT, ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR),
            nullptr, reinterpret_cast<const uint8_t *>(ctx->online_tensors), m.section(mw::kTensorData)};
        auto expect_array = [&] {
            for (uint32_t id = 0; id < c.expected.size(); ++id) {
                SCOPED_TRACE("id " + std::to_string(id));
                const oru_relocation_id_target t = oru_relocation_resolve_id(&ctx->oru_model, id);
                EXPECT_EQ(t.kind, c.expected[id].first);
                if (t.kind == kIn || t.kind == kOut) {
                    EXPECT_EQ(t.port, c.expected[id].second);
                    const oru_list_interface_t *list =
                        t.kind == kIn ? ctx->model_input_tensors : ctx->model_output_tensors;
                    EXPECT_EQ(brell_get_buffer_addr(ctx, id), online_tensor_ptr_list_get_element(list, t.port)->data);
                } else if (t.kind == kFixed) {
                    EXPECT_EQ(brell_get_buffer_addr(ctx, id), fixed[id]);
                } else {
                    EXPECT_EQ(brell_get_buffer_addr(ctx, id), nullptr);
                }
            }
        };
        expect_array();
        // New buffers for every port, bound as a batch binds them.
        std::vector<std::unique_ptr<LowBuffer>> buffers;
        std::vector<oru_buffer_info_t> in(c.inputs), out(c.outputs);
        for (uint32_t k = 0; k < c.inputs + c.outputs; ++k) {
            buffers.push_back(std::make_unique<LowBuffer>(64));
            oru_buffer_info_t &b = k < c.inputs ? in[k] : out[k - c.inputs];
            b = {k < c.inputs ? k : k - c.inputs, buffers.back()->ptr, 64, 0, ORU_MEM_TYPE_DDR};
        }
        oru_batch_info_t batch{in.data(), c.inputs, out.data(), c.outputs};
        ASSERT_EQ(brell_update_io_tensors_execution(ctx, &batch, &oru_io_batch_default_interface.tensor_interface),
                  ORU_SUCCESS);
        EXPECT_EQ(online_tensor_ptr_list_get_element(ctx->model_input_tensors, 0)->data, buffers[0]->ptr);
        expect_array();
        oru_deinit_internal(inst.handle);
    }
}

// Id ranges of the fixed buffers (0 to 4), the inputs and the outputs may
// overlap in stored models: only a relocation entry naming an id two ranges
// share (as its target or its value) is refused at init, with the id and
// both ranges. Entries naming ids of one range alone load.
TEST_F(RelocationPorts, OnlyEntriesNamingAnIdTwoRangesShareAreRefused)
{
    const char *const inputs_5_6_outputs_6 =
        "Relocation entry 0 names relocation buffer id 6, which names both one of the model inputs (ids 5 to 6) and "
        "one of the model outputs (ids 6 to 6)\n";
    const struct {
        const char *name;
        uint32_t inputs, outputs;
        std::optional<uint32_t> input_id_offset, output_id_offset;
        std::vector<mw::RelocationEntry> entries;
        const char *line;  // nullptr: accepted
    } cases[] = {
        {"two inputs, outputs from 6, no entry", 2, 1, 5, 6, {}, nullptr},
        {"two inputs, outputs from 6, a tensor bound into id 6", 2, 1, 5, 6, {{3, 2, 6, 0}}, inputs_5_6_outputs_6},
        {"two inputs, outputs from 6, a word patched into id 6", 2, 1, 5, 6, {{6, 0, 0, 0}}, inputs_5_6_outputs_6},
        {"two inputs, outputs from 6, the second entry names id 6", 2, 1, 5, 6, {{3, 0, 5, 0}, {3, 2, 6, 0}},
         "Relocation entry 1 names relocation buffer id 6, which names both"},
        {"two inputs, outputs from 6, a constant read from input 0 (id 5)", 2, 1, 5, 6, {{3, 0, 5, 0}}, nullptr},
        {"outputs over the last input, no entry", 1, 3, 7, 5, {}, nullptr},
        {"outputs over the last input, id 7 named", 1, 3, 7, 5, {{3, 0, 7, 0}},
         "Relocation entry 0 names relocation buffer id 7, which names both one of the model inputs (ids 7 to 7) and "
         "one of the model outputs (ids 5 to 7)\n"},
        {"outputs over the last input, output 0 (id 5) named", 1, 3, 7, 5, {{3, 4, 5, 0}}, nullptr},
        {"one id for both, no entry", 1, 1, 6, 6, {}, nullptr},
        {"one id for both, named", 1, 1, 6, 6, {{3, 0, 6, 0}}, "Relocation entry 0 names relocation buffer id 6"},
        {"input on the constant data id, no entry", 1, 1, 4, 6, {}, nullptr},
        {"input on the constant data id, a tensor bound into id 4", 1, 1, 4, 6, {{3, 2, 4, 0}},
         "Relocation entry 0 names relocation buffer id 4, which names both one of the fixed buffers (ids 0 to 4) "
         "and one of the model inputs (ids 4 to 4)\n"},
        {"outputs from id 0, no entry", 1, 2, 5, 0, {}, nullptr},
        {"outputs from id 0, a tensor moved within scratch", 1, 2, 5, 0, {{3, 2, 0, 192}},
         "Relocation entry 0 names relocation buffer id 0, which names both one of the fixed buffers (ids 0 to 4) "
         "and one of the model outputs (ids 0 to 1)\n"},
        {"outputs from id 0, the tensor list and the constant data (ids 3, 4) named", 1, 2, 5, 0, {{3, 0, 4, 0}},
         nullptr},
        {"ranges that touch", 2, 2, 5, 7, {{3, 0, 6, 0}}, nullptr},
        {"outputs before inputs", 2, 2, 7, 5, {}, nullptr},
        {"writer defaults, two inputs", 2, 1, std::nullopt, std::nullopt, {}, nullptr},
        {"writer defaults, three inputs and outputs", 3, 3, std::nullopt, std::nullopt, {}, nullptr},
        {"writer default outputs after inputs at 9", 2, 1, 9, std::nullopt, {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = ported_model(c.inputs, c.outputs, c.input_id_offset, c.output_id_offset);
        d.relocation->entries = c.entries;
        expect_init(d, c.line);
    }
}

// A CACHE_OP record names relocation buffer ids too: an entry of it naming
// an id two ranges share is refused at init, one naming an id of one range
// alone loads.
TEST_F(RelocationPorts, CacheOpEntriesNamingAnIdTwoRangesShareAreRefused)
{
    const struct {
        uint32_t buf_id;
        const char *line;  // nullptr: accepted
    } cases[] = {
        {6, "Layer 2 (CACHE_OP): its entry 1 names relocation buffer id 6, which names both one of the model inputs "
            "(ids 5 to 6) and one of the model outputs (ids 6 to 6)\n"},
        {5, nullptr},
        {0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("buffer id " + std::to_string(c.buf_id));
        mw::ModelDesc d = ported_model(2, 1, 5, 6);
        mw::LayerSpec cache;
        cache.type = ORU_LAYER_TYPE_CACHE_OP;
        const uint32_t words[] = {2, 0, 0, 16, ORU_CACHE_OP_FLUSH, c.buf_id, 0, 16, ORU_CACHE_OP_FLUSH};
        cache.body.resize(sizeof(words));
        memcpy(cache.body.data(), words, sizeof(words));
        d.layers.push_back(cache);
        expect_init(d, c.line);
    }
}

// Relocation entries over host_model with a second output port (t5, copied
// from t2 by layer 2): each moves a tensor between the caller's buffers and
// the model's own, or patches a word into a caller's buffer; with `accelerator`, layer 1 (RELU) is an accelerator layer
// of a model that uses the accelerator. Ids: input 0 is 5, outputs 6 and 7.
TEST_F(RelocationPorts, TensorsBoundIntoPortsOrConstantsAreJudgedByThePortsBytes)
{
    const struct {
        const char *name;
        mw::RelocationEntry entry;
        bool accelerator;
        const char *line;  // nullptr: accepted
    } cases[] = {
        {"second output moved into constant data", {3, 5, 4, 0}, false,
         "Model output 1 (tensor 5) is written by no layer: its byte 0 is never written\n"},
        {"first output moved into scratch", {3, 4, 0, 192}, false,
         "Model output 0 (tensor 4) is written by no layer: its byte 0 is never written\n"},
        {"first output moved onto the second port", {3, 4, 7, 0}, false,
         "Model output 0 (tensor 4) is written by no layer"},
        {"layer 0's output moved into the caller's input", {3, 2, 5, 0}, false,
         "Layer 0 writes tensor 2, which lies in the caller's buffer of model input 0\n"},
        {"the state layer 1 writes moved into the caller's input", {3, 3, 5, 0}, false,
         "Layer 1 writes tensor 3, which lies in the caller's buffer of model input 0\n"},
        {"a word patched into the caller's input", {5, 4, 0, 0}, false,
         "Relocation entry 0 writes a word into the caller's buffer of model input 0\n"},
        {"a word patched into the caller's output, which layer 1 then writes", {6, 4, 0, 0}, false, nullptr},
        {"layer 0's output moved into the second port", {3, 2, 7, 0}, false, nullptr},
        {"a constant read from the caller's input", {3, 0, 5, 0}, false, nullptr},
        {"accelerator reader of a tensor moved into the second port", {3, 2, 7, 0}, true,
         "Layer 1 runs on the accelerator and names tensor 2, which relocation entry 0 binds into the caller's "
         "buffer of model output 1: the layer's nodes would keep the place the tensor had at apply\n"},
        {"accelerator layer's state moved into the caller's input", {3, 3, 5, 0}, true,
         "Layer 1 runs on the accelerator and names tensor 3, which relocation entry 0 binds into the caller's "
         "buffer of model input 0"},
        {"accelerator layer, a tensor moved within scratch", {3, 2, 0, 192}, true, nullptr},
        {"accelerator layer, its output bound where its port puts it", {3, 4, 6, 0}, true, nullptr},
        {"accelerator layer, its output bound 16 bytes into its port", {3, 4, 6, 16}, true,
         "Layer 1 runs on the accelerator and names tensor 4, which relocation entry 0 binds into the caller's "
         "buffer of model output 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = ported_model(1, 2, std::nullopt, std::nullopt);
        d.relocation->entries = {c.entry};
        if (c.accelerator) {
            d.platform_flag = 0x1;
            d.layers[1].flags |= 0x80;
        }
        expect_init(d, c.line);
    }
}

// A layer's output bound into a model output port by a relocation entry
// writes the port's bytes only as far as its own elements go: a recorded size
// past its dims (room to an alignment of 16) is never written, and the port's
// bytes past it would keep the caller's fill. A host operator writes plain
// elements whatever the tensor's flags, a compressed one too. Over host_model
// whose only port is t5 ([1, 16], no layer names it) and whose RELU output t4
// (scratch, its input t2 alike) is bound onto that port.
TEST_F(RelocationPorts, APortIsJudgedByTheElementsTheLayerBoundIntoItWrites)
{
    constexpr uint32_t kCompressed = 0x20000;
    const struct {
        const char *name;
        int32_t elements;   // of t2 and t4
        uint32_t recorded;  // t4's recorded size
        uint32_t flags;     // t4's flags besides the activation flag
        const char *line;   // nullptr: accepted
    } cases[] = {
        {"8 elements recording 16 bytes", 8, 16, 0,
         "Model output 0 (tensor 5) is written by no layer: its byte 8 is never written\n"},
        {"8 elements flagged compressed recording 16 bytes", 8, 16, kCompressed,
         "Model output 0 (tensor 5) is written by no layer: its byte 8 is never written\n"},
        {"8 elements recording 8 bytes", 8, 8, 0,
         "Model output 0 (tensor 5) is written by no layer: its byte 8 is never written\n"},
        {"16 elements", 16, 16, 0, nullptr},
        {"16 elements flagged compressed", 16, 16, kCompressed, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = ported_model(1, 1, std::nullopt, std::nullopt);
        d.tensors[2].dims = {1, c.elements};
        d.tensors[2].size = static_cast<uint32_t>(c.elements);
        d.tensors[4].flags = 0x4 | c.flags;
        d.tensors[4].dims = {1, c.elements};
        d.tensors[4].size = c.recorded;
        d.tensors[4].padding_size = 16;
        mw::TensorSpec port;
        port.flags = 0x4 | 0x80000000u;
        port.dims = {1, 16};
        port.mem_offset = 320;
        port.size = 16;
        d.tensors.push_back(port);
        d.model_outputs = {5};
        d.relocation->entries = {{3, 4, 6, 0}};
        expect_init(d, c.line);
    }
}

// Word patches (any target id but the tensor list) over ported_model(1, 2):
// t0 constant bytes 0 to 3 (read by layer 0), t2 scratch 64 (read by layers
// 1 and 2), t3 persistent 0 to 7 (read and kept by layer 1), t4 output port
// 0 (written by layer 1). A word into bytes a layer reads as data is refused
// at init with the entry, the bytes, the buffer and the reader; a word into
// bytes no layer reads loads. Host and accelerator readers alike.
TEST_F(RelocationPorts, WordsPatchedIntoBytesALayerReadsAreRefused)
{
    const char *const constant_read =
        "Relocation entry 0 patches a word into bytes 0 to 3 of the model's constant data, which layer 0 reads as "
        "data (tensor 0)\n";
    const struct {
        const char *name;
        std::vector<mw::RelocationEntry> entries;
        bool accelerator;            // layer 1 runs on the accelerator
        bool layer2_reads_output0;   // layer 2 copies t4 (output 0) instead of t2
        const char *line;            // nullptr: accepted
    } cases[] = {
        {"into a constant layer 0 reads", {{4, 0, 6, 0}}, false, false, constant_read},
        {"into its last bytes and past it", {{4, 2, 0, 0}}, false, false,
         "Relocation entry 0 patches a word into bytes 2 to 5 of the model's constant data, which layer 0 reads as "
         "data (tensor 0)\n"},
        {"into constant bytes no tensor holds", {{4, 4, 6, 0}}, false, false, nullptr},
        {"into the bytes a relocated constant moves to", {{3, 0, 4, 4}, {4, 4, 0, 0}}, false, false,
         "Relocation entry 1 patches a word into bytes 4 to 7 of the model's constant data, which layer 0 reads as "
         "data (tensor 0)\n"},
        {"into the state layer 1 reads", {{1, 4, 0, 0}}, false, false,
         "Relocation entry 0 patches a word into bytes 4 to 7 of the persistent buffer, which layer 1 reads as data "
         "(tensor 3)\n"},
        {"into the state an accelerator layer reads", {{1, 0, 0, 0}}, true, false,
         "Relocation entry 0 patches a word into bytes 0 to 3 of the persistent buffer, which layer 1 reads as data "
         "(tensor 3)\n"},
        {"into persistent bytes past every tensor", {{1, 8, 0, 0}}, false, false, nullptr},
        {"into scratch that layers 1 and 2 read", {{0, 76, 0, 0}}, false, false,
         "Relocation entry 0 patches a word into bytes 76 to 79 of the scratch buffer, which layer 1 reads as data "
         "(tensor 2)\n"},
        {"into the home of the model input, which the caller's buffer replaces", {{0, 0, 0, 0}}, false, false,
         nullptr},
        {"into an output port only written", {{6, 0, 0, 0}}, false, false, nullptr},
        {"into an output port a later layer reads", {{6, 12, 0, 0}}, false, true,
         "Relocation entry 0 patches a word into bytes 12 to 15 of the caller's output buffer, which layer 2 reads as "
         "data (tensor 4)\n"},
        {"the second of two entries", {{1, 8, 0, 0}, {4, 0, 6, 0}}, false, false,
         "Relocation entry 1 patches a word into bytes 0 to 3 of the model's constant data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::ModelDesc d = ported_model(1, 2, std::nullopt, std::nullopt);
        d.relocation->entries = c.entries;
        if (c.accelerator) {
            d.platform_flag = 0x1;
            d.layers[1].flags |= 0x80;
        }
        if (c.layer2_reads_output0) {
            d.layers[2].inputs = {4};
        }
        expect_init(d, c.line);
    }
}

// A layer that names the model input itself as an output, on the host and
// on the accelerator, without any relocation: the caller's input is refused
// to it all the same.
TEST_F(RelocationPorts, LayersWritingTheModelInputItselfAreRefused)
{
    for (const bool accelerator : {false, true}) {
        SCOPED_TRACE(accelerator ? "accelerator" : "host");
        mw::ModelDesc d = host_model();
        d.layers[1].outputs = {4, -1, 1};  // layer 1's third output: tensor 1, the model input
        if (accelerator) {
            d.platform_flag = 0x1;
            d.layers[1].flags |= 0x80;
        }
        expect_init(d, "Layer 1 writes tensor 1, which lies in the caller's buffer of model input 0\n");
    }
}

// A model output whose dims hold no element and whose recorded size is 0:
// no byte of it can be shown written, so it is refused rather than passed.
TEST_F(RelocationPorts, ModelOutputOfNoBytesIsRefused)
{
    mw::ModelDesc d = ported_model(1, 2, std::nullopt, std::nullopt);
    d.tensors[5].dims = {1, 0};
    d.tensors[5].size = 0;
    expect_init(d, "Model output 1 (tensor 5) spans no bytes: no layer can be shown to write it\n");
}

}  // namespace
