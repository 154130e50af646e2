// Two element-wise layers on the cores, X -> ADD(B0) -> T -> kind(B1) -> out,
// whose middle tensor T lies at a row stride (its recorded size the stride
// times its rows), plain or flagged compressed. Each layer's second operand is
// a broadcast row [1, K] or a full matrix [N, K]; T is the reader's first or
// second operand. Every layer must walk T at
// T's own stride, whichever form its second operand has: the writer and the
// reader then meet, and the chain gives the bytes of its host twin (the same
// chain without the stride and the flag, which the host reads back to back)
// under init flags 0 (the two layers linked) and 0x8 (not linked). A chain
// whose rows the cores cannot walk is refused at oru_init with a line; none
// is accepted and then refused at oru_execute, and nothing is written past
// the caller's buffers.
#include <gtest/gtest.h>

#include <string>

#include "elemwise_models.h"

namespace strided_chain {

using namespace elemwise_models;

constexpr uint32_t kCompressed = 0x20000u;
constexpr uint32_t kNoLinking = 0x8u;

enum Form { BCAST, FULL };

struct Shape {
    uint32_t type;
    int32_t rows, cols;
    uint32_t stride;        // of T, bytes
    const char *refusal;    // nullptr: the twin's bytes
};

Model chain(const Shape &s, Kind reader, Form writer_form, Form reader_form, bool compressed, bool t_second,
            uint32_t seed)
{
    std::mt19937 g(seed);
    Model m;
    mw::ModelDesc &d = m.desc;
    d.model_name = "strided_chain";
    const std::vector<int32_t> dims{s.rows, s.cols};
    const uint32_t n = count_of(dims);
    auto second = [&](Form f) {
        const std::vector<int32_t> bd = f == BCAST ? std::vector<int32_t>{1, s.cols} : dims;
        d.tensors.push_back(tensor(kFlagConstant, bd, s.type));
        mw::place_constant(d, d.tensors.back(), random_elems(s.type, count_of(bd), g), 64);
    };
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelInput, dims, s.type));  // 0: X
    second(writer_form);                                                          // 1: B0
    d.tensors.push_back(tensor(kFlagActivation, dims, S32));                      // 2
    mw::TensorSpec t = tensor(kFlagActivation | (compressed ? kCompressed : 0), dims, s.type);  // 3: T
    if (s.stride != 0) {
        t.row_stride = s.stride / 8;
        t.size = s.stride * static_cast<uint32_t>(s.rows);
    }
    d.tensors.push_back(t);
    second(reader_form);                                                          // 4: B1
    d.tensors.push_back(tensor(kFlagActivation, dims, S32));                      // 5
    d.tensors.push_back(tensor(kFlagActivation | kFlagModelOutput, dims, s.type));  // 6: out
    d.model_inputs = {0};
    d.model_outputs = {6};
    mw::lay_out_scratch(d, {0, 2, 3, 5, 6}, 64);
    Case props;
    props.out_type = s.type;
    for (const auto &[kind, in, b, acc, out] : {std::tuple{ADD, 0, 1, 2, 3}, std::tuple{reader, 3, 4, 5, 6}}) {
        mw::LayerSpec l;
        l.type = kind;
        props.kind = kind;
        l.body = props_of(props);
        l.inputs = {static_cast<int16_t>(in), static_cast<int16_t>(b), -1, -1, -1, -1, static_cast<int16_t>(acc)};
        if (kind == reader && in == 3 && t_second) std::swap(l.inputs[0], l.inputs[1]);
        l.outputs = {static_cast<int16_t>(out)};
        d.layers.push_back(std::move(l));
    }
    m.inputs = {random_elems(s.type, n, g)};
    return m;
}

// Where a chain whose rows the cores can walk is refused: a node decodes
// streams only on its first operand. T stands second in the node when it is
// the reader's full second operand, or its full first operand of a SUB
// (which the node takes with its operands exchanged); a broadcast operand
// always stands second.
const char *refusal_of(const Shape &s, Kind reader, Form rf, bool compressed, bool t_second)
{
    // The host operators read a layer's second operand as plain elements:
    // the runtime refuses a compressed one whoever runs the layer.
    if (compressed && t_second) return "as its input 1, which it takes as plain elements";
    if (s.refusal != nullptr) return s.refusal;
    const bool node_second = rf == FULL && (reader == SUB) != t_second;
    return compressed && node_second ? "would read a compressed tensor as the node's second operand" : nullptr;
}

// The same chain with T packed and plain.
Model twin_of(Model m)
{
    mw::TensorSpec &t = m.desc.tensors[3];
    t.row_stride = 0;
    t.flags &= ~kCompressed;
    t.size = count_of(t.dims) * bytes_of(t.data_type);
    return m;
}

TEST(StridedChain, EveryLayerWalksTheMiddleTensorAtItsOwnStride)
{
    const Shape shapes[] = {
        {S8, 3, 48, 64, nullptr},
        {S16, 2, 24, 64, nullptr},
        {S8, 5, 32, 48, nullptr},
        // Rows of the packed operands that are no whole 16-byte units: the
        // cores cannot walk them beside a strided T.
        {S8, 4, 40, 64, "must be a multiple of 16"},
    };
    const Kind readers[] = {ADD, SUB, MUL, MIN, MAX};
    int same = 0, refused = 0;
    for (const Shape &s : shapes) {
        for (Kind reader : readers) {
            for (Form wf : {BCAST, FULL}) {
                for (Form rf : {BCAST, FULL}) {
                    for (int variant = 0; variant < 4; ++variant) {
                        const bool compressed = variant & 1, t_second = variant & 2;
                        const uint32_t seed = static_cast<uint32_t>(reader) * 131u + s.rows * 7u + wf * 3u + rf;
                        const Model m = chain(s, reader, wf, rf, compressed, t_second, seed);
                        const char *refusal = refusal_of(s, reader, rf, compressed, t_second);
                        const Model twin = twin_of(m);
                        const legacy_diff::Run host =
                            legacy_diff::run_model(mw::write_model(twin.desc).bytes, twin.inputs, 1);
                        ASSERT_EQ(host.result, 0) << host.failed_call;
                        for (uint32_t flags : {0u, kNoLinking}) {
                            const std::string name = std::string(s.type == S8 ? "s8 " : "s16 ") +
                                                     std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                                                     " stride " + std::to_string(s.stride) + " reader " +
                                                     std::to_string(reader) + (wf == BCAST ? " bcast" : " full") +
                                                     (rf == BCAST ? "/bcast" : "/full") +
                                                     (compressed ? " compressed" : " plain") + (t_second ? " second" : " first") +
                                                     " flags " +
                                                     std::to_string(flags);
                            SCOPED_TRACE(name);
                            const mw::ModelDesc off = legacy_diff::offload_form(m.desc);
                            legacy_diff::Console cap;
                            const legacy_diff::Run got = legacy_diff::run_model(mw::write_model(off).bytes, m.inputs,
                                                                                2, flags, 0x5A);
                            const std::string log = cap.finish();
                            EXPECT_EQ(got.past_writes, 0u);
                            if (refusal != nullptr) {
                                EXPECT_EQ(got.failed_call, "oru_init") << log;
                                EXPECT_NE(log.find(refusal), std::string::npos) << log;
                                ++refused;
                                continue;
                            }
                            EXPECT_EQ(got.result, 0) << got.failed_call << "\n" << log;
                            EXPECT_EQ(got.offloaded, 2u);
                            if (got.outputs.size() != 2u) {
                                ADD_FAILURE() << "runs " << got.outputs.size();
                                continue;
                            }
                            EXPECT_EQ(got.outputs[0], host.outputs[0]);
                            EXPECT_EQ(got.outputs[1], host.outputs[0]);
                            ++same;
                        }
                    }
                }
            }
        }
    }
    std::printf("strided chains: %d with the twin's bytes, %d refused at load\n", same, refused);
}

// A reader with a bias takes its operands as rows of 16 values, whatever their
// own rows: beside a T at a row stride it cannot walk them, and is refused
// when the model is loaded, under both init flags.
TEST(StridedChain, ABiasedReaderOfAStridedTensorIsRefusedAtLoad)
{
    const Shape s{S8, 3, 48, 64, nullptr};
    Model m = chain(s, ADD, BCAST, FULL, false, false, 77);
    mw::ModelDesc &d = m.desc;
    d.tensors.push_back(tensor(kFlagConstant, {16}, S32));
    std::vector<uint8_t> bias(64, 0);
    for (size_t i = 0; i < bias.size(); i += 4) bias[i] = static_cast<uint8_t>(i);
    mw::place_constant(d, d.tensors.back(), bias, 64);
    d.layers[1].inputs[2] = static_cast<int16_t>(d.tensors.size() - 1);
    for (uint32_t flags : {0u, kNoLinking}) {
        SCOPED_TRACE(flags);
        legacy_diff::Console cap;
        const legacy_diff::Run got =
            legacy_diff::run_model(mw::write_model(legacy_diff::offload_form(d)).bytes, m.inputs, 1, flags, 0x5A);
        const std::string log = cap.finish();
        EXPECT_EQ(got.failed_call, "oru_init") << log;
        EXPECT_NE(log.find("an operand at a row stride cannot be read so"), std::string::npos) << log;
    }
}

}  // namespace strided_chain
