// SUPERCONV through the dispatch tables on the operator bench: every host
// form (direct, depth-wise, point-wise, im2col) against a naive convolution
// over a seeded geometry table; the incremental form fed column by column
// against the whole-input result; padded taps with an input zero point; the
// refusals of init.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "oru_op_superconv.h"

namespace {

using namespace gemmtest;
using opbench::OpBench;

// Layout that build gives to depth-wise weights, whose second dimension is 1; the other forms'
// weights use ORU_DIMS_FORM_NWHC. The naive reference reads weights through their strides, so it
// needs no case for this layout.
constexpr uint32_t kDwWeightForm = 0x23140u;

// The record has no field for the form. The form shapes the tensors in build and picks the
// accumulator zero point or the kernel to call in the tests. case_name indexes its string array by
// these values, so the two orders must stay equal.
enum class Form { Direct, Depthwise, Pointwise, Im2col };

// One geometry in positional order, which the brace initialisers below depend on. cin and cout
// must be multiples of group, since the helpers divide by it without a check. ph and pw apply to
// both ends of their axis.
struct Case {
    Form form;
    uint32_t xt, wt;
    int32_t batch, cin, hi, wi, cout, group, kh, kw;
    int32_t sh, sw, dh, dw, ph, pw;
    uint32_t x_form;  // layout of input and output
};

// Output size along one axis. For in 4, k 3, s 2, d 1, p 1 it is (4 + 2 - 2 - 1) / 2 + 1 = 2. The
// dilated window must fit the padded input: integer division rounds towards zero, so a numerator
// of -1 with stride 2 would still yield 1.
int32_t out_extent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t p)
{
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// Turns a four-dimensional position into an element index. The strides are in bytes, hence the
// division by the element size at the end. The sum is taken in 64 bits so that large offsets do
// not wrap.
int64_t at4(const oru_tensor *t, int32_t i0, int32_t i1, int32_t i2, int32_t i3)
{
    uint32_t s[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, s);
    const int64_t es = oru_tensor_offline_get_elem_size(t->offline_tensor);
    return (static_cast<int64_t>(i0) * s[0] + static_cast<int64_t>(i1) * s[1] + static_cast<int64_t>(i2) * s[2] +
            static_cast<int64_t>(i3) * s[3]) / es;
}

// Because it goes through the tensor's own strides, the same logical indices (n, channel, row,
// column) work for NWHC, NHWC, NCWH and the depth-wise weight layout.
int64_t get4(const oru_tensor *t, int32_t i0, int32_t i1, int32_t i2, int32_t i3)
{
    return read_elem(t, at4(t, i0, i1, i2, i3));
}

// Builds the layer record for a case. In the parameter arrays index 0 is the channel axis, 1 the
// height and 2 the width. Tests that need an odd record change the returned copy before handing it
// to set_record.
SuperConv_Offline conv_record(const Case &c, uint32_t dequant_mode, uint32_t flags = 0)
{
    SuperConv_Offline rec;
    // Fields not assigned below stay zero, among them the channel entries of stride, dilation and
    // padding.
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(ORU_LAYER_TYPE_SUPERCONV_v5, sizeof(rec), 1, flags);
    rec.param.ndim = 2;
    rec.param.group = static_cast<int16_t>(c.group);
    // The kernel's channel extent counts one group's channels: 8 input channels in 4 groups give
    // 2. A case with group 0 would divide by zero here, so the zero-group refusal edits the
    // finished record instead.
    rec.param.kernel[0] = c.cin / c.group;
    rec.param.kernel[1] = c.kh;
    rec.param.kernel[2] = c.kw;
    rec.param.stride[1] = c.sh;
    rec.param.stride[2] = c.sw;
    rec.param.dilation[1] = c.dh;
    rec.param.dilation[2] = c.dw;
    rec.param.padding_start[1] = c.ph;
    rec.param.padding_start[2] = c.pw;
    rec.param.padding_end[1] = c.ph;
    rec.param.padding_end[2] = c.pw;
    // The tests pass dequant mode 0 for a single weight zero point and 3 for per-channel vectors;
    // mode 3 has to go with the two scale tensors in the inputs.
    rec.props.mode_bits = superlayer_props_make_mode_bits(dequant_mode, 0, ORU_FUSED_ACTIVATION_DISABLED, 0);
    return rec;
}

// A bench together with the tensors a test needs to reach again. The pointers come from add_tensor
// and are not freed here. A pointer left null means the layer has no such tensor; weight_zeros
// relies on that for scale_0. ho and wo are set by build only.
struct ConvLayer {
    OpBench bench{2048};
    oru_tensor *x = nullptr;
    oru_tensor *w = nullptr;
    oru_tensor *out = nullptr;
    oru_tensor *scale_0 = nullptr;
    oru_tensor *col = nullptr;
    oru_tensor *update = nullptr;
    std::vector<oru_tensor *> inputs;
    int32_t ho = 0, wo = 0;
};

// Creates and fills the tensors of a case and leaves them in L.inputs; the caller still makes the
// record and calls set_record, set_io and prepare. The generator is drawn for the input first,
// then the weights, then the scales, so changing this order changes the data of every later case
// that shares the generator.
void build(ConvLayer &L, const Case &c, int16_t zx, int16_t zw, int16_t acc_zero, bool per_channel,
           std::mt19937 &rng)
{
    L.ho = out_extent(c.hi, c.kh, c.sh, c.dh, c.ph);
    L.wo = out_extent(c.wi, c.kw, c.sw, c.dw, c.pw);
    const int32_t cg = c.cin / c.group;
    L.x = L.bench.add_tensor(desc(c.xt, {c.batch, c.cin, c.hi, c.wi}, zx, false, c.x_form));
    // Depth-wise weights hold one channel per output channel. The other forms hold cin / group, so
    // 8 channels in 4 groups give a second dimension of 2.
    L.w = L.bench.add_tensor(desc(c.wt, {c.cout, c.form == Form::Depthwise ? 1 : cg, c.kh, c.kw}, zw, true,
                                  c.form == Form::Depthwise ? kDwWeightForm : ORU_DIMS_FORM_NWHC));
    L.out = L.bench.add_tensor(desc(ORU_DATA_TYPE_S32, {c.batch, c.cout, L.ho, L.wo}, acc_zero, false, c.x_form));
    fill(L.x, rng, c.xt == ORU_DATA_TYPE_S8 ? 127 : 3000);
    fill(L.w, rng, c.wt == ORU_DATA_TYPE_S8 ? 127 : 3000);
    // Slot 0 is the input and slot 1 the weight. Seven slots are laid out even when the rest are
    // null, so that a tensor pushed afterwards lands in slot 7, the patch matrix, and the next in
    // slot 8, the incremental update.
    L.inputs = {L.x, L.w, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (per_channel) {
        L.scale_0 = L.bench.add_tensor(desc(ORU_DATA_TYPE_S16, {c.cout}, 0, true));
        oru_tensor *scale_1 = L.bench.add_tensor(desc(ORU_DATA_TYPE_S16, {c.cout}, 0, true));
        for (int32_t co = 0; co < c.cout; ++co) {
            // rng() % 15 lies in 0..14, so the entry lies in -7..7. The cast to int comes before
            // the subtraction because the generator's result is unsigned and would wrap below
            // zero.
            OpBench::data<int16_t>(L.scale_0)[co] = static_cast<int16_t>(static_cast<int>(rng() % 15) - 7);
            OpBench::data<int16_t>(scale_1)[co] = 1;
        }
        L.inputs[SUPERCONV_TENSOR_SCALE_0] = L.scale_0;
        L.inputs[SUPERCONV_TENSOR_SCALE_1] = scale_1;
    }
    if (c.form == Form::Im2col) {
        // One column per output position and one row per tap of one group. With 3 channels, a 3x3
        // window and a 5x6 output that is 27 x 30. Neither batch nor group count enters the size,
        // so the matrix holds the patches of one batch and one group at a time.
        L.col = L.bench.add_tensor(desc(c.xt, {cg * c.kh * c.kw, L.ho * L.wo}));
        L.inputs.push_back(L.col);
    }
}

// The weight zero point of each output channel, as naive_at subtracts it.
std::vector<int64_t> weight_zeros(const ConvLayer &L, int32_t cout, int16_t zw)
{
    std::vector<int64_t> z(static_cast<size_t>(cout), zw);
    if (L.scale_0 != nullptr) {
        for (int32_t co = 0; co < cout; ++co) {
            // The scale vector holds the value added to a weight, so the zero point is its
            // negative: an entry of -3 means w - 3. The per-channel value replaces zw rather than
            // adding to it.
            z[co] = -OpBench::data<int16_t>(L.scale_0)[co];
        }
    }
    return z;
}

// Naive convolution: sum over the group's channels and taps of x' * (w - wz),
// x' the input value inside and the input zero point on padded taps.
int64_t naive_at(const ConvLayer &L, const Case &c, const std::vector<int64_t> &zws, int32_t n, int32_t co,
                 int32_t oh, int32_t ow, int64_t zx)
{
    const int32_t cg = c.cin / c.group;
    const int32_t cog = c.cout / c.group;
    // Channels of a group are consecutive. With cin 8, cout 8 and group 4, output channel 5
    // belongs to group 5 / 2 = 2 and reads input channels 4 and 5. In the depth-wise cases cg and
    // cog are both 1, so each output channel reads the input channel of the same number.
    const int32_t g = co / cog;
    int64_t s = 0;
    for (int32_t kh = 0; kh < c.kh; ++kh) {
        for (int32_t kw = 0; kw < c.kw; ++kw) {
            // Position of the tap in the unpadded input. With padding 1, output row 0 and tap row
            // 0 give -1, which lies outside.
            const int32_t ih = oh * c.sh + kh * c.dh - c.ph;
            const int32_t iw = ow * c.sw + kw * c.dw - c.pw;
            const bool inside = ih >= 0 && ih < c.hi && iw >= 0 && iw < c.wi;
            for (int32_t ci = 0; ci < cg; ++ci) {
                // The input value goes in raw: its zero point is not subtracted, and for that
                // reason a padded tap contributes zx * (w - wz) instead of nothing. The weight is
                // read for padded taps too.
                const int64_t xv = inside ? get4(L.x, n, g * cg + ci, ih, iw) : zx;
                s += xv * (get4(L.w, co, ci, kh, kw) - zws[co]);
            }
        }
    }
    return s;
}

// Label for SCOPED_TRACE. Batch, input height and width, and layout are left out, so rows that
// differ only in those would print the same name.
std::string case_name(const Case &c)
{
    const char *f[] = {"direct", "depthwise", "pointwise", "im2col"};
    return std::string(f[static_cast<int>(c.form)]) + " " + type_name(c.xt) + "x" + type_name(c.wt) + " cin " +
           std::to_string(c.cin) + " cout " + std::to_string(c.cout) + " group " + std::to_string(c.group) +
           " k " + std::to_string(c.kh) + "x" + std::to_string(c.kw) + " s " + std::to_string(c.sh) + "," +
           std::to_string(c.sw) + " d " + std::to_string(c.dh) + "," + std::to_string(c.dw) + " p " +
           std::to_string(c.ph) + "," + std::to_string(c.pw);
}

constexpr uint32_t S8 = ORU_DATA_TYPE_S8, S16 = ORU_DATA_TYPE_S16, S32 = ORU_DATA_TYPE_S32;
constexpr uint32_t NWHC = ORU_DIMS_FORM_NWHC, NHWC = ORU_DIMS_FORM_NHWC, NCWH = ORU_DIMS_FORM_NCWH;

// Rows shared by all variants of the sweep. Depth-wise rows keep cin, cout and group equal;
// point-wise rows keep a 1x1 window with no padding. As a worked row, the second one has a 4x5
// input, a 3x2 window, stride 2,1, dilation 1,2 and padding 1,0, which makes (4+2-2-1)/2+1 = 2
// rows and (5-2-1)/1+1 = 3 columns.
const std::vector<Case> &geometry_table()
{
    static const std::vector<Case> cases = {
        // form xt wt batch cin hi wi cout group kh kw sh sw dh dw ph pw layout
        {Form::Direct, S8, S8, 1, 3, 5, 6, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Direct, S8, S8, 2, 8, 4, 5, 8, 4, 3, 2, 2, 1, 1, 2, 1, 0, NWHC},
        {Form::Direct, S16, S8, 1, 17, 3, 4, 5, 1, 2, 3, 1, 2, 2, 1, 0, 2, NWHC},
        {Form::Direct, S16, S16, 1, 6, 4, 4, 9, 3, 3, 3, 2, 2, 1, 1, 1, 1, NWHC},
        {Form::Direct, S32, S8, 1, 2, 3, 3, 3, 1, 1, 3, 1, 1, 1, 1, 0, 1, NWHC},
        // A column's taps as one run longer than the kernel's 256-channel
        // chunk (3 x 100 and 300 channels), inside and across padding.
        {Form::Direct, S16, S8, 1, 100, 5, 4, 3, 1, 3, 2, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Direct, S8, S8, 1, 300, 3, 3, 2, 1, 1, 2, 1, 1, 1, 1, 0, 1, NWHC},
        // Output channels in blocks of four and one left over, over runs
        // longer than a chunk, and with 16-bit weights.
        {Form::Direct, S16, S8, 1, 300, 3, 3, 5, 1, 2, 2, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Direct, S16, S16, 1, 6, 4, 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Direct, S8, S8, 1, 4, 5, 5, 8, 2, 3, 3, 1, 1, 2, 1, 2, 1, NWHC},
        {Form::Depthwise, S8, S8, 1, 5, 5, 6, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Depthwise, S8, S8, 2, 17, 4, 7, 17, 17, 2, 3, 2, 1, 1, 2, 0, 2, NHWC},
        {Form::Depthwise, S16, S8, 1, 4, 6, 3, 4, 4, 3, 1, 1, 1, 2, 1, 2, 0, NCWH},
        {Form::Depthwise, S16, S16, 1, 3, 4, 4, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, NWHC},
        {Form::Depthwise, S32, S8, 1, 6, 3, 5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, NHWC},
        {Form::Pointwise, S8, S8, 1, 7, 3, 5, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, NWHC},
        {Form::Pointwise, S8, S8, 2, 16, 2, 3, 12, 4, 1, 1, 1, 1, 1, 1, 0, 0, NHWC},
        {Form::Pointwise, S16, S8, 1, 33, 2, 2, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, NWHC},
        {Form::Pointwise, S16, S16, 1, 6, 3, 2, 6, 3, 1, 1, 1, 1, 1, 1, 0, 0, NWHC},
        {Form::Im2col, S8, S8, 1, 3, 5, 6, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Im2col, S8, S8, 2, 8, 5, 4, 6, 2, 2, 3, 2, 1, 1, 2, 1, 2, NWHC},
        {Form::Im2col, S16, S8, 1, 70, 3, 3, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Im2col, S16, S16, 1, 9, 4, 6, 6, 3, 2, 2, 2, 2, 1, 1, 1, 0, NWHC},
        {Form::Im2col, S32, S8, 1, 4, 4, 4, 3, 1, 3, 2, 1, 2, 1, 1, 0, 1, NWHC},
    };
    return cases;
}

// Runs each row up to three times: variant 0 with all zero points at 0, variant 1 with one zero
// point each for input and weights, variant 2 with per-channel weight zero points. Every output
// element is compared, so a mistake in stride, group or layout handling shows at its first wrong
// position.
TEST(SuperConv, EveryFormMatchesNaiveConvolution)
{
    // A single generator serves the whole sweep. Inserting or removing a row therefore changes the
    // data of all rows after it.
    std::mt19937 rng(75);
    for (const Case &c : geometry_table()) {
        for (int variant = 0; variant < 3; ++variant) {
            // The chain reads per-channel vectors with channels innermost or
            // outermost only, so NCWH layers have no per-channel variant.
            if (variant == 2 && c.x_form == NCWH) {
                continue;
            }
            const bool per_channel = variant == 2;
            // Gives -5..5 for the input and, below, -3..3 for the weights. Variant 0 draws neither
            // number.
            const int16_t zx = variant == 0 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
            const int16_t zw = variant == 0 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
            // The direct kernels start from the accumulator's zero point; the
            // product-based ones write the sums themselves.
            const bool from_zero = c.form == Form::Direct || c.form == Form::Depthwise;
            // Gives 0, 7 and 14 for the three variants of the forms that start from the zero
            // point.
            const int16_t acc_zero = from_zero ? static_cast<int16_t>(variant * 7) : 0;
            SCOPED_TRACE(case_name(c) + " variant " + std::to_string(variant));
            ConvLayer L;
            // In variant 2 the weight tensor still carries zw, while the expected sums use only
            // the scale vector. The output matches only if the per-channel values take precedence.
            build(L, c, zx, zw, acc_zero, per_channel, rng);
            L.bench.set_record(conv_record(c, per_channel ? 3u : 0u));
            L.bench.set_io(L.inputs, {L.out});
            ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
            ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
            const std::vector<int64_t> zws = weight_zeros(L, c.cout, zw);
            for (int32_t n = 0; n < c.batch; ++n) {
                for (int32_t co = 0; co < c.cout; ++co) {
                    for (int32_t oh = 0; oh < L.ho; ++oh) {
                        for (int32_t ow = 0; ow < L.wo; ++ow) {
                            // naive_at knows nothing of the accumulator's zero point, so it is
                            // added here. The sum is kept in 64 bits and narrowed only for the
                            // comparison with the 32-bit output.
                            const int64_t want = naive_at(L, c, zws, n, co, oh, ow, zx) + acc_zero;
                            ASSERT_EQ(get4(L.out, n, co, oh, ow), static_cast<int32_t>(want))
                                << "n " << n << " co " << co << " oh " << oh << " ow " << ow;
                        }
                    }
                }
            }
        }
    }
}

TEST(SuperConv, PaddedTapsAddWeightTimesInputZeroPoint)
{
    // One channel of zeros with zero point 5, a 3x3 window of ones, padding
    // 1: each output pixel is 5 x (number of padded taps).
    for (Form form : {Form::Direct, Form::Im2col}) {
        const Case c{form, S8, S8, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC};
        for (int16_t zx : {int16_t{0}, int16_t{5}}) {
            std::mt19937 rng(1);
            ConvLayer L;
            // build adds the patch matrix only for Im2col, which is the sole difference between
            // the two layers here. It also fills the tensors at random, so the fixed contents
            // below have to be written after it.
            build(L, c, zx, 0, 0, false, rng);
            // Nine one-byte elements, 1 x 1 x 3 x 3. The byte-wise memset of 1 on the next line
            // gives weights of one only because they are S8 too.
            memset(L.x->data, 0, 9);
            memset(L.w->data, 1, 9);
            L.bench.set_record(conv_record(c, 0));
            L.bench.set_io(L.inputs, {L.out});
            ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
            ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
            // A corner window has 2 x 2 taps inside and 5 outside, an edge window 2 x 3 inside and
            // 3 outside, the centre none outside. With zero point 5 a corner reads 25; with zero
            // point 0 all pixels are 0.
            const int32_t padded[3][3] = {{5, 3, 5}, {3, 0, 3}, {5, 3, 5}};
            for (int32_t oh = 0; oh < 3; ++oh) {
                for (int32_t ow = 0; ow < 3; ++ow) {
                    EXPECT_EQ(get4(L.out, 0, 0, oh, ow), zx * padded[oh][ow]) << oh << " " << ow << " zx " << zx;
                }
            }
        }
    }
}

// Padding fields at the ends of their int32 range put every tap outside the
// input: each output pixel is the input zero point times the nine padded taps
// of a 3x3 window of ones, with no position wrapping round into the input.
TEST(SuperConv, ExtremePaddingPutsEveryTapOutsideTheInput)
{
    const Case cases[] = {
        {Form::Direct, S8, S8, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Im2col, S8, S8, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
        {Form::Depthwise, S8, S8, 1, 2, 3, 3, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, NWHC},
    };
    for (const Case &c : cases) {
        // The kernels subtract the start padding from a tap's position. In 32 bits INT32_MIN has
        // no positive counterpart, and INT32_MIN + 1 negates to INT32_MAX, where adding a tap
        // offset of 1 already overflows. INT32_MAX moves every tap far below zero.
        for (const int32_t pad : {INT32_MIN, INT32_MAX, INT32_MIN + 1}) {
            SCOPED_TRACE(case_name(c) + " padding " + std::to_string(pad));
            std::mt19937 rng(1);
            ConvLayer L;
            // build sizes the output from the case's own padding of 1, giving 3 x 3. The extreme
            // value goes only into the record below, so the tensors stay small. The input keeps
            // its random contents, which would disturb the sums if a tap landed inside.
            build(L, c, 4, 0, 0, false, rng);
            // Every case here has one weight channel per output channel, so cout * 9 bytes cover
            // the whole tensor: 9 for direct and im2col, 18 for the two depth-wise channels.
            memset(L.w->data, 1, static_cast<size_t>(c.cout) * 9);
            SuperConv_Offline rec = conv_record(c, 0);
            // Only the start padding is replaced; the end padding remains 1.
            rec.param.padding_start[1] = rec.param.padding_start[2] = pad;
            L.bench.set_record(rec);
            L.bench.set_io(L.inputs, {L.out});
            // Such a record makes no output of the tensor's 3 x 3: init
            // refuses it with its line. The kernels, run on their own, still
            // keep every tap outside the input.
            testing::internal::CaptureStdout();
            // prepare has to run inside the capture, as its message is checked next. The test then
            // goes on although init failed, because the kernels take the tensors and the
            // parameters directly.
            const ORU_RESULT init = L.bench.prepare();
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(init, ORU_FAIL);
            EXPECT_NE(printed.find("SUPERCONV layer 0: its window over a 3 x 3 input makes"), std::string::npos)
                << printed;
            const int32_t cg = c.cin / c.group;
            ORU_RESULT run = ORU_FAIL;
            switch (c.form) {
            case Form::Direct:
                run = conv2d_chan_first_s8_s8_default(L.x, L.out, L.w, nullptr, &rec.param, static_cast<uint32_t>(cg),
                                                      static_cast<uint32_t>(c.cout / c.group));
                break;
            case Form::Im2col:
                run = conv2d_with_im2col_default(L.x, L.col, L.out, L.w, nullptr, &rec.param);
                break;
            // Depthwise is the only form left in this table. A row of another form would need its
            // own case.
            default:
                run = conv_depthwise_s8_s8_default(L.x, L.out, L.w, nullptr, &rec.param);
                break;
            }
            ASSERT_EQ(run, ORU_SUCCESS);
            for (int32_t co = 0; co < c.cout; ++co) {
                for (int32_t oh = 0; oh < 3; ++oh) {
                    for (int32_t ow = 0; ow < 3; ++ow) {
                        // Input zero point 4 times nine taps of weight 1 gives 36, with weight and
                        // accumulator zero points both 0.
                        EXPECT_EQ(get4(L.out, 0, co, oh, ow), 4 * 9) << co << " " << oh << " " << ow;
                    }
                }
            }
        }
    }
}

// A patch matrix among the inputs must not change the depth-wise result. The centre pixel of each
// of the four channels is compared; with padding 1 its window covers input rows and columns 0 to
// 2, so no padded tap takes part.
TEST(SuperConv, DepthwiseKernelRunsEvenWithPatchMatrix)
{
    const Case c{Form::Depthwise, S8, S8, 1, 4, 3, 3, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, NWHC};
    std::mt19937 rng(3);
    ConvLayer L;
    build(L, c, 2, 1, 0, false, rng);
    // build makes no patch matrix for this form, so one is pushed into slot 7 by hand. It is 9 x
    // 9: one channel times 3 x 3 taps, by 3 x 3 output positions.
    L.col = L.bench.add_tensor(desc(S8, {9, 9}));
    L.inputs.push_back(L.col);
    L.bench.set_record(conv_record(c, 0));
    L.bench.set_io(L.inputs, {L.out});
    ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
    ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
    const std::vector<int64_t> zws = weight_zeros(L, c.cout, 1);
    for (int32_t co = 0; co < c.cout; ++co) {
        EXPECT_EQ(get4(L.out, 0, co, 1, 1), naive_at(L, c, zws, 0, co, 1, 1, 2));
    }
}

// ---- incremental form ----------------------------------------------------

struct IncCase {
    int32_t cin, hi, cout, group, kh, kw, sh, sw, dh, dw;
    int32_t ring;   // input columns held
    int32_t out_w;  // accumulator columns
};

// Each forward produces one output column from the columns now in the ring. The test plays the
// producer: it copies in the columns the next window needs, runs a frame and compares that column
// with the naive result at position f of the whole input.
TEST(SuperConv, IncrementalColumnsEqualWholeInputConvolution)
{
    const IncCase cases[] = {
        {3, 4, 4, 1, 2, 3, 1, 1, 1, 1, 5, 4},
        {4, 5, 6, 2, 3, 3, 1, 2, 1, 2, 6, 3},  // dilated window wraps round the ring
        {2, 3, 3, 1, 1, 2, 2, 1, 2, 3, 4, 4},
    };
    std::mt19937 rng(37);
    for (const IncCase &ic : cases) {
        for (int16_t zw : {int16_t{0}, int16_t{-3}}) {
            // For the first row this is 3 * 4 * 5 + 2 = 62 frames. The width below, 61 * 1 + 2 * 1
            // + 1 = 64, ends exactly at the last frame's window.
            const int32_t frames = 3 * ic.out_w * ic.ring + 2;  // several periods of column and window
            const int32_t total = (frames - 1) * ic.sw + (ic.kw - 1) * ic.dw + 1;
            const int32_t ho = (ic.hi - ic.dh * (ic.kh - 1) - 1) / ic.sh + 1;
            const int32_t cg = ic.cin / ic.group;
            SCOPED_TRACE("cin " + std::to_string(ic.cin) + " ring " + std::to_string(ic.ring) + " zw " +
                         std::to_string(zw));
            // The whole input, and the layer that sees it through the ring.
            OpBench whole_bench;
            oru_tensor *whole = whole_bench.add_tensor(desc(S8, {1, ic.cin, ic.hi, total}, 4, false, NWHC));
            fill(whole, rng, 127);
            // This case takes its width from the whole input and serves both sides: conv_record
            // reads the window from it, and naive_at uses it as the bounds of the input.
            const Case c{Form::Im2col, S8, S8, 1, ic.cin, ic.hi, total, ic.cout, ic.group, ic.kh, ic.kw,
                         ic.sh, ic.sw, ic.dh, ic.dw, 0, 0, NWHC};
            ConvLayer L;
            L.x = L.bench.add_tensor(desc(S8, {1, ic.cin, ic.hi, ic.ring}, 4, false, NWHC));
            L.w = L.bench.add_tensor(desc(S8, {ic.cout, cg, ic.kh, ic.kw}, zw, true, NWHC));
            fill(L.w, rng, 127);
            L.out = L.bench.add_tensor(desc(S32, {1, ic.cout, ho, ic.out_w}, 0, false, NWHC));
            // Holds the patches of one output column, not of the whole output: one row per tap and
            // one column per output row, 18 x 3 for the first case.
            L.col = L.bench.add_tensor(desc(S8, {cg * ic.kh * ic.kw, ho}));
            // One accumulator for each output row and channel of a single column, 3 * 4 = 12 for
            // the first case.
            L.update = L.bench.add_tensor(desc(S32, {ho * ic.cout}));
            L.inputs = {L.x, L.w, nullptr, nullptr, nullptr, nullptr, nullptr, L.col, L.update};
            L.bench.set_record(conv_record(c, 0, ORU_LAYER_FLAG_INCREMENTAL));
            L.bench.set_io(L.inputs, {L.out});
            ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
            // naive_at reads only x and w from the layer, so the other members can stay unset. The
            // weights are shared with the layer under test, which keeps both sides on the same
            // random values.
            ConvLayer ref;  // view of the whole input for the naive sums
            ref.x = whole;
            ref.w = L.w;
            const std::vector<int64_t> zws(static_cast<size_t>(ic.cout), zw);
            // In NWHC the channels and rows of a column lie together, so a column of S8 values can
            // be copied as one block of cin * hi bytes.
            const size_t col_bytes = static_cast<size_t>(ic.cin) * ic.hi;
            int32_t written = 0;  // whole-input columns copied into the ring so far
            for (int32_t f = 0; f < frames; ++f) {
                // Number of whole-input columns that frame f needs. In the first case that is 3
                // for frame 0 and 6 for frame 3, where column 5 goes into ring slot 0 and replaces
                // column 0; the window has by then moved to columns 3 to 5. Copying further ahead
                // could overwrite columns still in use.
                const int32_t need = f * ic.sw + (ic.kw - 1) * ic.dw + 1;
                for (; written < need; ++written) {
                    memcpy(L.x->data + static_cast<size_t>(written % ic.ring) * col_bytes,
                           whole->data + static_cast<size_t>(written) * col_bytes, col_bytes);
                }
                ASSERT_EQ(L.bench.forward(), ORU_SUCCESS) << "frame " << f;
                // The accumulator is a ring as well: frame f lands in column f % out_w, while the
                // reference on the next lines is read at column f.
                const int32_t column = f % ic.out_w;
                for (int32_t co = 0; co < ic.cout; ++co) {
                    for (int32_t oh = 0; oh < ho; ++oh) {
                        ASSERT_EQ(get4(L.out, 0, co, oh, column), naive_at(ref, c, zws, 0, co, oh, f, 4))
                            << "frame " << f << " co " << co << " oh " << oh;
                    }
                }
                // The output column repeats every out_w frames and the window's start repeats
                // every ring frames at most, so the pair repeats after out_w * ring frames. The
                // index can wrap there and need not grow with the stream.
                EXPECT_LT(L.bench.object<SuperConv>()->frame_index, ic.out_w * ic.ring);
            }
            // Reset returns to column 0 and to the ring's first column.
            ASSERT_EQ(L.bench.reset(), ORU_SUCCESS);
            EXPECT_EQ(L.bench.object<SuperConv>()->frame_index, 0);
        }
    }
}

TEST(SuperConv, IncrementalWindowWrapsRoundTheRing)
{
    // Ring of 6 columns, a 3-tap window with dilation 2 starting at column 4
    // reads columns 4, 0 and 2: frame 2 with stride 2.
    const IncCase ic{1, 1, 1, 1, 1, 3, 1, 2, 1, 2, 6, 4};
    const Case c{Form::Im2col, S8, S8, 1, 1, 1, 6, 1, 1, 1, 3, 1, 2, 1, 2, 0, 0, NWHC};
    ConvLayer L;
    L.x = L.bench.add_tensor(desc(S8, {1, 1, 1, ic.ring}, 0, false, NWHC));
    L.w = L.bench.add_tensor(desc(S8, {1, 1, 1, 3}, 0, true, NWHC));
    L.out = L.bench.add_tensor(desc(S32, {1, 1, 1, ic.out_w}, 0, false, NWHC));
    L.col = L.bench.add_tensor(desc(S8, {3, 1}));
    L.update = L.bench.add_tensor(desc(S32, {1}));
    // Distinct powers of two, 1 to 32, make each ring column recognisable in the patch and in the
    // sum.
    for (int32_t i = 0; i < 6; ++i) {
        OpBench::data<int8_t>(L.x)[i] = static_cast<int8_t>(1 << i);
    }
    const int8_t taps[3] = {1, 2, 4};
    memcpy(L.w->data, taps, 3);
    L.inputs = {L.x, L.w, nullptr, nullptr, nullptr, nullptr, nullptr, L.col, L.update};
    L.bench.set_record(conv_record(c, 0, ORU_LAYER_FLAG_INCREMENTAL));
    L.bench.set_io(L.inputs, {L.out});
    ASSERT_EQ(L.bench.prepare(), ORU_SUCCESS);
    // The ring is filled once and not refreshed, so frames 0, 1 and 2 start at columns 0, 2 and 4
    // of the same data. Only the third one wraps.
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(L.bench.forward(), ORU_SUCCESS);
    }
    // Columns 4, 0, 2 hold 16, 1, 4: 16*1 + 1*2 + 4*4.
    EXPECT_EQ(OpBench::data<int32_t>(L.out)[2], 16 + 2 + 16);
    // The patch matrix still holds the last frame's window, so the order in which the ring was
    // read can be checked apart from the sum.
    EXPECT_EQ(OpBench::data<int8_t>(L.col)[0], 16);
    EXPECT_EQ(OpBench::data<int8_t>(L.col)[1], 1);
    EXPECT_EQ(OpBench::data<int8_t>(L.col)[2], 4);
}

// ---- refusals --------------------------------------------------------------

struct Refusal {
    const char *name;
    Case c;
    uint32_t flags;
    // Runs after build and conv_record and before the layer is handed to the bench. It may swap
    // input tensors or edit the record, and should break one thing so that the expected refusal is
    // the one reached.
    std::function<void(ConvLayer &, SuperConv_Offline &)> setup;
    // Any part of the printed text, so it may leave out leading words such as the layer's name.
    const char *message;
};

// Each entry starts from a layer that build makes consistent and then spoils it. Both the failing
// result and the message are checked, so a refusal for some other reason does not pass.
TEST(SuperConv, InitRefusals)
{
    const Case direct{Form::Direct, S8, S8, 1, 8, 3, 3, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, NWHC};
    const Case pw{Form::Pointwise, S8, S8, 1, 4, 3, 3, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, NWHC};
    const Case im{Form::Im2col, S8, S8, 1, 4, 3, 3, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, NWHC};
    // The extent messages follow from the window formula on a 3 x 3 input. Stride 2 gives
    // (3+2-2-1)/2+1 = 2 rows; an end padding of 3 gives (3+1+3-2-1)/1+1 = 5 columns; the huge
    // dilation makes the window longer than the padded input, which counts as 0 outputs.
    const std::vector<Refusal> cases = {
        {"missing weight", direct, 0, [](ConvLayer &L, SuperConv_Offline &) { L.inputs[1] = nullptr; },
         "Input, weight or output is null."},
        {"groups do not divide", direct, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             // Three weight channels in 4 groups would need 12 input channels, while the input has
             // 8.
             L.inputs[1] = L.bench.add_tensor(desc(S8, {8, 3, 3, 3}, 0, true, NWHC));
         },
         "Invalid number of groups."},
        {"zero groups", direct, 0, [](ConvLayer &, SuperConv_Offline &r) { r.param.group = 0; },
         "Conv layers cannot have 0 number of groups."},
        {"layout", direct, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 8, 3, 3}, 0, false, ORU_DIMS_FORM_DEFAULT));
         },
         "Invalid layout."},
        {"type pair", direct, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 8, 3, 3}, 0, false, NWHC));
             L.inputs[1] = L.bench.add_tensor(desc(S16, {8, 2, 3, 3}, 0, true, NWHC));
         },
         "Invalid activation weight data type mix for sw conv: 3, 5"},
        {"direct kernel needs NWHC", direct, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 8, 3, 3}, 0, false, NHWC));
         },
         "SUPERCONV direct kernel needs"},
        {"point-wise layouts differ", pw, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 4, 3, 3}, 0, false, NHWC));
         },
         "SUPERCONV point-wise kernel needs"},
        {"point-wise channels in the middle", pw, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 4, 3, 3}, 0, false, NCWH));
         },
         "SUPERCONV point-wise kernel needs"},
        {"patch matrix too small", im, 0,
         [](ConvLayer &L, SuperConv_Offline &) { L.inputs[7] = L.bench.add_tensor(desc(S8, {36, 8})); },
         "SUPERCONV patch matrix does not fit"},
        {"patch rows wider than the input's channels", im, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             // The weight and the patch matrix are still made for 4 channels, so 3 input channels
             // cannot fill the 36 rows.
             L.inputs[0] = L.bench.add_tensor(desc(S8, {1, 3, 3, 3}, 0, false, NWHC));
         },
         "SUPERCONV patch matrix does not fit"},
        {"more input batches than output batches", im, 0,
         [](ConvLayer &L, SuperConv_Offline &) {
             // The output tensor still has one batch.
             L.inputs[0] = L.bench.add_tensor(desc(S8, {2, 4, 3, 3}, 0, false, NWHC));
         },
         "SUPERCONV patch matrix does not fit"},
        {"patch element size", im, 0,
         [](ConvLayer &L, SuperConv_Offline &) { L.inputs[7] = L.bench.add_tensor(desc(S16, {36, 9})); },
         "x and col elem_size don't match."},
        {"incremental padding", im, ORU_LAYER_FLAG_INCREMENTAL, [](ConvLayer &, SuperConv_Offline &) {},
         "Multi-batch, padding and inline pooling not supported in incremental."},
        {"incremental without update", im, ORU_LAYER_FLAG_INCREMENTAL,
         [](ConvLayer &, SuperConv_Offline &r) {
             // The im2col case has padding 1, which the entry before this one shows being refused
             // in incremental mode. It is cleared at both ends so that the absent update tensor
             // becomes the reason.
             r.param.padding_start[1] = r.param.padding_start[2] = 0;
             r.param.padding_end[1] = r.param.padding_end[2] = 0;
         },
         "Incremental superconv im2col sw implementation requires 7 tensors"},
        // Every kernel takes its extents from the tensors; the record must make them.
        {"a stride that makes fewer rows than the output's", direct, 0,
         [](ConvLayer &, SuperConv_Offline &r) { r.param.stride[1] = 2; },
         "SUPERCONV layer 0: its window over a 3 x 3 input makes 2 x 3 outputs, its accumulator holds 3 x 3 and its "
         "output 3 x 3"},
        {"an end padding that makes more columns than the output's", im, 0,
         [](ConvLayer &, SuperConv_Offline &r) { r.param.padding_end[2] = 3; },
         "its window over a 3 x 3 input makes 3 x 5 outputs"},
        {"a dilation that leaves no output", direct, 0,
         [](ConvLayer &, SuperConv_Offline &r) { r.param.dilation[2] = 0x7FFF0001; },
         "its window over a 3 x 3 input makes 3 x 0 outputs"},
        {"weight zero points short", direct, 0,
         [](ConvLayer &L, SuperConv_Offline &r) {
             // Mode 3 makes the layer use per-channel vectors. The first has 4 entries for 8
             // output channels and the second has all 8, so only the zero points fall short.
             r.props.mode_bits = superlayer_props_make_mode_bits(3, 0, ORU_FUSED_ACTIVATION_DISABLED, 0);
             L.inputs[4] = L.bench.add_tensor(desc(S16, {4}, 0, true));
             L.inputs[5] = L.bench.add_tensor(desc(S16, {8}, 0, true));
         },
         "weight zero points do not cover"},
    };
    for (const Refusal &rc : cases) {
        SCOPED_TRACE(rc.name);
        std::mt19937 rng(5);
        ConvLayer L;
        build(L, rc.c, 0, 0, 0, false, rng);
        SuperConv_Offline rec = conv_record(rc.c, 0, rc.flags);
        // The setup must come before set_record and set_io, which are given the edited record and
        // input list.
        rc.setup(L, rec);
        L.bench.set_record(rec);
        L.bench.set_io(L.inputs, {L.out});
        testing::internal::CaptureStdout();
        const ORU_RESULT r = L.bench.prepare();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, ORU_FAIL);
        EXPECT_NE(printed.find(rc.message), std::string::npos) << printed;
    }
}

}  // namespace

namespace {

// Calls the point-wise kernel without a layer. The first call uses tensors that fit and must
// succeed; each later call changes one tensor, so its failure can be put down to that change.
TEST(SuperConv, PointwiseKernelReportsNoBatchAndProductFailures)
{
    OpBench bench;
    PoolingParam p{};
    p.group = 1;
    // Two input channels in one group, matching the second dimension of the weight tensor.
    p.kernel[0] = 2;
    p.kernel[1] = p.kernel[2] = 1;
    p.stride[1] = p.stride[2] = p.dilation[1] = p.dilation[2] = 1;
    oru_tensor *w = bench.add_tensor(desc(S8, {3, 2, 1, 1}, 0, true, NWHC));
    oru_tensor *x = bench.add_tensor(desc(S8, {1, 2, 2, 2}, 0, false, NWHC));
    oru_tensor *acc = bench.add_tensor(desc(S32, {1, 3, 2, 2}, 0, false, NWHC));
    EXPECT_EQ(conv_1x1_default(nullptr, x, acc, w, nullptr, &p), ORU_SUCCESS);
    // No batch at all.
    oru_tensor *empty = bench.add_tensor(desc(S8, {0, 2, 2, 2}, 0, false, NWHC));
    // With zero batches there is nothing to multiply, and the kernel is expected to report that as
    // a failure, not as success.
    EXPECT_EQ(conv_1x1_default(nullptr, empty, acc, w, nullptr, &p), ORU_FAIL);
    // A 16-bit accumulator: the product refuses it, and so does the kernel.
    oru_tensor *acc16 = bench.add_tensor(desc(S16, {1, 3, 2, 2}, 0, false, NWHC));
    // The capture only keeps the refusal's message out of the test output; its text is dropped,
    // and the result code alone is checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(conv_1x1_default(nullptr, x, acc16, w, nullptr, &p), ORU_FAIL);
    testing::internal::GetCapturedStdout();
}

}  // namespace
