// The legacy model (the host twin's layers flagged for the accelerator) with
// one word of its tensor descriptors or layer I/O changed, and the host twin
// with the same word changed: the legacy model is refused at load, or it
// gives the host twin's bytes; what the host twin refuses, the legacy model
// refuses too.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dense_model.h"
#include "e2e_harness.h"
#include "oru_tensor.h"
#include "vad_model_file.h"

namespace legacy_word_change {

namespace mw = oru_model_writer;
using namespace vadmodel;

struct Twins {
    DenseNet net;
    mw::ModelDesc legacy, host;
    mw::ModelImage legacy_image, host_image;
};

const Twins &twins()
{
    static const Twins t = [] {
        Twins r;
        FloatNet f;
        QuantNet q;
        if (load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f) != 0 ||
            quantise_net(f, &q) != 0)
            return r;
        r.net = dense_net(q);
        r.legacy = legacy_model_desc(r.net);
        r.host = host_model_desc(r.net);
        r.legacy_image = mw::write_model(r.legacy);
        r.host_image = mw::write_model(r.host);
        return r;
    }();
    return t;
}

// One change, made in the same place of both models (the twins share their
// tensor numbers and layer I/O).
using Edit = std::function<void(const mw::ModelImage &, const mw::ModelDesc &, std::vector<uint8_t> *)>;

void put16(std::vector<uint8_t> *b, size_t at, int16_t v) { std::memcpy(b->data() + at, &v, sizeof v); }
uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
void put32(std::vector<uint8_t> *b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, sizeof v); }

// Layer `layer`'s I/O slot `slot` (inputs first) names tensor `tensor`.
Edit name_in_slot(int layer, int slot, int32_t tensor)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &, std::vector<uint8_t> *b) {
        put16(b, img.layer_io_entry_offsets.at(layer + 1) + 4 + 2 * slot, static_cast<int16_t>(tensor));
    };
}

// Layer `layer`'s input `input` is named where its input `from` is.
Edit input_as_other_input(int layer, int input, int from)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &d, std::vector<uint8_t> *b) {
        name_in_slot(layer, input, d.layers.at(layer).inputs.at(from))(img, d, b);
    };
}

// The descriptor of layer `layer`'s input `input` gets `fn` applied to its word at `field`.
Edit descriptor_word(int layer, int input, size_t field, std::function<uint32_t(uint32_t)> fn)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &d, std::vector<uint8_t> *b) {
        const size_t at = img.descriptor_of_tensor.at(d.layers.at(layer).inputs.at(input)) + field;
        put32(b, at, fn(get32(*b, at)));
    };
}

// Layer `layer`'s input `from` is named in its position `to` instead.
Edit move_input(int layer, int from, int to)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &d, std::vector<uint8_t> *b) {
        name_in_slot(layer, to, d.layers.at(layer).inputs.at(from))(img, d, b);
        name_in_slot(layer, from, -1)(img, d, b);
    };
}

Edit data_type(int layer, int input, uint32_t type)
{
    return descriptor_word(layer, input, offsetof(oru_tensor_offline, type_info),
                           [type](uint32_t w) { return (w & ~0xFF0u) | (type << 4); });
}

// Layer `layer`'s input `input` of another element type, laid out for it: its
// recorded size becomes its dims at the new type's width.
Edit retyped(int layer, int input, uint32_t type, uint32_t bytes_per_element)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &d, std::vector<uint8_t> *b) {
        data_type(layer, input, type)(img, d, b);
        const int16_t id = d.layers.at(layer).inputs.at(input);
        uint32_t count = 1;
        for (int32_t dim : d.tensors.at(static_cast<size_t>(id)).dims) count *= static_cast<uint32_t>(dim);
        put32(b, img.descriptor_of_tensor.at(id) + offsetof(oru_tensor_offline, size), count * bytes_per_element);
    };
}

// The element type of layer `layer`'s output `output`, its recorded size left.
Edit output_data_type(int layer, int output, uint32_t type)
{
    return [=](const mw::ModelImage &img, const mw::ModelDesc &d, std::vector<uint8_t> *b) {
        const size_t at = img.descriptor_of_tensor.at(d.layers.at(layer).outputs.at(output)) +
                          offsetof(oru_tensor_offline, type_info);
        put32(b, at, (get32(*b, at) & ~0xFF0u) | (type << 4));
    };
}

struct Outcome {
    int rc = 0;
    std::vector<std::vector<uint8_t>> outs;
    std::string log;
};

Outcome run(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &input)
{
    Outcome o;
    testing::internal::CaptureStdout();
    e2e::RuntimeRunner r;
    o.rc = r.init(bytes);
    for (int k = 0; o.rc == 0 && k < 2; ++k) {
        o.outs.emplace_back();
        o.rc = r.run(input, &o.outs.back());
    }
    r.deinit();
    o.log = testing::internal::GetCapturedStdout();
    return o;
}

TEST(LegacyWordChange, RefusedOrTheHostTwinsBytes)
{
    const Twins &t = twins();
    ASSERT_FALSE(t.legacy_image.bytes.empty());
    // Layer 0: inputs 0 activation (the model input), 1 weights, 2 bias, 6 output32.
    ASSERT_EQ(t.legacy.layers.at(0).inputs, t.host.layers.at(0).inputs);
    ASSERT_EQ(t.legacy.layers.at(0).inputs.at(0), t.legacy.model_inputs.at(0));
    std::mt19937_64 g(11);
    const std::vector<uint8_t> input = e2e::random_input(t.net, g);
    struct Case {
        const char *name;
        Edit edit;
        const char *line;  // the legacy model's refusal
        bool both_refuse = false;  // the host twin refuses too
    };
    const Case cases[] = {
        {"input named as the weights", input_as_other_input(0, 0, 1), "SUPERGEMM"},
        {"weights named as the bias", input_as_other_input(0, 1, 2), "SUPERGEMM operands do not agree"},
        {"weights typed s32", data_type(0, 1, ORU_DATA_TYPE_S32), "weight type 6 has no product"},
        {"weights typed u32", data_type(0, 1, ORU_DATA_TYPE_U32), "weight type 12 has no product"},
        {"model input marked constant",
         descriptor_word(0, 0, offsetof(oru_tensor_offline, flags), [](uint32_t w) { return w | 0x1u; }), ""},
        // The bias (s32) in the place of a scale vector (s16): the host
        // chain refuses it, the translation must not drop it.
        {"bias moved to scale 0's position", move_input(0, 2, 4), "its bias or scale tensors", true},
        {"bias moved to scale 1's position", move_input(0, 2, 5), "its bias or scale tensors", true},
        // The accelerator binds the caller's buffers only to marked tensors:
        // both twins refuse an unmarked model input.
        {"model input's I/O bit cleared",
         descriptor_word(0, 0, offsetof(oru_tensor_offline, flags),
                         [](uint32_t w) { return w & ~ORU_TENSOR_FLAG_MODEL_IO_A; }),
         "not marked as one", true},
        // The intermediate's data laid out for s16, read as s8 by its dims.
        {"intermediate typed s8 with its s16 size left", output_data_type(0, 0, ORU_DATA_TYPE_S8),
         "its dims hold", true},
    };
    ASSERT_EQ(t.legacy.tensors.at(static_cast<size_t>(t.legacy.layers.at(0).outputs.at(0))).data_type,
              static_cast<uint32_t>(ORU_DATA_TYPE_S16));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> legacy = t.legacy_image.bytes, host = t.host_image.bytes;
        c.edit(t.legacy_image, t.legacy, &legacy);
        c.edit(t.host_image, t.host, &host);
        const Outcome h = run(host, input), l = run(legacy, input);
        if (h.rc != 0) {
            EXPECT_NE(l.rc, 0) << "the host twin refuses, the legacy model runs\n" << h.log;
        }
        if (c.both_refuse) {
            EXPECT_NE(h.rc, 0) << "the host twin runs\n" << h.log;
            EXPECT_NE(l.rc, 0) << "the legacy model runs\n" << l.log;
        }
        if (l.rc == 0) {
            EXPECT_TRUE(l.outs == h.outs) << "the legacy model runs with other bytes";
        } else {
            EXPECT_NE(l.log.find(c.line), std::string::npos) << l.log;
        }
    }
}

// A layer naming a tensor past the positions its type defines (a SUPERGEMM
// has seven inputs and one output): no path reads it, so both twins are
// refused at init with the reason, not run as if it were absent.
TEST(LegacyWordChange, TensorPastTheTypesPositionsIsRefusedOnBothPaths)
{
    const Twins &t = twins();
    ASSERT_FALSE(t.legacy_image.bytes.empty());
    struct Case {
        const char *name;
        bool output;
        const char *line;
    };
    const Case cases[] = {
        {"bias named as an eighth input", false, "names tensor"},
        {"accumulator named as a second output", true, "names tensor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const mw::ModelDesc *base : {&t.host, &t.legacy}) {
            mw::ModelDesc d = *base;
            mw::LayerSpec &l = d.layers.at(0);
            ASSERT_EQ(l.inputs.size(), 7u);
            if (c.output) {
                l.outputs.push_back(l.inputs.at(6));
            } else {
                l.inputs.push_back(l.inputs.at(2));
                l.inputs.at(2) = -1;
            }
            testing::internal::CaptureStdout();
            e2e::RuntimeRunner r;
            const int rc = r.init(mw::write_model(d).bytes);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_NE(rc, 0) << (base == &t.host ? "host" : "legacy") << " runs\n" << log;
            EXPECT_STREQ(r.failed_call(), "oru_init");
            r.deinit();
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_NE(log.find("its type defines"), std::string::npos) << log;
        }
    }
}

// The host twin with an unsigned activation or weight type: the host product
// has no kernel for it, and the model is refused while it is applied, not at
// its first run.
TEST(LegacyWordChange, HostTwinWithUnsignedOperandTypeIsRefusedAtApply)
{
    const Twins &t = twins();
    ASSERT_FALSE(t.host_image.bytes.empty());
    struct Case {
        const char *name;
        Edit edit;
    };
    const Case cases[] = {
        {"input typed u8", retyped(0, 0, ORU_DATA_TYPE_U8, 1)},
        {"input typed u16", retyped(0, 0, ORU_DATA_TYPE_U16, 2)},
        {"weights typed u8", retyped(0, 1, ORU_DATA_TYPE_U8, 1)},
        {"weights typed u16", retyped(0, 1, ORU_DATA_TYPE_U16, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> host = t.host_image.bytes;
        c.edit(t.host_image, t.host, &host);
        testing::internal::CaptureStdout();
        e2e::RuntimeRunner r;
        const int rc = r.init(host);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0) << log;
        EXPECT_STREQ(r.failed_call(), "oru_apply");
        EXPECT_NE(log.find("SUPERGEMM operand types"), std::string::npos) << log;
    }
}

}  // namespace legacy_word_change
