// SuperLayerProps: byte layout and bit field decoding, and the validation
// every fused layer's init runs on it.
#include <climits>

#include "fused_test_util.h"

namespace {

using namespace fused_test;
using opbench::OpBench;

// Writes v low byte first whatever the host's own byte order, so the expected layout does not
// depend on how the compiler stores a uint32_t. 0x12345678 goes in as 78 56 34 12. The index is
// unchecked: at + 4 must not pass the end of b.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Signed values are cast to uint16_t by the caller, so -2 arrives as 0xFFFE and is stored as FE
// FF. As in put32, at + 2 must not pass the end of b.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(SuperLayerProps, DecodesEveryFieldFromLittleEndianBytes)
{
    // 56 bytes are a 16-byte head and 40 bytes of props. The last byte written below, o + 39, is
    // byte 55, so the record has no room to spare.
    std::vector<uint8_t> rec(56, 0);
    const oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_DIRECTPP, 56);
    memcpy(rec.data(), &head, sizeof(head));
    // This must equal the offset 16 handed to superlayer_props_read further down, or the writes
    // and the read would disagree on where the props begin.
    const size_t o = 16;
    // Each value is nonzero and differs from the others, so a field read from a neighbour's
    // offset, or left at zero, fails its own check.
    put32(rec, o + 0, static_cast<uint32_t>(-5));
    put32(rec, o + 4, 100);
    put32(rec, o + 8, static_cast<uint32_t>(-7));
    put32(rec, o + 12, 8);
    // Four different bytes expose a reversed read, which would give 0x78563412.
    put32(rec, o + 16, 0x12345678);
    put16(rec, o + 20, static_cast<uint16_t>(-2));
    put16(rec, o + 22, 3);
    // The next two writes are the ends of the signed 16-bit range: 0x7FFF has to stay positive,
    // while 0x8000 has to come back as -32768 and not 32768.
    put16(rec, o + 24, 0x7FFF);
    put16(rec, o + 26, static_cast<uint16_t>(-32768));
    put16(rec, o + 28, 11);
    put16(rec, o + 30, static_cast<uint16_t>(-9));
    // dequant 2, quant_en 1, activation 13, pooling 5, reserved 3, linear 6
    put16(rec, o + 32, static_cast<uint16_t>(2 | (1 << 2) | (13 << 3) | (5 << 7) | (3 << 10) | (6 << 13)));
    // The tail holds single bytes, so order plays no part, but sign does: -3 is stored as 0xFD and
    // would read as 253 from an unsigned field.
    rec[o + 34] = static_cast<uint8_t>(-3);
    rec[o + 35] = 7;
    rec[o + 36] = 12;
    rec[o + 37] = 15;
    rec[o + 38] = 2;
    rec[o + 39] = 0x55;

    SuperLayerProps p;
    // ASSERT rather than EXPECT, because comparing the fields makes no sense once the read has
    // failed.
    ASSERT_EQ(superlayer_props_read(reinterpret_cast<const oru_op_layer_offline *>(rec.data()), 16, &p),
              ORU_SUCCESS);
    EXPECT_EQ(p.min_threshold, -5);
    EXPECT_EQ(p.max_threshold, 100);
    EXPECT_EQ(p.min_offset, -7);
    EXPECT_EQ(p.mid_offset, 8);
    EXPECT_EQ(p.max_offset, 0x12345678);
    EXPECT_EQ(p.min_scale, -2);
    EXPECT_EQ(p.mid_scale, 3);
    EXPECT_EQ(p.max_scale, 0x7FFF);
    EXPECT_EQ(p.dequant_scale, -32768);
    EXPECT_EQ(p.quant_scale, 11);
    EXPECT_EQ(p.quant_offset, -9);
    // The six mode fields start at bits 0, 2, 3, 7, 10 and 13 and fill the 16 bits completely. The
    // word written above is 2 + 4 + 104 + 640 + 3072 + 49152 = 0xCEEE, so a shift or mask that is
    // off by one bit changes at least one of these answers.
    EXPECT_EQ(superlayer_props_dequant_mode(&p), 2u);
    EXPECT_EQ(superlayer_props_quant_en(&p), 1u);
    EXPECT_EQ(superlayer_props_activation_type(&p), 13u);
    EXPECT_EQ(superlayer_props_inline_pooling_mode(&p), 5u);
    EXPECT_EQ(superlayer_props_reserved(&p), 3u);
    EXPECT_EQ(superlayer_props_linear_act_type(&p), 6u);
    EXPECT_EQ(p.dequant_shift, -3);
    EXPECT_EQ(p.quant_shift, 7);
    EXPECT_EQ(p.non_linear_inQ, 12);
    EXPECT_EQ(p.non_linear_outQ, 15);
    EXPECT_EQ(p.cu_out_r_shift, 2);
    EXPECT_EQ(p.original_op, 0x55);
}

// Checks that make_mode_bits and the getters agree with each other; the absolute bit positions are
// pinned by the decoding test above. A change that moved a field in both the packer and its getter
// would pass here and fail there.
TEST(SuperLayerProps, ModeBitsRoundTripEveryFieldValue)
{
    for (uint32_t dq = 0; dq < 4; ++dq)
        for (uint32_t q = 0; q < 2; ++q)
            for (uint32_t act = 0; act < ORU_FUSED_ACTIVATION_COUNT; ++act)
                for (uint32_t pool = 0; pool < 8; ++pool) {
                    SuperLayerProps p{};
                    // The linear activation runs against the pooling mode: pool 2 goes with 7 - 2
                    // = 5, pool 0 with 7. The two are equal for no value of pool, so getters that
                    // mixed them up would fail. Since pool stays below 8, the % 8 changes nothing.
                    p.mode_bits = superlayer_props_make_mode_bits(dq, q, act, pool, 7 - pool % 8);
                    ASSERT_EQ(superlayer_props_dequant_mode(&p), dq);
                    ASSERT_EQ(superlayer_props_quant_en(&p), q);
                    ASSERT_EQ(superlayer_props_activation_type(&p), act);
                    ASSERT_EQ(superlayer_props_inline_pooling_mode(&p), pool);
                    ASSERT_EQ(superlayer_props_linear_act_type(&p), 7 - pool % 8);
                    // The reserved bits are not an argument of the packer and lie between pooling
                    // and linear activation. A value spilling out of pooling, or a linear
                    // activation shifted too low, would show up here.
                    ASSERT_EQ(superlayer_props_reserved(&p), 0u);
                }
}

TEST(SuperLayerProps, RefusesARecordThatDoesNotHoldTheProps)
{
    // The buffer keeps its full 56 bytes throughout, so it is the size field in the head that
    // leads to the refusals, and a read that went ahead would still stay inside the buffer.
    std::vector<uint8_t> rec(56, 0);
    // One byte less than the 16 + 40 = 56 that the props need, which pins the exact limit of the
    // check.
    oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_DIRECTPP, 55);
    memcpy(rec.data(), &head, sizeof(head));
    SuperLayerProps p;
    EXPECT_EQ(superlayer_props_read(reinterpret_cast<const oru_op_layer_offline *>(rec.data()), 16, &p), ORU_FAIL);
    // A null record has to be answered with ORU_FAIL before its size is looked at.
    EXPECT_EQ(superlayer_props_read(nullptr, 16, &p), ORU_FAIL);
    // Taken as an unsigned number, -1 would be a huge length and pass, so the size must be
    // compared as a signed one.
    head.size = -1;
    memcpy(rec.data(), &head, sizeof(head));
    EXPECT_EQ(superlayer_props_read(reinterpret_cast<const oru_op_layer_offline *>(rec.data()), 16, &p), ORU_FAIL);
}

// ---- validation ------------------------------------------------------------

struct Tensors {
    // The pointers below all come from this bench's add_tensor, and nothing in this struct frees
    // them.
    OpBench bench;
    oru_tensor *out = nullptr;      // s8 [1, 4, 2, 2] NWHC: 16 values, 4 channels innermost
    oru_tensor *acc = nullptr;      // s32 of the same shape
    // Sixteen elements like acc, but in two dims with a dims form that is not the default, for the
    // BN row that refuses this combination.
    oru_tensor *out2d_nwhc = nullptr;
    oru_tensor *out_default4 = nullptr;  // [1, 4, 2, 2] row-major: W innermost
    // Shaped like pooled, so the row that pools into it differs from the accepted one in type and
    // mode and not in geometry.
    oru_tensor *out_u8 = nullptr;
    // Differs from acc in its type alone, which leaves the type as the reason for the refusal.
    oru_tensor *acc_s16 = nullptr;
    oru_tensor *pooled = nullptr;   // s8 [1, 4, 1, 1] NWHC
    oru_tensor *pooled_bad = nullptr;  // s8 [1, 4, 2, 1]: H not halved
    oru_tensor *v4 = nullptr, *v3 = nullptr, *v2 = nullptr, *v1 = nullptr, *v0 = nullptr;  // s32 vectors
    oru_tensor *s4 = nullptr, *s3 = nullptr, *s1 = nullptr;                              // s16 vectors
    Tensors()
    {
        // The constructor adds tensors and goes no further: no record, no set_io and no prepare,
        // since check_superlayer_mode takes the tensor pointers directly.
        out = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 4, 2, 2}, ORU_DIMS_FORM_NWHC));
        acc = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}, ORU_DIMS_FORM_NWHC));
        out2d_nwhc = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {4, 4}, ORU_DIMS_FORM_NWHC));
        out_default4 = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 4, 2, 2}));
        out_u8 = bench.add_tensor(desc(ORU_DATA_TYPE_U8, {1, 4, 1, 1}, ORU_DIMS_FORM_NWHC));
        acc_s16 = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {1, 4, 2, 2}, ORU_DIMS_FORM_NWHC));
        pooled = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 4, 1, 1}, ORU_DIMS_FORM_NWHC));
        pooled_bad = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 4, 2, 1}, ORU_DIMS_FORM_NWHC));
        v4 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {4}));
        v3 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {3}));
        v2 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2}));
        v1 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1}));
        // One dim of size 0, so the vector exists but holds no element. The check has to refuse it
        // instead of dividing by its length.
        v0 = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {0}));
        s4 = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {4}));
        s3 = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {3}));
        s1 = bench.add_tensor(desc(ORU_DATA_TYPE_S16, {1}));
    }
};

// One call of check_superlayer_mode: the three modes go into the props, pick supplies the tensors,
// and the result and the printed text are compared.
struct CheckCase {
    const char *name;
    uint32_t dequant_mode;
    uint32_t activation;
    uint32_t pooling;
    // Slots that pick leaves alone stay null, which is how a row says that a tensor is absent. It
    // receives the whole Tensors so that it can add a special tensor to the same bench.
    std::function<void(Tensors &, const oru_tensor **, const oru_tensor **, const oru_tensor **, const oru_tensor **,
                       const oru_tensor **)>
        pick;  // output, output32, scale_0, scale_1, bias
    // The ORU_RESULT as a plain int. The rows tell refusals with 1 from refusals with 5, so a
    // change of code matters even when the text stays the same.
    int expected;
    // Searched for inside the captured text, so a part of the line is enough, but its spelling
    // must match the printed one letter for letter.
    const char *message;
};

const char *const kChainStrideLine =
    "The accumulator or the output has a row stride or channel slices the post-processing chain does not follow";

// A tensor of t's descriptor with the given row stride (8-byte units).
oru_tensor *with_row_stride(OpBench &bench, const oru_tensor *t, uint32_t units)
{
    // Type, dims and form are copied from t into a new tensor, so t keeps its own stride and can
    // still be used by the same case.
    const oru_tensor_offline *d = t->offline_tensor;
    opbench::TensorDesc g = desc(oru_tensor_offline_get_data_type(d),
                                 std::vector<int32_t>(d->dims, d->dims + oru_tensor_offline_get_ndim(d)), d->dims_form);
    oru_tensor *r = bench.add_tensor(g);
    // The unit is 8 bytes. The s8 rows of out are packed at 8 bytes, so 1 unit is the packed
    // stride and 2 units spread them; the s32 rows of acc are packed at 32 bytes, or 4 units, so 5
    // units spread them.
    oru_tensor_offline_set_row_stride(r->offline_tensor, units);
    return r;
}

TEST(CheckSuperlayerMode, AcceptsAndRefusesByTheTable)
{
    using T = const oru_tensor *;
    // Lengths are chosen to reach different checks. A 3-element vector divides neither the 4
    // channels nor the 16 elements and gets result 5. A 2-element bias divides both but is not the
    // innermost size, and gets result 1. A 4-element one passes on the NWHC output and is refused
    // on the row-major one, whose innermost size is 2. One-element vectors are accepted as they
    // are.
    const std::vector<CheckCase> cases = {
        {"plain", 0, 15, 0, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = t.acc; }, 0, ""},
        {"no output", 0, 15, 0, [](Tensors &t, T *, T *a, T *, T *, T *) { *a = t.acc; }, 1, "output is empty"},
        {"no output32", 0, 15, 0, [](Tensors &t, T *o, T *, T *, T *, T *) { *o = t.out; }, 1, "output32 is empty"},
        {"output32 not s32", 0, 15, 0, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = t.acc_s16; }, 1,
         "Invalid output32 tensor."},
        {"bias not dividing", 1, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *b) { *o = t.out; *a = t.acc; *s1 = t.s4; *b = t.v3; }, 5,
         "invalide channel size for BN"},
        {"bias of no element", 0, 15, 0, [](Tensors &t, T *o, T *a, T *, T *, T *b) { *o = t.out; *a = t.acc; *b = t.v0; },
         5, "invalide channel size for BN"},
        {"BN without scale_1", 1, 15, 0, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = t.acc; }, 5,
         "empty SCALE_1 for BN"},
        {"BN scale_1 not dividing", 1, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *) { *o = t.out; *a = t.acc; *s1 = t.s3; }, 5,
         "invalide channel size of SCALE_1 for BN"},
        {"BN 2-dim non-default", 1, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *) { *o = t.out2d_nwhc; *a = t.acc; *s1 = t.s1; }, 1,
         "Sorry, currently we only supports NDC/NWHC/NHWC formats"},
        {"BN per channel, one-element bias", 1, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *b) { *o = t.out; *a = t.acc; *s1 = t.s4; *b = t.v1; }, 0, ""},
        {"BN one-element scale, per-channel bias", 1, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *b) { *o = t.out; *a = t.acc; *s1 = t.s1; *b = t.v4; }, 0, ""},
        {"asym without scale_0", 3, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *s1, T *) { *o = t.out; *a = t.acc; *s1 = t.s4; }, 5,
         "scale_0 or scale_1 is not set"},
        {"BN and PReLU", 1, 12, 0,
         [](Tensors &t, T *o, T *a, T *s0, T *s1, T *) { *o = t.out; *a = t.acc; *s0 = t.s4; *s1 = t.s4; }, 1,
         "Cannot support BN and Prelu in the same pipeline"},
        {"PReLU without scales", 0, 13, 0, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = t.acc; }, 5,
         "empty SCALE_0 or SCALE_1 for per-channel Quant"},
        {"PReLU scale_0 not dividing", 2, 12, 0,
         [](Tensors &t, T *o, T *a, T *s0, T *s1, T *) { *o = t.out; *a = t.acc; *s0 = t.s3; *s1 = t.s4; }, 5,
         "invalide channel size of SCALE_0 for per-channel Quant"},
        {"PReLU scale_1 not dividing", 0, 12, 0,
         [](Tensors &t, T *o, T *a, T *s0, T *s1, T *) { *o = t.out; *a = t.acc; *s0 = t.s4; *s1 = t.s3; }, 5,
         "invalide channel size of SCALE_1 for per-channel Quant"},
        {"PReLU per channel", 0, 13, 0,
         [](Tensors &t, T *o, T *a, T *s0, T *s1, T *) { *o = t.out; *a = t.acc; *s0 = t.s4; *s1 = t.s1; }, 0, ""},
        // Channel vectors must match the innermost dimension.
        {"bias over half the channels", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *b) { *o = t.out; *a = t.acc; *b = t.v2; }, 1,
         "Sorry, currently we only supports NDC/NWHC/NHWC formats"},
        {"per-channel bias on a row-major 4-dim output", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *b) { *o = t.out_default4; *a = t.acc; *b = t.v4; }, 1,
         "Sorry, currently we only supports NDC/NWHC/NHWC formats"},
        {"PReLU slopes on a row-major 4-dim output", 0, 12, 0,
         [](Tensors &t, T *o, T *a, T *s0, T *s1, T *) {
             *o = t.out_default4;
             *a = t.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}));
             *s0 = t.s4;
             *s1 = t.s4;
         },
         1, "Sorry, currently we only supports NDC/NWHC/NHWC formats"},
        {"swish Q factors differ", 0, 3, 0, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = t.acc; }, 5,
         "Invalid gelu/swish/hardswish Input/output Q factor: 3, 4, they need to be same"},
        {"pooling 2x2", 0, 15, 5, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.pooled; *a = t.acc; }, 0, ""},
        {"pooling mode 7", 0, 15, 7, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.pooled; *a = t.acc; }, 5,
         "Inline pooling mode not supported"},
        {"pooling into u8", 0, 15, 6, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out_u8; *a = t.acc; }, 5,
         "Inline pooling mode not supported"},
        {"pooling geometry", 0, 15, 5, [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.pooled_bad; *a = t.acc; }, 5,
         "Inline pooling geometry mismatch"},
        {"pooling on row-major", 0, 15, 1,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.pooled; *a = t.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 1})); },
         1, "Sorry, currently we only supports NDC/NWHC/NHWC formats"},
        // The chain walks the accumulator and the output packed, element i of
        // one to element i of the other. [1, 4, 2, 2] NWHC: W (the row dim of
        // a 4-dim layout) lies 8 bytes apart in s8, 32 in s32.
        {"output rows spread", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = with_row_stride(t.bench, t.out, 2); *a = t.acc; }, 1,
         kChainStrideLine},
        {"output rows at their packed stride", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = with_row_stride(t.bench, t.out, 1); *a = t.acc; }, 0, ""},
        {"accumulator rows spread", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.out; *a = with_row_stride(t.bench, t.acc, 5); }, 1,
         kChainStrideLine},
        {"accumulator channel-sliced", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) {
             *o = t.out;
             *a = t.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}, 0x823410u));
         },
         1, kChainStrideLine},
        {"accumulator stored row-major under an NWHC output", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) {
             *o = t.out;
             *a = t.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {1, 4, 2, 2}));
         },
         1, "The accumulator and the output store their elements in different orders"},
        {"s32 output serving as the accumulator", 0, 15, 0,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.acc; *a = t.acc; }, 0, ""},
        {"pooling from a spread accumulator", 0, 15, 5,
         [](Tensors &t, T *o, T *a, T *, T *, T *) { *o = t.pooled; *a = with_row_stride(t.bench, t.acc, 5); }, 1,
         kChainStrideLine},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each row, because pick may add tensors to the bench and no row should see
        // those of another.
        Tensors t;
        const oru_tensor *o = nullptr, *a = nullptr, *s0 = nullptr, *s1 = nullptr, *b = nullptr;
        c.pick(t, &o, &a, &s0, &s1, &b);
        SuperLayerProps p = props_with(c.dequant_mode, 1, c.activation, c.pooling);
        p.non_linear_inQ = 3;
        // Activation 3 is the swish row, whose refusal prints the pair 3, 4. The other rows get
        // equal factors, so the Q check cannot be what refuses them.
        p.non_linear_outQ = c.activation == 3 ? 4 : 3;
        ORU_RESULT r = ORU_SUCCESS;
        // The lambda captures by reference, which brings the result out through r while captured
        // returns the printed text.
        const std::string text = captured([&] { r = check_superlayer_mode(&p, o, a, s0, s1, b); });
        EXPECT_EQ(static_cast<int>(r), c.expected);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    Tensors t;
    // Null props need a call of their own, as the loop passes the address of a real p each time.
    // The output and accumulator are the accepted pair from the plain row, leaving the null props
    // as the cause of result 5.
    const std::string text = captured([&] { EXPECT_EQ(check_superlayer_mode(nullptr, t.out, t.acc, nullptr, nullptr, nullptr), 5); });
    EXPECT_NE(text.find("SuperLayerProps is empty"), std::string::npos);
}

}  // namespace
