// A linked pair of products whose first output x a host NO_OP reads through
// a view z (a descriptor of its own over x's bytes) and copies to a second
// model output, while another host NO_OP writes z from constant data. Where
// that writer runs decides whose bytes the reader reads: placed before the
// pair, after the reader or never run, the pair wrote them last, so linked
// (and never storing x) the reader would find the constant or the fill: the
// pair is left unlinked with a line. Placed between the pair and the reader,
// the writer's bytes are the ones read: the pair stays linked. On the legacy
// and the precompiled path (every link type), under init flags 0 and 0x8,
// with both fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_filled_runs.h"

namespace {

namespace mw = oru_model_writer;

enum class Writer { kNone, kBeforePair, kAfterReader, kNeverRuns, kBetween };

constexpr uint8_t kConstantByte = 0x3C;

// The two-product model, its first output read by a host NO_OP into a second
// model output: through x itself (Writer::kNone) or through a view z that a
// host NO_OP writes from constant data at the place `w` says.
std::vector<uint8_t> model(const vadmodel::DenseNet &net, uint8_t link, Writer w, uint32_t *view_bytes)
{
    mw::ModelDesc d;
    const bool legacy = link == 0;
    EXPECT_EQ(legacy ? vadmodel::legacy_model_desc(net, &d) : vadmodel::accel_model_desc(net, &d), 0);
    if (!legacy) {
        d.hal->ops[0].link_bits = static_cast<uint8_t>(link << 3);
        d.hal->ops[1].link_bits = link;
        d.layers[0].body = mw::hw_job_layer_body(*d.hal, 0, vadmodel::kLayerSuperGemmV5, link);
        d.layers[1].body = mw::hw_job_layer_body(*d.hal, 1, vadmodel::kLayerSuperGemmV5);
    }
    const int16_t x = d.layers[0].outputs.back();
    const mw::TensorSpec src = d.tensors[static_cast<size_t>(x)];
    *view_bytes = src.size;
    int16_t read = x;
    if (w != Writer::kNone) {
        mw::TensorSpec z = src;
        z.index.reset();
        read = static_cast<int16_t>(d.tensors.size());
        d.tensors.push_back(z);
    }
    // The second model output: the last output's kind and flags, x's dims
    // and type, after the scratch tensors.
    mw::TensorSpec out = d.tensors[static_cast<size_t>(d.model_outputs[0])];
    out.dims = src.dims;
    out.data_type = src.data_type;
    out.size = src.size;
    out.zero = src.zero;
    out.index.reset();
    out.mem_offset = (d.scratch_mem_size + 63u) & ~63u;
    d.scratch_mem_size = out.mem_offset + ((out.size + 63u) & ~63u);
    const int16_t second = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(out);
    std::vector<int16_t> order;
    for (size_t i = 0; i < d.layers.size(); ++i) {
        order.push_back(static_cast<int16_t>(i));
    }
    mw::LayerSpec reader;
    reader.type = 20;  // a host NO_OP: copies its input to its output
    reader.inputs = {read};
    reader.outputs = {second};
    const auto reader_index = static_cast<int16_t>(d.layers.size());
    d.layers.push_back(reader);
    d.model_outputs.push_back(second);
    if (w == Writer::kNone) {
        order.push_back(reader_index);
        d.exec_order = order;
        return mw::write_model(d).bytes;
    }
    // z's writer: a host NO_OP copying a constant of x's dims and type.
    mw::TensorSpec c = src;
    c.kind = mw::TensorKind::kConstant;
    c.flags = 0x1;
    c.index.reset();
    c.mem_offset = static_cast<uint32_t>((d.tensor_data.size() + 63u) & ~size_t{63});
    d.tensor_data.resize(c.mem_offset, 0);
    d.tensor_data.resize(c.mem_offset + c.size, kConstantByte);
    const auto constant = static_cast<int16_t>(d.tensors.size());
    d.tensors.push_back(c);
    mw::LayerSpec writer;
    writer.type = 20;
    writer.inputs = {constant};
    writer.outputs = {read};
    const auto writer_index = static_cast<int16_t>(d.layers.size());
    d.layers.push_back(writer);
    switch (w) {
    case Writer::kBeforePair: order.insert(order.begin(), writer_index); order.push_back(reader_index); break;
    case Writer::kAfterReader: order.push_back(reader_index); order.push_back(writer_index); break;
    case Writer::kNeverRuns: order.push_back(reader_index); break;
    default: order.push_back(writer_index); order.push_back(reader_index); break;
    }
    d.exec_order = order;
    const mw::ModelImage image = mw::write_model(d);
    EXPECT_FALSE(image.bytes.empty()) << image.error;
    return image.bytes;
}

TEST(ViewWriters, APairIsLinkedOnlyWhenAViewReadsAnotherLayersBytes)
{
    std::mt19937_64 g(20261218);
    const e2e::NetShape shape{8, 64, vadmodel::kElemS8, {64, 32}, {vadmodel::kElemS8, vadmodel::kElemS8},
                              {vadmodel::kElemS8, vadmodel::kElemS8}};
    const vadmodel::DenseNet net = e2e::random_net(shape, g);
    const char *const kLine = "Layer 0 is not linked to layer 1: its output is also read through a view of its bytes\n";
    // 0: the legacy form; 1 to 4: the precompiled form, its two ops linked
    // by that link type.
    for (uint8_t link = 0; link <= 4; ++link) {
        SCOPED_TRACE(link == 0 ? std::string("legacy") : "precompiled, link type " + std::to_string(link));
        uint32_t bytes = 0;
        const oru_test::Filled twin = oru_test::expect_sound(model(net, link, Writer::kNone, &bytes), 0x8);
        ASSERT_FALSE(twin.outputs.empty());
        for (const Writer w : {Writer::kBeforePair, Writer::kAfterReader, Writer::kNeverRuns, Writer::kBetween}) {
            const std::vector<uint8_t> file = model(net, link, w, &bytes);
            for (const uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE("writer " + std::to_string(static_cast<int>(w)) + ", init flags " +
                             std::to_string(flags));
                const oru_test::Filled r = oru_test::expect_sound(file, flags);
                if (w != Writer::kBetween) {
                    // The pair's bytes, as in the twin.
                    EXPECT_TRUE(r.outputs == twin.outputs);
                    EXPECT_EQ(oru_test::occurrences(r.printed, kLine), flags == 0 ? 1u : 0u) << r.printed;
                    continue;
                }
                // The constant's bytes on the second port, the twin's on the
                // first; the pair linked.
                EXPECT_EQ(oru_test::occurrences(r.printed, "is not linked"), 0u) << r.printed;
                for (size_t k = 0; k < r.outputs.size() && k < twin.outputs.size(); ++k) {
                    ASSERT_EQ(r.outputs[k].size(), twin.outputs[k].size());
                    const size_t first = r.outputs[k].size() - bytes;
                    EXPECT_TRUE(std::equal(r.outputs[k].begin(), r.outputs[k].begin() + first,
                                           twin.outputs[k].begin()));
                    EXPECT_EQ(std::vector<uint8_t>(r.outputs[k].begin() + first, r.outputs[k].end()),
                              std::vector<uint8_t>(bytes, kConstantByte));
                }
            }
        }
    }
}

}  // namespace
