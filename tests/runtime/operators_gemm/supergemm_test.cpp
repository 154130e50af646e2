// SUPERGEMM through the dispatch tables on the operator bench: a seeded table
// of shapes, element types, operand roles, batches and the operand-exchange
// flag against an int64 reference product with its zero-point algebra, bias
// and quantisation by the post-processing chain; the exchange-flag layouts;
// the refusals of init and load2.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_supergemm.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

// Runs the layer on generated operands and compares the output with a reference worked out in
// 64-bit integers. Each test puts tensors on a bench, sets the record and then the input and
// output lists, and calls prepare before forward. run_case maps activation and weight rows to
// result rows and columns by the exchange flag, then redoes product, bias and quantisation in that
// order. Input slots are positional: two operands, the bias, three that stay null here, and at
// index 6 the accumulator when the output is narrower than s32. The refusal tests spoil a small
// layer and expect prepare or load to fail.
SuperGemm_Offline supergemm_record(uint32_t flags, const SuperLayerProps &props)
{
    SuperGemm_Offline rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERGEMM_v5, sizeof(rec), 1, flags);
    rec.props = props;
    return rec;
}

// Bias only, no activation, plain quantisation by scale / 2^shift + offset.
SuperLayerProps quant_props(int16_t scale, int8_t shift, int16_t offset, int8_t product_shift = 0)
{
    // The empty braces zero the fields that are not set below.
    SuperLayerProps p{};
    p.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_NONE, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    p.quant_scale = scale;
    p.quant_shift = shift;
    p.quant_offset = offset;
    p.cu_out_r_shift = product_shift;
    return p;
}

// The offset is added after the rounding and before the clamp. With scale 12345, shift 20 and
// offset 3, an x of 1000 gives 12345000 / 1048576 = 11.77, which rounds to 12 and ends as 15.
int64_t quantize_ref(int64_t x, int64_t scale, int shift, int64_t offset, int64_t lo, int64_t hi)
{
    const int64_t v = round_shift(x * scale, shift) + offset;
    return v < lo ? lo : (v > hi ? hi : v);
}

// batch_p and batch_q are matched from their last entries, so batch_q may be the shorter one. Both
// empty means a single product.
struct Case {
    uint32_t act;           // activation type
    uint32_t wgt;           // weight type
    int32_t rows_p;         // activation rows
    int32_t rows_q;         // weight rows
    int32_t K;
    std::vector<int32_t> batch_p;  // leading dims of the activation
    std::vector<int32_t> batch_q;  // leading dims of the weights (each 1 or the activation's)
    bool weight_first;      // weights are input 0
    bool exchange;          // layer flag 0x8
    uint32_t out_type;      // S16, S8 or S32 (S32: the output is the accumulator)
    int8_t product_shift;
};

// The batches figure is the number of leading dims, not the number of products: {2, 3} prints 2.
std::string describe(const Case &c)
{
    return type_name(c.act) + "x" + type_name(c.wgt) + " P " + std::to_string(c.rows_p) + " Q " +
           std::to_string(c.rows_q) + " K " + std::to_string(c.K) + " batches " + std::to_string(c.batch_p.size()) +
           (c.weight_first ? " weight-first" : "") + (c.exchange ? " exchanged" : "") + " out " +
           type_name(c.out_type) + " shift " + std::to_string(c.product_shift);
}

void run_case(const Case &c, std::mt19937 &rng)
{
    SCOPED_TRACE(describe(c));
    OpBench bench(1024);
    std::uniform_int_distribution<int> zd(-6, 6);
    const int16_t zP = static_cast<int16_t>(zd(rng));
    // With a product shift the weight zero point is 0, so no case combines a zero-point correction
    // with the rounding of that shift.
    const int16_t zQ = c.product_shift != 0 ? 0 : static_cast<int16_t>(zd(rng));

    std::vector<int32_t> dims_p = c.batch_p;
    dims_p.push_back(c.rows_p);
    dims_p.push_back(c.K);
    std::vector<int32_t> dims_q = c.batch_q;
    dims_q.push_back(c.rows_q);
    dims_q.push_back(c.K);
    oru_tensor *P = bench.add_tensor(desc(c.act, dims_p, zP, false));
    oru_tensor *Q = bench.add_tensor(desc(c.wgt, dims_q, zQ, true));
    // Bounds the operands so that a sum over K products stays near 2^27, well inside 32 bits. For
    // s16 x s8 and K 500 the budget is 268435, lp is 268435 / 128 = 2097, and lq is cut from 128
    // to the s8 maximum of 127.
    const int64_t budget = (int64_t{1} << 27) / c.K;
    const int64_t lp = std::min<int64_t>(type_max(c.act), std::max<int64_t>(1, budget / 128));
    const int64_t lq = std::min<int64_t>(type_max(c.wgt), std::max<int64_t>(1, budget / lp));
    // Cases with a product shift use the full range of each type, because fill cuts INT64_MAX down
    // to the type's maximum. Their sums can go past 32 bits before the shift.
    fill(P, rng, c.product_shift != 0 ? INT64_MAX : lp);
    fill(Q, rng, c.product_shift != 0 ? INT64_MAX : lq);

    // Product rows and columns as the layer lays them out.
    const int32_t N = c.exchange ? c.rows_q : c.rows_p;
    // For 4 activation rows and 16 weight rows the result is 4 x 16, or 16 x 4 when exchanged.
    const int32_t M = c.exchange ? c.rows_p : c.rows_q;
    std::vector<int32_t> acc_dims = c.batch_p;
    acc_dims.push_back(N);
    acc_dims.push_back(M);
    int64_t batches = 1;
    for (int32_t d : c.batch_p) {
        batches *= d;
    }
    // There is one bias value per result column, so its length follows the exchange flag: weight
    // rows normally, activation rows when exchanged.
    oru_tensor *bias = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {M}, 0, true));
    std::uniform_int_distribution<int32_t> bd(-100000, 100000);
    for (int32_t j = 0; j < M; ++j) {
        OpBench::data<int32_t>(bias)[j] = bd(rng);
    }
    oru_tensor *out = bench.add_tensor(desc(c.out_type, acc_dims));
    oru_tensor *acc = c.out_type == ORU_DATA_TYPE_S32 ? nullptr : bench.add_tensor(desc(ORU_DATA_TYPE_S32, acc_dims));
    const int16_t qscale = 12345;
    // 12345 / 2^14 is about 0.75 and suits an s32 output, while 12345 / 2^20 is about 0.012 and
    // brings the sums closer to the range of the narrow types.
    const int8_t qshift = c.out_type == ORU_DATA_TYPE_S32 ? 14 : 20;
    const int16_t qoff = 3;
    bench.set_record(supergemm_record(c.exchange ? ORU_LAYER_FLAG_OUTPUT_TRANSPOSED : 0,
                                      quant_props(qscale, qshift, qoff, c.product_shift)));
    oru_tensor *in0 = c.weight_first ? Q : P;
    oru_tensor *in1 = c.weight_first ? P : Q;
    std::vector<oru_tensor *> inputs = {in0, in1, bias, nullptr, nullptr, nullptr};
    if (acc != nullptr) {
        // Lands at index 6, behind the six entries above, so the null entries are needed to keep
        // the slot numbers right.
        inputs.push_back(acc);
    }
    bench.set_io(inputs, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    // Every execution starts from the first batch again: a second forward
    // over a cleared output gives the same values.
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    memset(out->data, 0, oru_tensor_offline_get_size_in_bytes(out->offline_tensor));
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);

    // Reference: per batch, acc(i, j) = sum_k P(p, k) * (Q(q, k) - zQ) (the
    // activation zero point is the bias's business), shifted and saturated,
    // plus bias[j] with saturation, then quantised.
    const int64_t bp = static_cast<int64_t>(c.rows_p) * c.K;
    // Elements in one matrix of each operand. The reference reads the operands as densely packed,
    // one batch after another.
    const int64_t bq = static_cast<int64_t>(c.rows_q) * c.K;
    // Splits the flat batch number into coordinates, the last dim running fastest, and rebuilds an
    // index over the weights' own dims. For batch_p {2, 3}, batch 5 has coordinates {1, 2}:
    // weights with {3} use matrix 2, weights with {2, 1} use matrix 1, and weights without batch
    // dims use matrix 0.
    auto q_batch_index = [&](int64_t b) {
        // The weights' batch dims are 1 (shared) or the activation's.
        int64_t idx = 0;
        int64_t rem = b;
        std::vector<int64_t> coords(c.batch_p.size());
        // The counter is unsigned, so it is tested before it is lowered; an empty batch list skips
        // the loop.
        for (size_t d = c.batch_p.size(); d-- > 0;) {
            coords[d] = rem % c.batch_p[d];
            rem /= c.batch_p[d];
        }
        // The weights' dims line up with the last dims of the activation, so off skips the leading
        // ones they lack.
        const size_t off = c.batch_p.size() - c.batch_q.size();
        for (size_t d = 0; d < c.batch_q.size(); ++d) {
            idx = idx * c.batch_q[d] + (c.batch_q[d] == 1 ? 0 : coords[off + d]);
        }
        return idx;
    };
    const int64_t lo = c.out_type == ORU_DATA_TYPE_S8 ? -128 : c.out_type == ORU_DATA_TYPE_S16 ? -32768 : INT32_MIN;
    const int64_t hi = c.out_type == ORU_DATA_TYPE_S8 ? 127 : c.out_type == ORU_DATA_TYPE_S16 ? 32767 : INT32_MAX;
    for (int64_t b = 0; b < batches; ++b) {
        const int64_t qb = q_batch_index(b);
        for (int32_t i = 0; i < N; ++i) {
            for (int32_t j = 0; j < M; ++j) {
                // When exchanged, result element (i, j) pairs activation row j with weight row i.
                // The sum itself is the same, only its place in the result changes.
                const int32_t p = c.exchange ? j : i;
                const int32_t q = c.exchange ? i : j;
                int64_t s = 0;
                for (int32_t k = 0; k < c.K; ++k) {
                    const int64_t pv = read_elem(P, b * bp + static_cast<int64_t>(p) * c.K + k);
                    const int64_t qv = read_elem(Q, qb * bq + static_cast<int64_t>(q) * c.K + k);
                    s += pv * (qv - zQ);
                }
                // The product is cut to 32 bits before the bias goes in, so the order matters: a
                // product above INT32_MAX with a bias of -5 gives INT32_MAX - 5, not the true sum.
                const int64_t product = sat32(round_shift(s, c.product_shift));
                const int64_t with_bias = sat32(product + OpBench::data<int32_t>(bias)[j]);
                const int64_t want = quantize_ref(with_bias, qscale, qshift, qoff, lo, hi);
                const int64_t index = (b * N + i) * M + j;
                ASSERT_EQ(read_elem(out, index), want) << "batch " << b << " i " << i << " j " << j;
            }
        }
    }
}

TEST(SuperGemm, MatchesReferenceOverSeededTable)
{
    std::mt19937 rng(76);
    const uint32_t pairs[][2] = {{ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S8},
                                 {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16},
                                 {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8},
                                 {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S16},
                                 {ORU_DATA_TYPE_S32, ORU_DATA_TYPE_S8}};
    struct Shape {
        int32_t p, q, k;
    };
    const Shape shapes[] = {{1, 1, 1}, {4, 16, 8}, {5, 7, 23}, {9, 3, 67}, {3, 70, 130}, {2, 5, 500}};
    const uint32_t outs[] = {ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S32};
    int n = 0;
    for (const auto &pr : pairs) {
        for (const Shape &s : shapes) {
            for (int variant = 0; variant < 4; ++variant) {
                // The batch lists stay empty here, so each case of this table is a single product.
                Case c;
                c.act = pr[0];
                c.wgt = pr[1];
                c.rows_p = s.p;
                c.rows_q = s.q;
                c.K = s.k;
                // The two bits of variant cover the four mixes of operand order and exchange flag.
                c.weight_first = (variant & 1) != 0;
                c.exchange = (variant & 2) != 0;
                // n runs on across all the loops. The output type changes every case while the
                // variants repeat every four, so twelve cases in a row bring each variant together
                // with each output type.
                c.out_type = outs[n % 3];
                // Every fifth case shifts its product, by 3 to 9 bits: n 4 gives 3 + 4 = 7 and n 9
                // gives 3 + 2 = 5.
                c.product_shift = (n % 5 == 4) ? static_cast<int8_t>(3 + n % 7) : 0;
                run_case(c, rng);
                ++n;
            }
        }
    }
}

TEST(SuperGemm, BatchesWithSharedAndPerBatchWeights)
{
    std::mt19937 rng(2026);
    Case c;
    c.act = ORU_DATA_TYPE_S16;
    c.wgt = ORU_DATA_TYPE_S8;
    c.rows_p = 4;
    c.rows_q = 8;
    c.K = 8;
    c.out_type = ORU_DATA_TYPE_S16;
    c.product_shift = 0;
    c.weight_first = false;
    c.exchange = false;
    c.batch_p = {2, 3};  // six products with the weights' offset fixed
    c.batch_q = {};
    run_case(c, rng);
    c.batch_q = {3};  // per-batch weights along dims[-3]
    run_case(c, rng);
    c.batch_q = {2, 1};  // per-batch along dims[-4], shared along dims[-3]
    c.exchange = true;
    run_case(c, rng);
    // The case object is reused, so exchange is still true from the run above, and this run is
    // both weight-first and exchanged.
    c.batch_p = {5};
    c.batch_q = {5};
    c.weight_first = true;
    run_case(c, rng);
}

// Builds a [4, 8] activation and a [16, 8] constant weight layer with an s32
// output of the given dims; the init result.
ORU_RESULT init_exchange_layout(uint32_t flags, std::vector<int32_t> out_dims)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {4, 8}));
    oru_tensor *w = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {16, 8}, 0, true));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_dims));
    bench.set_record(supergemm_record(flags, quant_props(1, 0, 0)));
    bench.set_io({a, w}, {out});
    // The text is thrown away, which keeps the messages of the expected refusals out of the test
    // log.
    testing::internal::CaptureStdout();
    const ORU_RESULT r = bench.prepare();
    testing::internal::GetCapturedStdout();
    return r;
}

// With 4 activation rows and 16 weight rows, both output shapes hold 64 elements, so a refusal
// here is about the layout and not the size.
TEST(SuperGemm, ExchangeFlagSetsTheResultLayout)
{
    EXPECT_EQ(init_exchange_layout(ORU_LAYER_FLAG_OUTPUT_TRANSPOSED, {16, 4}), ORU_SUCCESS);
    EXPECT_EQ(init_exchange_layout(ORU_LAYER_FLAG_OUTPUT_TRANSPOSED, {4, 16}), ORU_FAIL);
    EXPECT_EQ(init_exchange_layout(0, {4, 16}), ORU_SUCCESS);
    EXPECT_EQ(init_exchange_layout(0, {16, 4}), ORU_FAIL);
}

// setup gets the bench, both tensor lists and the record before they are handed over, so it can
// drop, replace or add tensors or edit the record. message is only a fragment of the expected
// text.
struct Refusal {
    const char *name;
    std::function<void(OpBench &, std::vector<oru_tensor *> &, std::vector<oru_tensor *> &, SuperGemm_Offline &)> setup;
    const char *message;  // expected in the output
};

TEST(SuperGemm, Refusals)
{
    const std::vector<Refusal> cases = {
        {"missing weight",
         [](OpBench &, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &, SuperGemm_Offline &) {
             in.resize(1);
         },
         "Not enough input/output tensors."},
        {"narrow output without accumulator",
         [](OpBench &b, std::vector<oru_tensor *> &, std::vector<oru_tensor *> &out, SuperGemm_Offline &) {
             // An s16 output cannot hold the 32-bit sums, and the two-entry input list has no
             // accumulator at index 6.
             out[0] = b.add_tensor(desc(ORU_DATA_TYPE_S16, {4, 16}));
         },
         "No output32 tensor"},
        {"five-dim operand",
         [](OpBench &b, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &, SuperGemm_Offline &) {
             in[0] = b.add_tensor(desc(ORU_DATA_TYPE_S8, {1, 1, 1, 4, 8}));
         },
         "Invalid dimensions for input tensors."},
        {"inline pooling",
         [](OpBench &, std::vector<oru_tensor *> &, std::vector<oru_tensor *> &, SuperGemm_Offline &r) {
             r.props.mode_bits = superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_DISABLED,
                                                                 INLINE_POOL_2x1_MAXPOOL);
         },
         "Inline pooling not supported."},
        {"props the chain refuses",
         [](OpBench &, std::vector<oru_tensor *> &, std::vector<oru_tensor *> &, SuperGemm_Offline &r) {
             r.props.mode_bits = superlayer_props_make_mode_bits(DEQUANT_MODE_BN, 1, ORU_FUSED_ACTIVATION_DISABLED, 0);
         },
         "Unsupported superlayer."},
        {"inner lengths differ",
         [](OpBench &b, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &, SuperGemm_Offline &) {
             // The weights have rows of 9 values against the activation's 8.
             in[1] = b.add_tensor(desc(ORU_DATA_TYPE_S8, {16, 9}, 0, true));
         },
         "SUPERGEMM operands do not agree"},
        {"accumulator too small",
         [](OpBench &b, std::vector<oru_tensor *> &, std::vector<oru_tensor *> &out, SuperGemm_Offline &) {
             // 4 x 15 gives 60 elements where the product needs 64.
             out[0] = b.add_tensor(desc(ORU_DATA_TYPE_S32, {4, 15}));
         },
         "does not hold the product"},
        {"output smaller than the accumulator",
         [](OpBench &b, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &out, SuperGemm_Offline &) {
             out[0] = b.add_tensor(desc(ORU_DATA_TYPE_S16, {4, 8}));
             // Pads the list with nulls up to index 6. The accumulator put there is large enough
             // at 4 x 16, so the refusal comes from the 4 x 8 output.
             in.resize(7, nullptr);
             in[6] = b.add_tensor(desc(ORU_DATA_TYPE_S32, {4, 16}));
         },
         "does not hold the product"},
        {"activation batch the accumulator lacks",
         [](OpBench &b, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &, SuperGemm_Offline &) {
             // The activation now asks for three products, while the output has room for one.
             in[0] = b.add_tensor(desc(ORU_DATA_TYPE_S8, {3, 4, 8}));
         },
         "does not hold the product"},
        {"unsupported element types",
         [](OpBench &b, std::vector<oru_tensor *> &in, std::vector<oru_tensor *> &, SuperGemm_Offline &) {
             in[0] = b.add_tensor(desc(ORU_DATA_TYPE_U8, {4, 8}));
         },
         "Not supported GEMM inputs A:2, B:3!!!"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        OpBench bench;
        // Before setup this is the layer that ExchangeFlagSetsTheResultLayout shows to be accepted
        // with flags 0 and a 4 x 16 output, so a refusal comes from the change that setup makes.
        std::vector<oru_tensor *> in = {bench.add_tensor(desc(ORU_DATA_TYPE_S8, {4, 8})),
                                        bench.add_tensor(desc(ORU_DATA_TYPE_S8, {16, 8}, 0, true))};
        std::vector<oru_tensor *> out = {bench.add_tensor(desc(ORU_DATA_TYPE_S32, {4, 16}))};
        SuperGemm_Offline rec = supergemm_record(0, quant_props(1, 0, 0));
        c.setup(bench, in, out, rec);
        bench.set_record(rec);
        bench.set_io(in, out);
        testing::internal::CaptureStdout();
        const ORU_RESULT r = bench.prepare();
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// The head gives 40 where supergemm_record gives the size of the full record, and the head alone
// is set as the record. The test calls load instead of prepare, which pins the refusal to that
// step.
TEST(SuperGemm, ShortRecordIsRefusedAtLoad)
{
    OpBench bench;
    oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {4, 8}));
    oru_tensor *w = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {16, 8}, 0, true));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {4, 16}));
    oru_op_layer_offline head = opbench::make_head(ORU_LAYER_TYPE_SUPERGEMM_v5, 40);
    bench.set_record(head);
    bench.set_io({a, w}, {out});
    testing::internal::CaptureStdout();
    EXPECT_EQ(bench.load(), ORU_FAIL);
    testing::internal::GetCapturedStdout();
}

}  // namespace

// The activation as a view of a window whose rows overlap: 4 product rows of
// 12 s16 values, 8 bytes (one window row of 4 values) apart, over a window of
// 6 rows. Window row r holds r + 1 in its first value; the weights take the
// first value of each of the 3 window rows a product row spans, weighted 1,
// 2, 4: row i gives (i + 1) + 2 (i + 2) + 4 (i + 3) = 7 i + 17. A view whose
// rows would reach past the bytes its descriptor records, or one with batch
// dims, is refused.
TEST(SuperGemm, ActivationRowsMayOverlapThroughTheRowStride)
{
    // The last product row starts at byte 3 * 8 = 24 and is 12 * 2 = 24 bytes long, so the view
    // needs exactly 48 bytes, and a recorded size of 40 is too small.
    struct Case {
        const char *name;
        uint32_t recorded_bytes;
        std::vector<int32_t> dims;
        bool ok;
    } cases[] = {
        {"the window's 48 bytes", 48, {4, 12}, true},
        {"8 bytes short of the last row's end", 40, {4, 12}, false},
        {"a batch dim", 96, {2, 4, 12}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpBench bench;
        oru_tensor *a = bench.add_tensor(desc(ORU_DATA_TYPE_S16, c.dims));
        oru_tensor_offline_set_row_stride(a->offline_tensor, 1);   // 8 bytes
        // The stride and the size are changed after add_tensor has set up the descriptor from the
        // dense dims, where 4 x 12 s16 values would take 96 bytes. The recorded size is what the
        // view is checked against.
        a->offline_tensor->size = c.recorded_bytes;
        int16_t *window = OpBench::data<int16_t>(a);
        for (int r = 0; r < 6; ++r) window[4 * r] = static_cast<int16_t>(r + 1);
        oru_tensor *w = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 12}, 0, true));
        int8_t *wt = OpBench::data<int8_t>(w);
        // Offsets 0, 4 and 8 are the starts of the three window rows that a product row spans. The
        // other weights and the bias are not written, so the expected values count on the bench
        // handing out zeroed data.
        wt[0] = 1, wt[4] = 2, wt[8] = 4;   // row 0; row 1 stays 0
        oru_tensor *bias = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2}, 0, true));
        // Keeps a batch dim if there is one, so the output of that case has the right shape and
        // only the activation view is left to refuse.
        std::vector<int32_t> out_dims = c.dims;
        out_dims.back() = 2;
        oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S32, out_dims));
        bench.set_record(supergemm_record(0, quant_props(1, 0, 0)));
        bench.set_io({a, w, bias, nullptr, nullptr, nullptr}, {out});
        testing::internal::CaptureStdout();
        const ORU_RESULT prepared = bench.prepare();
        const std::string text = testing::internal::GetCapturedStdout();
        if (!c.ok) {
            EXPECT_EQ(prepared, ORU_FAIL);
            // Both refused cases are expected to print this same message, the one with a batch dim
            // included.
            EXPECT_NE(text.find("SUPERGEMM activation rows 8 bytes apart leave its tensor"), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(prepared, ORU_SUCCESS) << text;
        ASSERT_EQ(bench.forward(), ORU_SUCCESS);
        const int32_t *y = OpBench::data<int32_t>(out);
        // Each product row gives two values, one per weight row: 17, 24, 31 and 38 from weight row
        // 0, and 0 from the empty row 1.
        EXPECT_EQ(std::vector<int32_t>(y, y + 8), (std::vector<int32_t>{17, 0, 24, 0, 31, 0, 38, 0}));
    }
}
