// SUPERMAXPOOL and SUPERAVGPOOL through the dispatch tables: worked answers,
// plain references over seeded shapes with batches, types and layouts, the
// incremental pool fed frame by frame against the whole input, and the
// refusals of geometry that would divide by zero or read past the input.
#include <algorithm>

#include "oru_op_superpool.h"
#include "reduce_test_util.h"

namespace {

using namespace reduce_test;
using opbench::OpBench;

// Runs the max and average pooling layers on the operator bench and compares them with direct
// window-by-window references. A Geometry becomes an offline record, PoolBench binds it to an
// input and an int32 output, and a test calls prepare, stores its input, calls forward and reads
// the result back. Test data and references work in logical N, C, H, W order; only the put and
// read helpers know the memory layout, so one reference serves all of these forms. The default
// form is left out of this list because max pooling refuses it at init, which a refusal test below
// checks.
const uint32_t kHostForms[] = {ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC, ORU_DIMS_FORM_NCWH};

// Neutral requantisation settings: cleared memory, a scale of 1, no fused activation and no inline
// pooling, so the tests see the plain pooled values.
SuperLayerProps raw_props(uint32_t dequant_mode = 0)
{
    SuperLayerProps p;
    memset(&p, 0, sizeof(p));
    p.quant_scale = 1;
    p.mode_bits = superlayer_props_make_mode_bits(dequant_mode, 0, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    return p;
}

// The defaults describe a 1 x 1 window with stride 1, dilation 1 and no padding. A test sets only
// what it varies. In the padding names a final 0 is the start side and a final 1 the end side.
struct Geometry {
    uint8_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, ph0 = 0, pw0 = 0, ph1 = 0, pw1 = 0;
};

SuperPool_Offline pool_record(uint32_t type, const Geometry &g, uint32_t flags = 0, int16_t pad_value = 0,
                              uint8_t count_include_pad = 0, uint32_t dequant_mode = 0)
{
    SuperPool_Offline rec = record<SuperPool_Offline>(type, 1, flags);
    rec.props = raw_props(dequant_mode);
    rec.ndim = 2;
    rec.count_include_pad = count_include_pad;
    rec.padded_value = pad_value;
    // The record's arrays hold three entries although ndim is 2: a leading one, then H, then W.
    // The leading entry is neutral, 1 for kernel, stride and dilation and 0 for padding. Zero
    // kernel or stride entries are refused, so it cannot simply be left cleared.
    const uint8_t k[3] = {1, g.kh, g.kw}, s[3] = {1, g.sh, g.sw}, d[3] = {1, g.dh, g.dw};
    const uint8_t p0[3] = {0, g.ph0, g.pw0}, p1[3] = {0, g.ph1, g.pw1};
    memcpy(rec.kernel, k, 3);
    memcpy(rec.stride, s, 3);
    memcpy(rec.dilation, d, 3);
    memcpy(rec.padding_start, p0, 3);
    memcpy(rec.padding_end, p1, 3);
    return rec;
}

int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t p0, int32_t p1)
{
    // A dilated window spans d * (k - 1) + 1 positions. For in 5, k 3, s 2, d 1 and no padding
    // this gives (5 - 2 - 1) / 2 + 1 = 2. The window must fit the padded input: a numerator of -1
    // with stride 2 would truncate to 0 and still report one output.
    return (in + p0 + p1 - d * (k - 1) - 1) / s + 1;
}

// Holds one pooling layer with its tensors bound but not yet loaded, so that refusal tests can
// tell a failure in load from one in init.
struct PoolBench {
    OpBench bench;
    oru_tensor *in = nullptr;
    oru_tensor *out = nullptr;

    PoolBench(const SuperPool_Offline &rec, const opbench::TensorDesc &in_desc, const opbench::TensorDesc &out_desc)
    {
        bench.set_record(rec);
        in = bench.add_tensor(in_desc);
        out = bench.add_tensor(out_desc);
        // The layer takes six input slots. Only the first is used here; the last one, index 5, is
        // where a test may supply an accumulator.
        bench.set_io({in, nullptr, nullptr, nullptr, nullptr, nullptr}, {out});
    }
};

template <typename T>
void put_logical(oru_tensor *t, const std::vector<int32_t> &dims, uint32_t form, const std::vector<int32_t> &v)
{
    // Walks v in step with for_each_index, last dim fastest, so v must hold its values in
    // row-major N, C, H, W order. The cast narrows without a check, which means the values have to
    // fit T.
    int64_t k = 0;
    for_each_index(dims, [&](const std::vector<int32_t> &idx) {
        data<T>(t)[element_offset(dims, idx, form)] = static_cast<T>(v[static_cast<size_t>(k++)]);
    });
}

void put_any(uint32_t type, oru_tensor *t, const std::vector<int32_t> &dims, uint32_t form,
             const std::vector<int32_t> &v)
{
    // Any type other than s8 and s16 is stored as int32, so a further element type would need its
    // own branch.
    if (type == ORU_DATA_TYPE_S8) {
        put_logical<int8_t>(t, dims, form, v);
    } else if (type == ORU_DATA_TYPE_S16) {
        put_logical<int16_t>(t, dims, form, v);
    } else {
        put_logical<int32_t>(t, dims, form, v);
    }
}

std::vector<int32_t> read_logical(oru_tensor *t, const std::vector<int32_t> &dims, uint32_t form)
{
    // Reads int32 elements only and returns them in logical order, ready to compare with a
    // reference. An s8 output needs a separate read.
    std::vector<int32_t> v;
    for_each_index(dims, [&](const std::vector<int32_t> &idx) { v.push_back(data<int32_t>(t)[element_offset(dims, idx, form)]); });
    return v;
}

int32_t at(const std::vector<int32_t> &v, const std::vector<int32_t> &dims, int32_t n, int32_t c, int32_t h, int32_t w)
{
    // Row-major position without bounds checks, so callers test h and w first. For dims {1, 2, 4,
    // 9} the element (0, 1, 2, 3) is ((0 * 2 + 1) * 4 + 2) * 9 + 3 = 57.
    return v[static_cast<size_t>(((static_cast<int64_t>(n) * dims[1] + c) * dims[2] + h) * dims[3] + w)];
}

// ---- max pooling ------------------------------------------------------------------

std::vector<int32_t> maxpool_reference(const std::vector<int32_t> &in, const std::vector<int32_t> &dims,
                                       const std::vector<int32_t> &od, const Geometry &g, int32_t pad, int32_t type_min)
{
    std::vector<int32_t> out;
    for_each_index(od, [&](const std::vector<int32_t> &o) {
        // Starting from the type's lower bound lets negative inputs win. Starting from 0 would
        // hide them in windows that touch no padding.
        int32_t m = type_min;
        for (int32_t kh = 0; kh < g.kh; ++kh) {
            for (int32_t kw = 0; kw < g.kw; ++kw) {
                // Output index times stride, plus the dilated step inside the window, minus the
                // start padding. For output 0 with start padding 1 the first row is -1, which lies
                // outside the input.
                const int32_t ih = o[2] * g.sh + kh * g.dh - g.ph0;
                const int32_t iw = o[3] * g.sw + kw * g.dw - g.pw0;
                const bool inside = ih >= 0 && ih < dims[2] && iw >= 0 && iw < dims[3];
                // A position outside the input takes part in the maximum with the pad value; it is
                // not skipped.
                m = std::max(m, inside ? at(in, dims, o[0], o[1], ih, iw) : pad);
            }
        }
        out.push_back(m);
    });
    return out;
}

TEST(SuperMaxPool, PaddedBordersTakeThePadValueOverNegativeInputs)
{
    Geometry g;
    // A padded extent of 4 with stride 2 gives two windows per axis. Each window covers one input
    // corner and three padded positions.
    g.kh = g.kw = 2;
    g.sh = g.sw = 2;
    g.ph0 = g.pw0 = g.ph1 = g.pw1 = 1;
    PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, g), desc(ORU_DATA_TYPE_S8, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC),
                desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        data<int8_t>(b.in)[i] = static_cast<int8_t>(-5 - i);
    }
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        // The default pad value 0 beats the inputs -5 to -8. If padding were skipped, the answers
        // would be the inputs themselves.
        EXPECT_EQ(data<int32_t>(b.out)[i], 0);
    }
}

TEST(SuperMaxPool, MatchesTheReferenceOverTypesLayoutsBatchesAndGeometry)
{
    std::mt19937 rng(82);
    struct Ty {
        uint32_t t;
        int32_t lo, hi;
    };
    // The int32 range is narrower than the type. Its lower bound also serves as the reference's
    // start value, which is right only while no drawn input lies below it.
    const Ty types[] = {{ORU_DATA_TYPE_S8, -128, 127}, {ORU_DATA_TYPE_S16, -32768, 32767},
                        {ORU_DATA_TYPE_S32, -2000000, 2000000}};
    for (int trial = 0; trial < 60; ++trial) {
        const Ty &ty = types[trial % 3];
        const uint32_t form = kHostForms[trial % 3];
        Geometry g;
        g.kh = static_cast<uint8_t>(1 + rng() % 3);
        g.kw = static_cast<uint8_t>(1 + rng() % 3);
        g.sh = static_cast<uint8_t>(1 + rng() % 2);
        g.sw = static_cast<uint8_t>(1 + rng() % 2);
        g.dh = static_cast<uint8_t>(1 + rng() % 2);
        g.dw = static_cast<uint8_t>(1 + rng() % 2);
        const bool padded = trial % 2 == 1;
        if (padded) {
            g.ph0 = static_cast<uint8_t>(rng() % 2);
            g.pw0 = static_cast<uint8_t>(rng() % 2);
            g.ph1 = static_cast<uint8_t>(rng() % 2);
            // Fixed at 1 so that a padded trial has some padding even when the other three draws
            // are 0.
            g.pw1 = 1;
        }
        // Extents of 5 to 7 hold the largest window drawn above, which spans 2 * (3 - 1) + 1 = 5,
        // so out_extent never gets a negative numerator. The draws inside the braces run left to
        // right, which keeps the sequence for a seed fixed.
        const std::vector<int32_t> dims = {2, 1 + static_cast<int32_t>(rng() % 3), 5 + static_cast<int32_t>(rng() % 3),
                                           5 + static_cast<int32_t>(rng() % 3)};
        const std::vector<int32_t> od = {dims[0], dims[1], out_extent(dims[2], g.kh, g.sh, g.dh, g.ph0, g.ph1),
                                         out_extent(dims[3], g.kw, g.sw, g.dw, g.pw0, g.pw1)};
        // Runs from -2 to 2, so both signs of pad value are tried. In unpadded trials no window
        // leaves the input and the value has no effect.
        const int16_t pad = static_cast<int16_t>(trial % 5 - 2);
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, g, 0, pad), desc(ty.t, dims, form),
                    desc(ORU_DATA_TYPE_S32, od, form));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::uniform_int_distribution<int32_t> value(ty.lo, ty.hi);
        std::vector<int32_t> in;
        // The index is ignored; the walk only makes the list as long as the tensor, in the order
        // put_any expects.
        for_each_index(dims, [&](const std::vector<int32_t> &) { in.push_back(value(rng)); });
        put_any(ty.t, b.in, dims, form, in);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(read_logical(b.out, od, form), maxpool_reference(in, dims, od, g, pad, ty.lo));
    }
}

TEST(SuperMaxPool, NarrowOutputPoolsThroughTheGivenAccumulator)
{
    // An s8 output takes its maxima from the s32 accumulator the model gives
    // (input 5), through an identity quantisation.
    Geometry g;
    g.kh = g.kw = 2;
    g.sh = g.sw = 2;
    SuperPool_Offline rec = pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, g);
    // Replaces the mode bits from raw_props, passing 1 where that helper passes 0 as second
    // argument. The scale of 1 set there is kept.
    rec.props.mode_bits = superlayer_props_make_mode_bits(0, 1, ORU_FUSED_ACTIVATION_DISABLED, INLINE_POOL_NONE);
    OpBench bench;
    bench.set_record(rec);
    oru_tensor *in = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 1, 2, 4}, ORU_DIMS_FORM_NWHC));
    // Has the output's shape but int32 elements: the maxima are gathered here before they are
    // narrowed to s8.
    oru_tensor *acc = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 1, 1, 2}, ORU_DIMS_FORM_NWHC));
    oru_tensor *out = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 1, 1, 2}, ORU_DIMS_FORM_NWHC));
    bench.set_io({in, nullptr, nullptr, nullptr, nullptr, acc}, {out});
    ASSERT_EQ(bench.prepare(), ORU_SUCCESS);
    const std::vector<int32_t> dims = {2, 1, 2, 4};
    // Listed in logical order with four values per row, so image 0 has the rows {1, -2, 3, 4} and
    // {5, -6, 7, -8}. Image 1 is all negative, so a maximum that started from 0 would show there.
    const std::vector<int32_t> v = {1, -2, 3, 4, 5, -6, 7, -8, -9, -10, -11, -12, -13, -14, -15, -16};
    put_logical<int8_t>(in, dims, ORU_DIMS_FORM_NWHC, v);
    ASSERT_EQ(bench.forward(), ORU_SUCCESS);
    // Image 0: windows {1, -2, 5, -6} and {3, 4, 7, -8}; image 1: {-9, -10, -13, -14} and {-11, -12, -15, -16}.
    EXPECT_EQ(read_logical(acc, {2, 1, 1, 2}, ORU_DIMS_FORM_NWHC), (std::vector<int32_t>{5, 7, -9, -11}));
    // read_logical would read int32 elements, so the bytes are taken directly. With one channel
    // and one row, memory order and logical order agree.
    EXPECT_EQ(std::vector<int8_t>(data<int8_t>(out), data<int8_t>(out) + 4), (std::vector<int8_t>{5, 7, -9, -11}));
}

TEST(SuperMaxPool, IncrementalFedFrameByFrameEqualsTheWholeInput)
{
    // Whole input X: [1, C, H, T]; a 2 x 3 window with W dilation 1 gives
    // T - 2 output columns. The incremental layer keeps a circular buffer of
    // 3 columns and receives column f + 2 of X before frame f.
    const int32_t C = 2, H = 4, T = 9, K = 3;
    Geometry g;
    g.kh = 2;
    g.kw = K;
    std::mt19937 rng(7);
    const std::vector<int32_t> xd = {1, C, H, T};
    std::vector<int32_t> x;
    // Gives -127 to 127, which fits the s8 input.
    for_each_index(xd, [&](const std::vector<int32_t> &) { x.push_back(static_cast<int32_t>(rng() % 255) - 127); });
    const std::vector<int32_t> od_full = {1, C, H - 1, T - K + 1};
    // The expected frames come from one pass over the complete input, giving T - K + 1 = 7 output
    // columns.
    const std::vector<int32_t> whole = maxpool_reference(x, xd, od_full, g, 0, -128);

    // The output is circular as well and holds fewer columns than the 7 frames produced, so the
    // run wraps around it.
    const int32_t Wo = 4;
    const std::vector<int32_t> bd = {1, C, H, K};
    const std::vector<int32_t> od = {1, C, H - 1, Wo};
    PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, g, ORU_LAYER_FLAG_INCREMENTAL),
                desc(ORU_DATA_TYPE_S8, bd, ORU_DIMS_FORM_NWHC), desc(ORU_DATA_TYPE_S32, od, ORU_DIMS_FORM_NWHC));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    auto write_column = [&](int32_t t) {
        for (int32_t c = 0; c < C; ++c) {
            for (int32_t h = 0; h < H; ++h) {
                // Column t goes to slot t % 3 and overwrites the oldest one. After column 4 the
                // slots hold columns 3, 4 and 2. The rotated order does not matter, because the
                // window is as wide as the buffer and a maximum ignores order.
                data<int8_t>(b.in)[element_offset(bd, {0, c, h, t % K}, ORU_DIMS_FORM_NWHC)] =
                    static_cast<int8_t>(at(x, xd, 0, c, h, t));
            }
        }
    };
    // K - 1 columns must be present before the first frame; the loop then adds the one that
    // completes each window.
    write_column(0);
    write_column(1);
    for (int32_t f = 0; f + K <= T; ++f) {
        write_column(f + K - 1);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        const std::vector<int32_t> got = read_logical(b.out, od, ORU_DIMS_FORM_NWHC);
        for (int32_t c = 0; c < C; ++c) {
            for (int32_t h = 0; h < H - 1; ++h) {
                // Frame f lands in output column f % 4, so frame 5 is read from column 1 and
                // compared with column 5 of the full result. The other columns still hold earlier
                // frames and are not compared here.
                EXPECT_EQ(at(got, od, 0, c, h, f % Wo), at(whole, od_full, 0, c, h, f)) << "frame " << f;
            }
        }
    }
    // The index counts forward calls and is not reduced modulo the 4 output columns: it reads 7
    // here. The reset below has to bring it back to 0 before a new stream.
    EXPECT_EQ(b.bench.object<SuperMaxPool>()->frame_index, T - K + 1);
    EXPECT_EQ(b.bench.reset(), ORU_SUCCESS);
    EXPECT_EQ(b.bench.object<SuperMaxPool>()->frame_index, 0);
}

TEST(SuperMaxPool, Refusals)
{
    struct Case {
        Geometry g;
        uint32_t flags;
        std::vector<int32_t> in, out;
        const char *text;
    };
    // Each variant changes a single field of this 3 x 3 window, so the expected text points to
    // that one field.
    Geometry k3;
    k3.kh = k3.kw = 3;
    Geometry padded = k3;
    padded.pw0 = 1;
    Geometry strided = k3;
    strided.sw = 2;
    Geometry zero_stride = k3;
    zero_stride.sh = 0;
    Geometry dil0 = k3;
    dil0.dw = 0;
    // In the incremental cases the input is 3 wide, as wide as the kernel, and the output extents
    // are otherwise valid. That leaves padding or stride as the cause of the refusal.
    const Case cases[] = {
        // 3 x 3 windows over 4 x 4 give 2 x 2; 3 x 3 outputs would read past the input.
        {k3, 0, {1, 1, 4, 4}, {1, 1, 3, 3}, "Pooling windows exceed the input"},
        {padded, ORU_LAYER_FLAG_INCREMENTAL, {1, 1, 4, 3}, {1, 1, 2, 4}, "Don't support padding in incremental."},
        {strided, ORU_LAYER_FLAG_INCREMENTAL, {1, 1, 4, 3}, {1, 1, 2, 4}, "W stride of 1"},
        {zero_stride, 0, {1, 1, 4, 4}, {1, 1, 2, 2}, "Invalid parameters:"},
        {dil0, 0, {1, 1, 4, 4}, {1, 1, 2, 2}, "Invalid parameters:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, c.g, c.flags),
                    desc(ORU_DATA_TYPE_S8, c.in, ORU_DIMS_FORM_NWHC), desc(ORU_DATA_TYPE_S32, c.out, ORU_DIMS_FORM_NWHC));
        // Max pooling accepts these records at load and checks the geometry in init. Average
        // pooling below refuses a zero kernel or stride already at load.
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    {
        // desc is called without a form here, so both tensors carry the default one, which the
        // layer does not pool.
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERMAXPOOL_v5, k3), desc(ORU_DATA_TYPE_S8, {1, 1, 4, 4}),
                    desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Dims form not supported"), std::string::npos) << text;
    }
}

// ---- average pooling ------------------------------------------------------------------

// The average of every window: partial windows (with padding configured)
// divide by their inside count, or count padded positions as the zero point
// and use the inverse norm like full windows; a window wholly in the padding
// gives the zero point.
std::vector<int32_t> avgpool_reference(const std::vector<int32_t> &in, const std::vector<int32_t> &dims,
                                       const std::vector<int32_t> &od, const Geometry &g, bool include_pad,
                                       int32_t zero)
{
    const int32_t K = g.kh * g.kw;
    // The reciprocal in 16 fraction bits, rounded down: a 3 x 3 window gives 65536 / 9 = 7281. The
    // rounding is part of the expected result and must not be replaced by a true division.
    const int64_t inv = 65536 / K;
    const bool any_pad = g.ph0 || g.ph1 || g.pw0 || g.pw1;
    std::vector<int32_t> out;
    for_each_index(od, [&](const std::vector<int32_t> &o) {
        // First input row and column of the window, negative when it begins in the padding.
        // Average windows have no dilation here, so they cover adjacent positions.
        const int32_t y0 = o[2] * g.sh - g.ph0, x0 = o[3] * g.sw - g.pw0;
        int64_t sum = 0;
        int32_t count = 0;
        for (int32_t y = y0; y < y0 + g.kh; ++y) {
            for (int32_t x = x0; x < x0 + g.kw; ++x) {
                if (y >= 0 && y < dims[2] && x >= 0 && x < dims[3]) {
                    sum += at(in, dims, o[0], o[1], y, x);
                    ++count;
                }
            }
        }
        const bool partial = any_pad && count < K;
        if (partial && !include_pad) {
            // Integer division truncates toward zero, unlike the shift used for full windows. The
            // count of 0 has to be tested first to avoid dividing by it.
            out.push_back(count == 0 ? zero : static_cast<int32_t>(sum / count));
            return;
        }
        if (partial) {
            // Brings the sum up to a full window: with zero point 3 and 4 of 9 positions inside, 3
            // * 5 = 15 is added. The divisor then is the full K.
            sum += static_cast<int64_t>(zero) * (K - count);
        }
        // The shift rounds down, and so does the reciprocal. Three ones under a 1 x 3 window give
        // 3 * 21845 = 65535, which shifts to 0 and not to 1.
        out.push_back(static_cast<int32_t>((sum * inv) >> 16));
    });
    return out;
}

TEST(SuperAvgPool, CornerWindowsWorkedAnswers)
{
    Geometry g;
    g.kh = g.kw = 3;
    g.ph0 = g.pw0 = g.ph1 = g.pw1 = 1;
    for (uint8_t include : {0, 1}) {
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g, 0, 0, include),
                    desc(ORU_DATA_TYPE_S8, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC),
                    desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        const int8_t v[] = {1, 2, 3, 4};  // every window holds all four: sum 10
        memcpy(b.in->data, v, 4);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.object<SuperAvgPool>()->inverse_norm, 7281);
        // With padding counted, 10 * 7281 >> 16 = 1; without it, 10 / 4 = 2. The input's zero
        // point is 0, so padded positions add nothing to the sum.
        EXPECT_EQ(data<int32_t>(b.out)[0], include ? 1 : 2);
    }
    {
        // -7 over 2 inside values truncates to -3.
        Geometry g2;
        g2.kh = 1;
        g2.kw = 2;
        // One padded column at the start gives three windows: {pad, -3}, {-3, -4} and {-4, 9}. The
        // first is partial and the second full, so both rounding rules are met in one run.
        g2.pw0 = 1;
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g2), desc(ORU_DATA_TYPE_S8, {1, 1, 1, 3}, ORU_DIMS_FORM_NWHC),
                    desc(ORU_DATA_TYPE_S32, {1, 1, 1, 3}, ORU_DIMS_FORM_NWHC));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        const int8_t v[] = {-3, -4, 9};
        memcpy(b.in->data, v, 3);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(data<int32_t>(b.out)[0], -3);           // partial: -3 / 1
        // A full window goes through the reciprocal 65536 / 2 = 32768: -3.5 is shifted down to -4,
        // where the division used for partial windows would give -3.
        EXPECT_EQ(data<int32_t>(b.out)[1], (-7 * 32768) >> 16);  // full: floors to -4
        EXPECT_EQ(data<int32_t>(b.out)[1], -4);
    }
}

TEST(SuperAvgPool, MatchesTheReferenceOverTypesLayoutsBatchesAndPadding)
{
    std::mt19937 rng(81);
    const uint32_t types[] = {ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S16, ORU_DATA_TYPE_S32};
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t type = types[trial % 3];
        // The type changes with each trial and the form with every third one, so nine trials in a
        // row meet all nine pairs.
        const uint32_t form = kHostForms[(trial / 3) % 3];
        Geometry g;
        g.kh = static_cast<uint8_t>(1 + rng() % 3);
        g.kw = static_cast<uint8_t>(1 + rng() % 3);
        g.sh = static_cast<uint8_t>(1 + rng() % 2);
        g.sw = static_cast<uint8_t>(1 + rng() % 2);
        if (trial % 2 == 1) {
            // Taking the remainder by the kernel size keeps each padding smaller than the window,
            // so every window touches the input. Windows wholly in the padding have their own test
            // below.
            g.ph0 = static_cast<uint8_t>(rng() % g.kh);
            g.ph1 = static_cast<uint8_t>(rng() % g.kh);
            g.pw0 = static_cast<uint8_t>(rng() % g.kw);
            g.pw1 = static_cast<uint8_t>(rng() % g.kw);
        }
        // Derived from trial / 2 because the odd trials are the padded ones. They alternate: trial
        // 1 leaves padding out of the divisor and trial 3 counts it.
        const bool include = (trial / 2) % 2 == 1;
        // Runs from -3 to 3 and is set on the input tensor, since that zero point stands in for
        // padded positions.
        const int16_t zero = static_cast<int16_t>(trial % 7 - 3);
        const std::vector<int32_t> dims = {2, 1 + static_cast<int32_t>(rng() % 3), 4 + static_cast<int32_t>(rng() % 3),
                                           4 + static_cast<int32_t>(rng() % 3)};
        const std::vector<int32_t> od = {dims[0], dims[1], out_extent(dims[2], g.kh, g.sh, 1, g.ph0, g.ph1),
                                         out_extent(dims[3], g.kw, g.sw, 1, g.pw0, g.pw1)};
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g, 0, 0, include ? 1 : 0), desc(type, dims, form, zero),
                    desc(ORU_DATA_TYPE_S32, od, form));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        std::vector<int32_t> in;
        // All three types get values of s8 size, so int32 sums cannot overflow with windows of at
        // most nine elements.
        for_each_index(dims, [&](const std::vector<int32_t> &) { in.push_back(static_cast<int32_t>(rng() % 255) - 127); });
        put_any(type, b.in, dims, form, in);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        EXPECT_EQ(read_logical(b.out, od, form), avgpool_reference(in, dims, od, g, include, zero));
    }
}

TEST(SuperAvgPool, GlobalFormOverBatchesAndLayouts)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 18; ++trial) {
        const uint32_t form = kHostForms[trial % 3];
        const uint32_t type = trial % 2 == 0 ? ORU_DATA_TYPE_S8 : ORU_DATA_TYPE_S16;
        const std::vector<int32_t> dims = {2 + trial % 2, 1 + static_cast<int32_t>(rng() % 4),
                                           1 + static_cast<int32_t>(rng() % 5), 1 + static_cast<int32_t>(rng() % 5)};
        Geometry g;
        // A window as large as the image, without padding, is what turns on the global path.
        // Heights and widths start at 1, so a 1 x 1 image is possible too.
        g.kh = static_cast<uint8_t>(dims[2]);
        g.kw = static_cast<uint8_t>(dims[3]);
        const std::vector<int32_t> od = {dims[0], dims[1], 1, 1};
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g), desc(type, dims, form),
                    desc(ORU_DATA_TYPE_S32, od, form));
        ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
        // Makes sure the trial really runs the global path; the general one could give the same
        // averages and leave the global code untested.
        ASSERT_TRUE(b.bench.object<SuperAvgPool>()->is_global_avgpool);
        std::vector<int32_t> in;
        for_each_index(dims, [&](const std::vector<int32_t> &) { in.push_back(static_cast<int32_t>(rng() % 255) - 127); });
        put_any(type, b.in, dims, form, in);
        ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
        // The include flag and the zero point have no effect here, as no window is partial.
        EXPECT_EQ(read_logical(b.out, od, form), avgpool_reference(in, dims, od, g, false, 0));
    }
}

TEST(SuperAvgPool, SkipDivKeepsEveryWindowOnTheFullWindowScale)
{
    // With the division left to a later uniform scale, a partial window's
    // sum is brought to the full window's size so both kinds end as averages.
    OpBench bench;
    // This test calls the pooling routine directly. No record is set and neither prepare nor
    // forward runs, so the data pointers are used straight after add_tensor.
    oru_tensor *in = bench.add_tensor(desc(ORU_DATA_TYPE_S8, {2, 1, 1, 3}, ORU_DIMS_FORM_NWHC));
    oru_tensor *acc = bench.add_tensor(desc(ORU_DATA_TYPE_S32, {2, 1, 1, 3}, ORU_DIMS_FORM_NWHC));
    const int8_t v[] = {4, 6, 8, 1, 1, 1};
    memcpy(in->data, v, 6);
    Averagepool_Helpers h{};
    // Chooses the routines for s8 input and int32 accumulator. It must come before
    // averagepool_calc, which works through h.
    ASSERT_EQ(assign_averagepool_fptrs(ORU_DATA_TYPE_S8, ORU_DATA_TYPE_S32, &h), ORU_SUCCESS);
    const int32_t k[3] = {1, 1, 2}, s[3] = {1, 1, 1}, p0[3] = {0, 0, 1}, p1[3] = {0, 0, 0};
    // 32768 is the reciprocal of the two-element window, 65536 / 2. The last argument of 1 leaves
    // out the division, so full windows stay plain sums.
    ASSERT_EQ(averagepool_calc(in, acc, 32768, false, &h, k, s, p0, p1, 1), ORU_SUCCESS);
    // Image 0: window {pad, 4} -> 4 * 2 / 1 = 8; {4, 6} -> 10; {6, 8} -> 14. Image 1 likewise.
    EXPECT_EQ(std::vector<int32_t>(data<int32_t>(acc), data<int32_t>(acc) + 6),
              (std::vector<int32_t>{8, 10, 14, 2, 2, 2}));
    // The same call with the division in place. The partial window gives 4 / 1 = 4 and the full
    // ones 10 / 2 = 5 and 14 / 2 = 7: half of the results above, partial window included.
    ASSERT_EQ(averagepool_calc(in, acc, 32768, false, &h, k, s, p0, p1, 0), ORU_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(data<int32_t>(acc), data<int32_t>(acc) + 6),
              (std::vector<int32_t>{4, 5, 7, 1, 1, 1}));
}

TEST(SuperAvgPool, WindowsWhollyInThePaddingGiveTheZeroPoint)
{
    Geometry g;
    g.kh = 1;
    g.kw = 1;
    // Padding as wide as the kernel puts the first and last of the four windows entirely outside
    // the input.
    g.pw0 = 1;
    g.pw1 = 1;
    PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g), desc(ORU_DATA_TYPE_S8, {1, 1, 1, 2}, ORU_DIMS_FORM_NWHC, 5),
                desc(ORU_DATA_TYPE_S32, {1, 1, 1, 4}, ORU_DIMS_FORM_NWHC));
    ASSERT_EQ(b.bench.prepare(), ORU_SUCCESS);
    data<int8_t>(b.in)[0] = 9;
    data<int8_t>(b.in)[1] = -9;
    ASSERT_EQ(b.bench.forward(), ORU_SUCCESS);
    // The outer outputs are the input's zero point 5 and not 0. The inner ones pass unchanged,
    // since the reciprocal for a single element is exactly 65536.
    EXPECT_EQ(std::vector<int32_t>(data<int32_t>(b.out), data<int32_t>(b.out) + 4), (std::vector<int32_t>{5, 9, -9, 5}));
}

TEST(SuperAvgPool, Refusals)
{
    {
        // Zero kernel or stride entries are refused at load.
        for (int which = 0; which < 3; ++which) {
            Geometry g;
            SuperPool_Offline rec = pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g);
            // The three variants hit different slots: the leading kernel entry, the W kernel and
            // the H stride. The leading entry is checked too, although pooling is only over H and
            // W.
            if (which == 0) rec.kernel[0] = 0;
            if (which == 1) rec.kernel[2] = 0;
            if (which == 2) rec.stride[1] = 0;
            PoolBench b(rec, desc(ORU_DATA_TYPE_S8, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC),
                        desc(ORU_DATA_TYPE_S32, {1, 1, 2, 2}, ORU_DIMS_FORM_NWHC));
            std::string text = captured([&] { EXPECT_EQ(b.bench.load(), ORU_FAIL); });
            EXPECT_NE(text.find("Invalid pooling kernel or stride"), std::string::npos) << text;
        }
    }
    {
        Geometry g;
        // Three dims are accepted by load and refused by init, where the tensors' rank is checked.
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g), desc(ORU_DATA_TYPE_S8, {1, 2, 2}, ORU_DIMS_FORM_NWHC),
                    desc(ORU_DATA_TYPE_S32, {1, 2, 2}, ORU_DIMS_FORM_NWHC));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        std::string text = captured([&] { EXPECT_EQ(b.bench.init(), ORU_FAIL); });
        EXPECT_NE(text.find("Invalid input ndim: 3."), std::string::npos) << text;
    }
    {
        // An accumulator of the wrong extent would be written past its end.
        Geometry g;
        // A 2 x 2 window with stride 1 over 4 x 4 gives 3 x 3 outputs, while the output tensor is
        // declared as 4 x 4.
        g.kh = g.kw = 2;
        PoolBench b(pool_record(ORU_LAYER_TYPE_SUPERAVGPOOL_v5, g), desc(ORU_DATA_TYPE_S8, {1, 1, 4, 4}, ORU_DIMS_FORM_NWHC),
                    desc(ORU_DATA_TYPE_S32, {1, 1, 4, 4}, ORU_DIMS_FORM_NWHC));
        ASSERT_EQ(b.bench.load(), ORU_SUCCESS);
        EXPECT_EQ(b.bench.init(), ORU_FAIL);
    }
}

}  // namespace
