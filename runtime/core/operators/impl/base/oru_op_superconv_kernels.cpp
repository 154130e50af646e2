// SUPERCONV kernels: the direct grouped and depth-wise convolutions, and the
// point-wise, im2col and incremental im2col forms built on the matrix-product
// front end.
//
// Every kernel computes acc = sum of x' * (w - wz) over the group's input
// channels and the window taps, where x' is the input value inside the input
// and the input's zero point on padded taps; the input zero point itself is
// not subtracted (its constant term belongs to the bias). The direct and
// depth-wise kernels start from the accumulator's zero point and wrap their
// 32-bit sums; the product-based kernels write saturated sums.
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "oru_op_common.h"
#include "oru_op_superconv.h"

namespace {

// Input row or column of output position `o` and tap `k` along one axis. The
// stride, dilation and padding are model-file fields of any int32 value: the
// position is worked in 64 bits, so that an extreme field puts the tap
// outside the input (where it reads the zero point) instead of wrapping.
inline int64_t tap_at(int32_t o, int32_t stride, int32_t k, int32_t dilation, int32_t padding)
{
    // Output 0 with stride 2, tap 0 and padding 1 gives -1, one place before the input; output 1
    // gives 1. Each product stays below 2^62 in magnitude, so the sum fits 64 bits.
    return static_cast<int64_t>(o) * stride + static_cast<int64_t>(k) * dilation - padding;
}

// 32-bit wrapping multiply-add without signed overflow.
inline int32_t wrap_muladd(int32_t acc, int32_t a, int32_t b)
{
    // Unsigned arithmetic wraps by definition, so 2^31 - 1 plus 1 * 1 comes back as -2^31 rather
    // than being undefined.
    return static_cast<int32_t>(static_cast<uint32_t>(acc) +
                                static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The per-channel array holds negated zero points, so an entry of 3 means a zero point of -3. The
// value is widened before the sign flips, which keeps -32768 in range. Without the array, all
// channels share the kernel tensor's own zero point.
inline int32_t weight_zero(const oru_tensor *w, const int16_t *neg_wgt_zero, int32_t co)
{
    return neg_wgt_zero != nullptr ? -static_cast<int32_t>(neg_wgt_zero[co]) : w->offline_tensor->zero;
}

// Each pointer is tested before it is followed. The kernels call this before reading dimensions;
// im2col, im2col_incremental and set_gemm_info_conv_im2col do not, and need tensors that their
// caller has already checked.
inline bool has_data(const oru_tensor *t)
{
    return t != nullptr && t->offline_tensor != nullptr && t->data != nullptr;
}

// Treats the data as packed 32-bit values. The direct and depth-wise kernels add onto what this
// leaves in the output, so it has to run before their first tap.
void fill_zero_point(oru_tensor *acc)
{
    const uint32_t n = oru_op_tensor_elements(acc);
    int32_t *a = reinterpret_cast<int32_t *>(acc->data);
    const int32_t z = acc->offline_tensor->zero;
    for (uint32_t i = 0; i < n; ++i) {
        a[i] = z;
    }
}

// One tap of the direct kernel: acc + sum over the group's channels of
// x * (w - wz), in wrapping 32-bit arithmetic. The select between input and
// zero point is made once per tap (here, or padded_tap_dot), so this loop is a
// plain dot product the compiler vectorises; wrapping sums do not depend on
// their order. With 8-bit weights and inputs of at most 16 bits, the sum is
// taken as sum(x * w) - wz * sum(x) (the same value modulo 2^32) over chunks
// of 256 channels, whose exact sums fit 31 bits: products of 16-bit operands
// then vectorise as multiply-adds of pairs.
template <typename XT, typename WT>
inline int32_t tap_dot(int32_t acc, const XT *xp, const WT *wt, int32_t wz, int32_t cig)
{
    uint32_t a = static_cast<uint32_t>(acc);
    const uint32_t z = static_cast<uint32_t>(wz);
    // For x = {2, 3}, w = {4, 5} and wz = 1, the split form gives 23 - 1 * 5 = 18, the same as 2 *
    // 3 + 3 * 4. It keeps the zero point out of the inner product, so the operands stay narrow.
    if constexpr (sizeof(XT) <= 2 && sizeof(WT) == 1) {
        constexpr int32_t kChunk = 256;  // 256 * 2^15 * 2^7 = 2^30
        for (int32_t c0 = 0; c0 < cig; c0 += kChunk) {
            // Comparing the remainder, not c0 + kChunk, avoids an overflow near the top of int32.
            // A cig of 600 gives chunks ending at 256, 512 and 600.
            const int32_t end = cig - c0 < kChunk ? cig : c0 + kChunk;
            int32_t dot = 0;
            for (int32_t ci = c0; ci < end; ++ci) {
                dot += static_cast<int32_t>(xp[ci]) * static_cast<int32_t>(wt[ci]);
            }
            a += static_cast<uint32_t>(dot);
            // The second pass over the inputs is only needed for a non-zero zero point. Its sum is
            // at most 256 * 2^16 in magnitude, so it is exact in 32 bits.
            if (wz != 0) {
                int32_t sum = 0;
                for (int32_t ci = c0; ci < end; ++ci) {
                    sum += xp[ci];
                }
                a -= z * static_cast<uint32_t>(sum);
            }
        }
    } else {
        for (int32_t ci = 0; ci < cig; ++ci) {
            // Wider operands could overflow a signed sum after a few products, so everything here
            // is unsigned. A negative weight is sign-extended by the cast, and w - z is then right
            // modulo 2^32.
            a += static_cast<uint32_t>(static_cast<int32_t>(xp[ci])) * (static_cast<uint32_t>(wt[ci]) - z);
        }
    }
    return static_cast<int32_t>(a);
}

// Output channels computed together by the direct kernel: one tap's input
// run is read once for all of them.
constexpr int32_t kChannelBlock = 4;

#if defined(__SSE2__)
// Eight inputs widened to 16 bits.
template <typename XT>
inline __m128i load8_s16(const XT *p)
{
    if constexpr (sizeof(XT) == 2) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    } else {
        // Loads exactly eight bytes, so a run with eight 8-bit values left is not read past its
        // end.
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        // SSE2 has no direct sign extension: each byte is doubled into a 16-bit lane and shifted
        // back down arithmetically. The byte 0xFE becomes 0xFEFE and then 0xFFFE, which is still
        // -2.
        return _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
    }
}

// The sum of the four 32-bit lanes, wrapping.
inline uint32_t lanes_sum(__m128i v)
{
    // Lanes {a, b, c, d} are added to their swapped halves, leaving a + c and b + d in the low two
    // lanes; the second shuffle adds those neighbours, so lane 0 holds the full sum.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
#endif

// The taps of kChannelBlock output channels at once: every run of inputs is
// read once for all of them. The result is acc[b] + sum of x * (w[b] - wz[b])
// over the runs, the same sums as tap_dot per channel (equal modulo 2^32);
// the inputs' own sum, which the weight zero points multiply, is taken once.
template <typename XT, typename WT>
class BlockDot {
public:
    // Signed inputs of at most 16 bits by signed 8-bit weights: the weights
    // come widened to 16 bits (once per layer), the sums go by pairs.
    static constexpr bool kPairwise =
#if defined(__SSE2__)
        sizeof(XT) <= 2 && std::is_signed_v<XT> && sizeof(WT) == 1 && std::is_signed_v<WT>;
#else
        // Without SSE2 each run goes through tap_dot channel by channel and reads the kernel's
        // weights in place.
        false;
#endif
    // The weights a run reads.
    using RunWT = std::conditional_t<kPairwise, int16_t, WT>;

    // Copies the starting sums and zero points in. From here run and add accumulate inside the
    // object, and the caller's array changes only when finish writes to it.
    BlockDot(const int32_t *acc, const int32_t *wz)
    {
        for (int32_t b = 0; b < kChannelBlock; ++b) {
            m_a[b] = static_cast<uint32_t>(acc[b]);
            m_wz[b] = wz[b];
        }
    }

    // A run of n inputs at xp against the weights at wt[b].
    void run(const XT *xp, const RunWT *const *wt, int32_t n)
    {
#if defined(__SSE2__)
        if constexpr (kPairwise) {
            // Eight inputs at a time by pairwise multiply-adds of 16-bit
            // values (a pair of products of at most 2^15 * 2^7 each), summed
            // in wrapping 32-bit lanes; the inputs' own sum against ones.
            static_assert(kChannelBlock == 4, "one accumulator per channel below");
            const int16_t *w0 = wt[0], *w1 = wt[1], *w2 = wt[2], *w3 = wt[3];
            const __m128i ones = _mm_set1_epi16(1);
            int32_t ci = 0;
            // Only whole groups of eight are loaded, so nothing past n is read. A run of 19 takes
            // two vector steps, and the loop below handles the last three values.
            for (; ci + 8 <= n; ci += 8) {
                const __m128i x = load8_s16(xp + ci);
                m_d0 = _mm_add_epi32(m_d0, _mm_madd_epi16(x, load8_s16(w0 + ci)));
                m_d1 = _mm_add_epi32(m_d1, _mm_madd_epi16(x, load8_s16(w1 + ci)));
                m_d2 = _mm_add_epi32(m_d2, _mm_madd_epi16(x, load8_s16(w2 + ci)));
                m_d3 = _mm_add_epi32(m_d3, _mm_madd_epi16(x, load8_s16(w3 + ci)));
                // Multiplying by ones turns the multiply-add into a plain sum of neighbouring
                // pairs. One total serves all four channels, because they all read the same
                // inputs.
                m_sum = _mm_add_epi32(m_sum, _mm_madd_epi16(x, ones));
            }
            for (; ci < n; ++ci) {
                const uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(xp[ci]));
                // The tail's input sum goes to m_xs and its products straight into m_a. The weight
                // zero points are not applied here; finish does that for vector part and tail
                // together.
                m_xs += x;
                for (int32_t b = 0; b < kChannelBlock; ++b) {
                    m_a[b] += x * static_cast<uint32_t>(static_cast<int32_t>(wt[b][ci]));
                }
            }
            return;
        }
#endif
        // tap_dot already subtracts the zero point, so this path leaves complete sums in m_a and
        // finish must not correct them again.
        if constexpr (!kPairwise) {
            for (int32_t b = 0; b < kChannelBlock; ++b) {
                m_a[b] = static_cast<uint32_t>(tap_dot(static_cast<int32_t>(m_a[b]), xp, wt[b], m_wz[b], n));
            }
        }
    }

    // Adds v (a padded tap's sum) to channel b.
    void add(int32_t b, int32_t v) { m_a[b] += static_cast<uint32_t>(v); }

    // Call it after the last run and add. In the pairwise case it folds the lanes and takes off
    // wz[b] times the sum of all inputs in one step: a zero point of 3 and run sums of 10 and 4
    // remove 42. Values passed to add are not part of that input sum, so they must already have
    // their zero point removed.
    void finish(int32_t *acc) const
    {
        uint32_t a[kChannelBlock] = {m_a[0], m_a[1], m_a[2], m_a[3]};
#if defined(__SSE2__)
        if constexpr (kPairwise) {
            const uint32_t xs = m_xs + lanes_sum(m_sum);
            a[0] += lanes_sum(m_d0);
            a[1] += lanes_sum(m_d1);
            a[2] += lanes_sum(m_d2);
            a[3] += lanes_sum(m_d3);
            for (int32_t b = 0; b < kChannelBlock; ++b) a[b] -= static_cast<uint32_t>(m_wz[b]) * xs;
        }
#endif
        for (int32_t b = 0; b < kChannelBlock; ++b) acc[b] = static_cast<int32_t>(a[b]);
    }

private:
    // Unsigned, because the sums are meant to wrap and signed overflow would be undefined.
    uint32_t m_a[kChannelBlock];
    int32_t m_wz[kChannelBlock];
#if defined(__SSE2__)
    // m_d0 to m_d3 each hold one channel's products spread over four lanes, and m_sum the shared
    // input sum; the lanes are only added up in finish.
    __m128i m_d0 = _mm_setzero_si128(), m_d1 = m_d0, m_d2 = m_d0, m_d3 = m_d0, m_sum = m_d0;
    uint32_t m_xs = 0;
#endif
};

// A tap in the padding: every channel reads the input's zero point.
template <typename WT>
inline int32_t padded_tap_dot(int32_t acc, int32_t xz, const WT *wt, int32_t wz, int32_t cig)
{
    // With an input zero point of -128, weights {3, 5} and wz 1, the tap adds -128 * 2 - 128 * 4 =
    // -768. A single channel passes its running sum as acc, while a block passes 0 and hands the
    // result to BlockDot::add.
    uint32_t a = static_cast<uint32_t>(acc);
    const uint32_t z = static_cast<uint32_t>(wz), xv = static_cast<uint32_t>(xz);
    for (int32_t ci = 0; ci < cig; ++ci) {
        a += xv * (static_cast<uint32_t>(wt[ci]) - z);
    }
    return static_cast<int32_t>(a);
}

// Direct convolution for grouped kernels. It checks the shapes, fills the output with its zero
// point, then visits each group's output channels in blocks and, for each output position, sums
// the window taps. Inside the input, taps go through BlockDot or tap_dot; in the padding they go
// through padded_tap_dot. A failed check returns before anything is written.
template <typename XT, typename WT>
ORU_RESULT conv2d_chan_first(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                             const int16_t *neg_wgt_zero, const PoolingParam *conv, uint32_t cin_per_group,
                             uint32_t cout_per_group)
{
    if (!has_data(input) || !has_data(output) || !has_data(kernel) || conv == nullptr) {
        return ORU_FAIL;
    }
    // All indexing below is worked out from the dimensions alone, as N, W, H, C in memory with C
    // varying fastest and no gaps. Any other form would be read at the wrong places.
    for (const oru_tensor *t : {input, static_cast<const oru_tensor *>(output), kernel}) {
        if (t->offline_tensor->dims_form != ORU_DIMS_FORM_NWHC || oru_op_tensor_ndim(t) != 4) {
            return ORU_FAIL;
        }
    }
    const int32_t *xd = input->offline_tensor->dims;
    const int32_t *od = output->offline_tensor->dims;
    const int32_t *wd = kernel->offline_tensor->dims;
    const int32_t groups = conv->group;
    const int32_t cin = xd[1], hi = xd[2], wi = xd[3];
    const int32_t cout = od[1], ho = od[2], wo = od[3];
    const int32_t kh_n = wd[2], kw_n = wd[3];
    const int32_t cig = static_cast<int32_t>(cin_per_group), cog = static_cast<int32_t>(cout_per_group);
    // The products are taken in 64 bits so that large group counts cannot wrap past the checks.
    // Input and output may have more channels than the groups use; spare output channels keep the
    // zero point from the fill.
    if (groups < 1 || static_cast<int64_t>(groups) * cig > cin || static_cast<int64_t>(groups) * cog > cout ||
        static_cast<int64_t>(groups) * cog > wd[0] || wd[1] != cig || xd[0] < od[0]) {
        return ORU_FAIL;
    }
    const XT *x = reinterpret_cast<const XT *>(input->data);
    const WT *w = reinterpret_cast<const WT *>(kernel->data);
    int32_t *y = reinterpret_cast<int32_t *>(output->data);
    const int32_t xz = input->offline_tensor->zero;
    // With several groups, or a group narrower than the input, foreign channels lie between one
    // row's taps and the next, and a height dilation above 1 skips rows; in those cases a column
    // is not one run.
    const bool column_run = groups == 1 && cig == cin && conv->dilation[1] == 1;
    fill_zero_point(output);
    const int64_t kernel_size = static_cast<int64_t>(kw_n) * kh_n * cig;
    using Block = BlockDot<XT, WT>;
    using RunWT = typename Block::RunWT;
    // A block's kernels as its runs read them: widened once per layer for
    // the pairwise sums, the weights themselves otherwise.
    std::vector<int16_t> widened;
    if constexpr (Block::kPairwise) {
        // Room for the kernels of one block, which each later block overwrites. Fewer than four
        // channels per group never form a block, so nothing is allocated for them.
        if (cog >= kChannelBlock) {
            widened.resize(static_cast<size_t>(kChannelBlock * kernel_size));
        }
    }
    for (int32_t n = 0; n < od[0]; ++n) {
        for (int32_t g = 0; g < groups; ++g) {
            // Output channels in blocks of kChannelBlock, then one at a time:
            // a block reads each run of inputs once for all its channels.
            for (int32_t c = 0; c < cog;) {
                // Ten channels per group give blocks at 0 and 4, then channels 8 and 9 one at a
                // time.
                const int32_t width = cog - c >= kChannelBlock ? kChannelBlock : 1;
                int32_t wz[kChannelBlock];
                const WT *wc[kChannelBlock];
                const RunWT *wr[kChannelBlock];
                for (int32_t b = 0; b < width; ++b) {
                    // Zero points and kernels are indexed by the output channel counted across
                    // groups: group 1 of 8 channels, with c = 4 and b = 2, is channel 14.
                    const int32_t co = g * cog + c + b;
                    wz[b] = weight_zero(kernel, neg_wgt_zero, co);
                    wc[b] = w + co * kernel_size;
                    if constexpr (Block::kPairwise) {
                        // A single channel leaves wr unset, because it reads the original weights
                        // in wc through tap_dot.
                        if (width == kChannelBlock) {
                            int16_t *to = widened.data() + b * kernel_size;
                            // The widened copy is made before the output positions are visited, so
                            // all of them reuse it.
                            for (int64_t i = 0; i < kernel_size; ++i) to[i] = wc[b][i];
                            wr[b] = to;
                        }
                    } else {
                        wr[b] = wc[b];
                    }
                }
                for (int32_t ow = 0; ow < wo; ++ow) {
                    for (int32_t oh = 0; oh < ho; ++oh) {
                        // First accumulator of this block at the output position. With wo = 4, ho
                        // = 3 and cout = 8, position ow = 1, oh = 2 and channel 4 of the first
                        // batch give (1 * 3 + 2) * 8 + 4 = 44.
                        int32_t *yc = y + ((static_cast<int64_t>(n) * wo + ow) * ho + oh) * cout + g * cog + c;
                        int32_t acc[kChannelBlock];
                        for (int32_t b = 0; b < width; ++b) acc[b] = yc[b];
                        Block block(acc, wz);
                        // One run of `len` inputs at xp against the weights
                        // `at` into every channel's kernel.
                        auto run = [&](const XT *xp, int64_t at, int32_t len) {
                            if (width == kChannelBlock) {
                                const RunWT *wt[kChannelBlock];
                                for (int32_t b = 0; b < kChannelBlock; ++b) wt[b] = wr[b] + at;
                                block.run(xp, wt, len);
                            } else {
                                // A single channel keeps its sum in acc[0] instead of the block,
                                // which is why finish is skipped for it below.
                                acc[0] = tap_dot(acc[0], xp, wc[0] + at, wz[0], len);
                            }
                        };
                        for (int32_t kw = 0; kw < kw_n; ++kw) {
                            const int64_t iw =
                                tap_at(ow, conv->stride[2], kw, conv->dilation[2], conv->padding_start[2]);
                            // With one group and rows one apart, a column's taps
                            // inside the input are one run of kh_n * cin values
                            // in input and weights alike: one dot product.
                            const int64_t ih0 = tap_at(oh, conv->stride[1], 0, 0, conv->padding_start[1]);
                            // Both ends of the column must be inside. With hi = 10 and three
                            // kernel rows, ih0 = 7 passes and ih0 = 8 does not; the row loop below
                            // then tests each tap by itself.
                            if (column_run && iw >= 0 && iw < wi && ih0 >= 0 && ih0 + kh_n <= hi) {
                                const XT *xp = x + ((static_cast<int64_t>(n) * wi + iw) * hi + ih0) * cin;
                                run(xp, static_cast<int64_t>(kw) * kh_n * cig, kh_n * cig);
                                continue;
                            }
                            for (int32_t kh = 0; kh < kh_n; ++kh) {
                                const int64_t ih =
                                    tap_at(oh, conv->stride[1], kh, conv->dilation[1], conv->padding_start[1]);
                                // Weights are stored by kernel column, then row, then channel:
                                // with three rows and cig 8, column 1 and row 2 start at (3 + 2) *
                                // 8 = 40. The offset is the same in the original and the widened
                                // kernel.
                                const int64_t at = (static_cast<int64_t>(kw) * kh_n + kh) * cig;
                                const bool inside = ih >= 0 && ih < hi && iw >= 0 && iw < wi;
                                if (inside) {
                                    // Adding g * cig skips the channels of the groups before this
                                    // one; the column run above has no such term because it needs
                                    // a single group.
                                    run(x + ((static_cast<int64_t>(n) * wi + iw) * hi + ih) * cin + g * cig, at, cig);
                                } else if (xz != 0 && width == kChannelBlock) {
                                    // The original weights are used even where a widened copy
                                    // exists. With an input zero point of 0 neither padding branch
                                    // runs, since such a tap adds nothing.
                                    for (int32_t b = 0; b < kChannelBlock; ++b) {
                                        block.add(b, padded_tap_dot(0, xz, wc[b] + at, wz[b], cig));
                                    }
                                } else if (xz != 0) {
                                    acc[0] = padded_tap_dot(acc[0], xz, wc[0] + at, wz[0], cig);
                                }
                            }
                        }
                        // The block's sums reach acc only here, so this has to come before the
                        // copy to the output.
                        if (width == kChannelBlock) block.finish(acc);
                        for (int32_t b = 0; b < width; ++b) yc[b] = acc[b];
                    }
                }
                c += width;
            }
        }
    }
    return ORU_SUCCESS;
}

// One kernel per channel, with conv->group as the channel count. Addresses come from the tensors'
// byte strides, so unlike conv2d_chan_first it does not insist on one dimension form. No local sum
// is kept: each tap is added straight to the output element, which must hold the zero point first.
template <typename XT, typename WT>
ORU_RESULT conv_depthwise(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                          const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    if (!has_data(input) || !has_data(output) || !has_data(kernel) || conv == nullptr ||
        oru_op_tensor_ndim(input) < 1 || oru_op_tensor_ndim(output) < 1 || oru_op_tensor_ndim(kernel) < 1) {
        return ORU_FAIL;
    }
    const int32_t oh_n = oru_op_tensor_dim_from_back(output, 2), ow_n = oru_op_tensor_dim_from_back(output, 1);
    const int32_t kh_n = oru_op_tensor_dim_from_back(kernel, 2), kw_n = oru_op_tensor_dim_from_back(kernel, 1);
    const int32_t hi = oru_op_tensor_dim_from_back(input, 2), wi = oru_op_tensor_dim_from_back(input, 1);
    const int32_t batch = oru_op_tensor_dim_from_back(input, 4);
    const int32_t channels = conv->group;
    // Spare channels in any of the tensors are allowed and take no part. The output may have fewer
    // batches than the input but not more, as each output batch reads the input batch of the same
    // index.
    if (channels < 1 || oru_op_tensor_dim_from_back(input, 3) < channels ||
        oru_op_tensor_dim_from_back(output, 3) < channels || kernel->offline_tensor->dims[0] < channels ||
        oru_op_tensor_dim_from_back(output, 4) > batch) {
        return ORU_FAIL;
    }
    const int64_t xs_n = oru_op_tensor_stride_from_back(input, 4), xs_c = oru_op_tensor_stride_from_back(input, 3);
    const int64_t xs_h = oru_op_tensor_stride_from_back(input, 2), xs_w = oru_op_tensor_stride_from_back(input, 1);
    const int64_t ys_n = oru_op_tensor_stride_from_back(output, 4), ys_c = oru_op_tensor_stride_from_back(output, 3);
    const int64_t ys_h = oru_op_tensor_stride_from_back(output, 2), ys_w = oru_op_tensor_stride_from_back(output, 1);
    uint32_t ws[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(kernel->offline_tensor, ws);
    // The kernel's channel stride is taken from its first dimension, not counted from the back, to
    // match the dims[0] check above.
    const int64_t ws_c = ws[0];
    const int64_t ws_h = oru_op_tensor_stride_from_back(kernel, 2);
    const int64_t ws_w = oru_op_tensor_stride_from_back(kernel, 1);
    const int32_t xz = input->offline_tensor->zero;
    fill_zero_point(output);
    const int32_t out_batch = oru_op_tensor_dim_from_back(output, 4);
    for (int32_t n = 0; n < out_batch; ++n) {
        for (int32_t oh = 0; oh < oh_n; ++oh) {
            // The input row depends only on oh and kh, so it is worked out once for a whole row of
            // outputs. The order of taps does not affect the result, because the sums wrap.
            for (int32_t kh = 0; kh < kh_n; ++kh) {
                const int64_t ih = tap_at(oh, conv->stride[1], kh, conv->dilation[1], conv->padding_start[1]);
                for (int32_t ow = 0; ow < ow_n; ++ow) {
                    for (int32_t kw = 0; kw < kw_n; ++kw) {
                        const int64_t iw = tap_at(ow, conv->stride[2], kw, conv->dilation[2], conv->padding_start[2]);
                        const bool inside = ih >= 0 && ih < hi && iw >= 0 && iw < wi;
                        // A padded tap with zero point 0 adds nothing to any channel, so the
                        // channel loop is skipped as a whole.
                        if (!inside && xz == 0) {
                            continue;
                        }
                        for (int32_t c = 0; c < channels; ++c) {
                            // A padded tap keeps this value, so the address of an input element is
                            // formed only when the tap is inside.
                            int32_t xv = xz;
                            if (inside) {
                                xv = *reinterpret_cast<const XT *>(input->data + n * xs_n + c * xs_c + ih * xs_h +
                                                                   iw * xs_w);
                            }
                            const int32_t wv = *reinterpret_cast<const WT *>(kernel->data + c * ws_c + kh * ws_h +
                                                                             kw * ws_w);
                            int32_t *acc = reinterpret_cast<int32_t *>(output->data + n * ys_n + c * ys_c +
                                                                       oh * ys_h + ow * ys_w);
                            const int32_t wz = weight_zero(kernel, neg_wgt_zero, c);
                            *acc = wrap_muladd(*acc, xv,
                                               static_cast<int32_t>(static_cast<uint32_t>(wv) -
                                                                    static_cast<uint32_t>(wz)));
                        }
                    }
                }
            }
        }
    }
    return ORU_SUCCESS;
}

// Writes `count` elements of `elem_size` bytes equal to `zero` at dst.
void write_zero_points(uint8_t *dst, int32_t count, uint32_t elem_size, int32_t zero)
{
    // A block of 64 padding elements, copied in chunks.
    uint8_t block[64 * 4];
    // The block has room for 64 elements of 4 bytes, the largest size handled. The values are
    // placed by memcpy because a byte array has no alignment for wider types.
    for (int32_t i = 0; i < 64; ++i) {
        switch (elem_size) {
        case 1: {
            // The cast keeps the low 8 bits, so the zero point has to be within the element type's
            // range to be stored exactly.
            const int8_t v = static_cast<int8_t>(zero);
            memcpy(block + i, &v, 1);
            break;
        }
        case 2: {
            const int16_t v = static_cast<int16_t>(zero);
            memcpy(block + 2 * i, &v, 2);
            break;
        }
        default:
            memcpy(block + 4 * i, &zero, 4);
            break;
        }
    }
    // A count of 150 is written as 64, 64 and 22 elements; a count of zero or less writes nothing.
    while (count > 0) {
        const int32_t chunk = count < 64 ? count : 64;
        memcpy(dst, block, static_cast<size_t>(chunk) * elem_size);
        dst += static_cast<size_t>(chunk) * elem_size;
        count -= chunk;
    }
}

}  // namespace

// With SSE2, 8-bit signed operands take the pairwise path for full blocks; leftover channels go
// through tap_dot's chunked form.
ORU_RESULT conv2d_chan_first_s8_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                           const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                           uint32_t cin_per_group, uint32_t cout_per_group)
{
    return conv2d_chan_first<int8_t, int8_t>(input, output, kernel, neg_wgt_zero, conv, cin_per_group,
                                             cout_per_group);
}

// Also pairwise with SSE2: the inputs are already 16 bits wide, so only the weights need widening.
ORU_RESULT conv2d_chan_first_s16_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                            const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                            uint32_t cin_per_group, uint32_t cout_per_group)
{
    return conv2d_chan_first<int16_t, int8_t>(input, output, kernel, neg_wgt_zero, conv, cin_per_group,
                                              cout_per_group);
}

// With 16-bit weights the pairwise path is off. A single product can reach 2^30, so the sums rely
// on tap_dot's unsigned loop.
ORU_RESULT conv2d_chan_first_s16_s16_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                             const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                             uint32_t cin_per_group, uint32_t cout_per_group)
{
    return conv2d_chan_first<int16_t, int16_t>(input, output, kernel, neg_wgt_zero, conv, cin_per_group,
                                               cout_per_group);
}

// A product of a 32-bit input may itself exceed 32 bits and is kept modulo 2^32, so the result is
// exact only if the true sum fits int32.
ORU_RESULT conv2d_chan_first_s32_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                            const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                            uint32_t cin_per_group, uint32_t cout_per_group)
{
    return conv2d_chan_first<int32_t, int8_t>(input, output, kernel, neg_wgt_zero, conv, cin_per_group,
                                              cout_per_group);
}

ORU_RESULT conv_depthwise_s8_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                        const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    return conv_depthwise<int8_t, int8_t>(input, output, kernel, neg_wgt_zero, conv);
}

ORU_RESULT conv_depthwise_s16_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                         const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    return conv_depthwise<int16_t, int8_t>(input, output, kernel, neg_wgt_zero, conv);
}

ORU_RESULT conv_depthwise_s16_s16_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                          const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    return conv_depthwise<int16_t, int16_t>(input, output, kernel, neg_wgt_zero, conv);
}

ORU_RESULT conv_depthwise_s32_s8_default(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernel,
                                         const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    return conv_depthwise<int32_t, int8_t>(input, output, kernel, neg_wgt_zero, conv);
}

// Runs the convolution as one matrix product per batch and group: every output position is a row
// of K input channels, multiplied by M kernels. From conv only the group count is read, so
// strides, padding and dilation have no effect, and the input must have the same height and width
// as the output.
ORU_RESULT conv_1x1_default(const oru_op_layer *layer, const oru_tensor *input, oru_tensor *output,
                            const oru_tensor *kernel, const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    (void)layer;
    if (!has_data(input) || !has_data(output) || !has_data(kernel) || conv == nullptr ||
        oru_op_tensor_ndim(output) < 4) {
        return ORU_FAIL;
    }
    const uint32_t m_dims = oru_op_tensor_ndim(input);
    const int32_t batch = m_dims > 3 ? oru_op_tensor_dim_from_back(input, 4) : 1;
    if (m_dims > 8 || batch < 1 || conv->group < 1) {
        return ORU_FAIL;
    }
    const int32_t groups = conv->group;
    const uint32_t xe = oru_op_tensor_elem_bytes(input);
    const uint32_t we = oru_op_tensor_elem_bytes(kernel);
    gemm_info_t g{};
    g.N = oru_op_tensor_dim_from_back(output, 2) * oru_op_tensor_dim_from_back(output, 1);
    g.M = kernel->offline_tensor->dims[0] / groups;
    g.K = oru_op_tensor_dim_from_back(kernel, 3);
    g.A = const_cast<oru_tensor *>(input);
    g.B = const_cast<oru_tensor *>(kernel);
    g.C = output;
    // One step in A passes all input channels, not just the group's K, because the groups lie side
    // by side at each position. With two groups of 8 one-byte channels it is 16.
    g.a_stride_h = static_cast<int32_t>(xe) * oru_op_tensor_dim_from_back(input, 3);
    g.a_stride_w = static_cast<int32_t>(xe);
    g.b_stride_h = static_cast<int32_t>(we);
    g.b_stride_w = g.K * static_cast<int32_t>(we);
    // The C strides count elements, whereas the A and B strides and all three offsets count bytes.
    g.c_stride_h = oru_op_tensor_dim_from_back(output, 3);
    g.c_stride_w = 1;
    g.accum_r_shift = 0;
    const int64_t x_batch = oru_op_tensor_stride_from_back(input, 4), x_chan = oru_op_tensor_stride_from_back(input, 3);
    const int64_t w_chan = oru_op_tensor_stride_from_back(kernel, 4);
    const int64_t y_batch = oru_op_tensor_stride_from_back(output, 4);
    const int64_t y_chan = oru_op_tensor_stride_from_back(output, 3);
    for (int32_t n = 0; n < batch; ++n) {
        for (int32_t gi = 0; gi < groups; ++gi) {
            // Only the offsets and the zero-point pointer change between products. Group gi starts
            // gi * K channels into the input and gi * M kernels into the weights and output
            // channels.
            g.offset_a = n * x_batch + static_cast<int64_t>(gi) * g.K * x_chan;
            g.offset_b = static_cast<int64_t>(gi) * g.M * w_chan;
            g.offset_c = static_cast<int64_t>(gi) * g.M * y_chan + n * y_batch;
            // The pointer is moved so that index 0 is this group's first channel. A missing array
            // has to stay null, not become null plus an offset.
            g.neg_wgt_zero = neg_wgt_zero != nullptr ? neg_wgt_zero + static_cast<int64_t>(gi) * g.M : nullptr;
            const ORU_RESULT r = do_gemm(&g);
            // Stops at the first failing product; results of earlier groups and batches are
            // already in the output.
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
    }
    return ORU_SUCCESS;
}

// Sets what is the same for every group: sizes, strides, A and B. The caller still has to set C,
// offset_b, offset_c and neg_wgt_zero, and must have checked that conv->group is at least 1, as it
// divides here. offset_a keeps its initial value because col is refilled from its start for each
// group.
void set_gemm_info_conv_im2col(gemm_info_t *gemm_info, const PoolingParam *conv, oru_tensor *col,
                               const oru_tensor *kernel, int32_t output_h, bool is_incremental)
{
    gemm_info_t &g = *gemm_info;
    g = gemm_info_t{};
    const uint32_t ce = oru_op_tensor_elem_bytes(col);
    const uint32_t we = oru_op_tensor_elem_bytes(kernel);
    // The incremental form computes a single output column, so it has output_h rows. Otherwise
    // col's second dimension gives the number of rows and has to match the output positions that
    // im2col fills.
    g.N = is_incremental ? output_h : col->offline_tensor->dims[1];
    g.M = kernel->offline_tensor->dims[0] / conv->group;
    g.K = col->offline_tensor->dims[0];
    g.a_stride_w = static_cast<int32_t>(ce);
    g.a_stride_h = static_cast<int32_t>(ce) * g.K;
    g.b_stride_h = static_cast<int32_t>(we);
    g.b_stride_w = g.K * static_cast<int32_t>(we);
    // Counts the output channels of all groups, since their results alternate at each position and
    // one group writes only its own M of them.
    g.c_stride_h = kernel->offline_tensor->dims[0];
    g.c_stride_w = 1;
    g.A = col;
    g.B = const_cast<oru_tensor *>(kernel);
}

// Writes each window of one group as a row of col. Inside a row the order is kernel column, kernel
// row, channel, the order of the weights, so a row times a kernel is one output value. Rows go by
// output column and then output row. col needs room for output_w * output_h windows of kw_n * kh_n
// * cg elements.
ORU_RESULT im2col(const oru_tensor *input, oru_tensor *col, int32_t output_w, int32_t output_h,
                  const PoolingParam *conv, int32_t group, int64_t batch_offset)
{
    const uint32_t m = oru_op_tensor_ndim(input);
    if (m < 3 || m > 5) {
        return ORU_FAIL;
    }
    const int32_t c_n = oru_op_tensor_dim_from_back(input, 3), hi = oru_op_tensor_dim_from_back(input, 2);
    const int32_t wi = oru_op_tensor_dim_from_back(input, 1);
    const uint32_t e = oru_op_tensor_elem_bytes(input);
    // kernel[0] is the number of channels per group, kernel[1] the window's height and kernel[2]
    // its width.
    const int32_t cg = conv->kernel[0];
    const int32_t kh_n = conv->kernel[1], kw_n = conv->kernel[2];
    const int32_t xz = input->offline_tensor->zero;
    uint8_t *dst = col->data;
    for (int32_t ow = 0; ow < output_w; ++ow) {
        for (int32_t oh = 0; oh < output_h; ++oh) {
            for (int32_t kw = 0; kw < kw_n; ++kw) {
                const int64_t iw = tap_at(ow, conv->stride[2], kw, conv->dilation[2], conv->padding_start[2]);
                for (int32_t kh = 0; kh < kh_n; ++kh) {
                    const int64_t ih = tap_at(oh, conv->stride[1], kh, conv->dilation[1], conv->padding_start[1]);
                    if (ih >= 0 && ih < hi && iw >= 0 && iw < wi) {
                        // batch_offset is already in bytes, and the rest is an element index
                        // scaled by e. With hi = 4, c_n = 8, cg = 4, column 1, row 2 and group 1
                        // the index is (4 + 2) * 8 + 4 = 52.
                        const uint8_t *src = input->data + batch_offset +
                                             ((static_cast<int64_t>(iw) * hi + ih) * c_n + group * cg) * e;
                        memcpy(dst, src, static_cast<size_t>(cg) * e);
                    } else {
                        // Padded taps are written out in full, so every row has the same length
                        // and the product needs no notion of padding.
                        write_zero_points(dst, cg, e, xz);
                    }
                    // Advances for copied and padded taps alike; the next tap's place depends on
                    // it.
                    dst += static_cast<size_t>(cg) * e;
                }
            }
        }
    }
    return ORU_SUCCESS;
}

// Convolution by way of im2col and a matrix product. col is scratch space shared by all groups and
// batches: each im2col call overwrites it, so the product for one group must be finished before
// the next group is laid out.
ORU_RESULT conv2d_with_im2col_default(const oru_tensor *input, oru_tensor *col, oru_tensor *output,
                                      const oru_tensor *kernel, const int16_t *neg_wgt_zero, const PoolingParam *conv)
{
    if (!has_data(input) || !has_data(col) || !has_data(output) || !has_data(kernel) || conv == nullptr ||
        conv->group < 1 || oru_op_tensor_ndim(col) < 2) {
        return ORU_FAIL;
    }
    const int32_t out_w = oru_op_tensor_dim_from_back(output, 1);
    const int32_t out_h = oru_op_tensor_dim_from_back(output, 2);
    gemm_info_t g;
    set_gemm_info_conv_im2col(&g, conv, col, kernel, out_h, false);
    g.C = output;
    // An input of rank 3 counts as one batch; n then stays 0 and the batch stride drops out of the
    // offsets.
    const int32_t batch = oru_op_tensor_ndim(input) > 3 ? oru_op_tensor_dim_from_back(input, 4) : 1;
    const int64_t x_batch = oru_op_tensor_stride_from_back(input, 4);
    const int64_t w_chan = oru_op_tensor_stride_from_back(kernel, 4);
    const int64_t y_batch = oru_op_tensor_stride_from_back(output, 4);
    const int64_t y_chan = oru_op_tensor_stride_from_back(output, 3);
    for (int32_t n = 0; n < batch; ++n) {
        for (int32_t gi = 0; gi < conv->group; ++gi) {
            if (im2col(input, col, out_w, out_h, conv, gi, n * x_batch) != ORU_SUCCESS) {
                return ORU_FAIL;
            }
            g.offset_b = static_cast<int64_t>(gi) * g.M * w_chan;
            // Groups are set apart by M channels within each position, and batches by the output's
            // batch stride.
            g.offset_c = static_cast<int64_t>(gi) * g.M * y_chan + n * y_batch;
            g.neg_wgt_zero = neg_wgt_zero != nullptr ? neg_wgt_zero + static_cast<int64_t>(gi) * g.M : nullptr;
            const ORU_RESULT r = do_gemm(&g);
            if (r != ORU_SUCCESS) {
                return r;
            }
        }
    }
    return ORU_SUCCESS;
}

// Lays out the windows of a single output column, starting at input column start_frame and
// treating the columns as a ring. Nothing is padded: each tap must fall on a real row, or the call
// fails. With output_h of zero or less there is nothing to do, which counts as success.
ORU_RESULT im2col_incremental(const oru_tensor *input, oru_tensor *col, const PoolingParam *conv,
                              int32_t start_frame, int32_t output_h, int32_t group)
{
    const uint32_t m = oru_op_tensor_ndim(input);
    if (m < 3 || m > 5) {
        return ORU_FAIL;
    }
    if (output_h <= 0) {
        return ORU_SUCCESS;
    }
    const int32_t c_n = oru_op_tensor_dim_from_back(input, 3), hi = oru_op_tensor_dim_from_back(input, 2);
    const int32_t wi = oru_op_tensor_dim_from_back(input, 1);
    const uint32_t e = oru_op_tensor_elem_bytes(input);
    const int32_t cg = conv->kernel[0];
    const int32_t kh_n = conv->kernel[1], kw_n = conv->kernel[2];
    // An input without columns would make the modulo below divide by zero.
    if (hi < kh_n || wi < 1) {
        return ORU_FAIL;
    }
    const int64_t tap = static_cast<int64_t>(cg) * e;
    const int64_t row_bytes = static_cast<int64_t>(col->offline_tensor->dims[0]) * oru_op_tensor_elem_bytes(col);
    for (int32_t i = 0; i < output_h; ++i) {
        const int32_t y = i * conv->stride[1];
        // Every tap's row must lie inside the input, dilation included.
        if (static_cast<int64_t>(y) + static_cast<int64_t>(kh_n - 1) * conv->dilation[1] >= hi) {
            // With hi = 5, three kernel rows and dilation 2, y = 0 reaches row 4 and passes, while
            // y = 1 reaches row 5 and fails. Rows laid out earlier stay in col, but the caller
            // stops before using them.
            return ORU_FAIL;
        }
        uint8_t *row = col->data + i * row_bytes;
        // With five input columns, start_frame 4 and dilation 1, three kernel columns read columns
        // 4, 0 and 1. start_frame must not be negative, because % would keep the sign and point
        // before the data.
        for (int32_t kw = 0; kw < kw_n; ++kw) {
            // The window wraps round the ring of input columns.
            const int64_t x = (static_cast<int64_t>(start_frame) + static_cast<int64_t>(kw) * conv->dilation[2]) % wi;
            for (int32_t kh = 0; kh < kh_n; ++kh) {
                const int64_t ih = y + static_cast<int64_t>(kh) * conv->dilation[1];
                const uint8_t *src = input->data + ((x * hi + ih) * c_n + static_cast<int64_t>(group) * cg) * e;
                // The place is computed from kw and kh and gives the same order inside a row as
                // im2col, so both forms work with the same kernel layout.
                memcpy(row + (static_cast<int64_t>(kw) * kh_n + kh) * tap, src, static_cast<size_t>(tap));
            }
        }
    }
    return ORU_SUCCESS;
}

// Computes one output column into update instead of the whole output: for each group,
// im2col_incremental lays out output_h windows from frame_base and do_gemm multiplies them by the
// group's kernels. As in the full form, col is reused by every group.
ORU_RESULT conv2d_with_im2col_incremental_default(const oru_op_layer *layer, const oru_tensor *input, oru_tensor *col,
                                                  oru_tensor *update, const oru_tensor *kernel,
                                                  const int16_t *neg_wgt_zero, const PoolingParam *conv,
                                                  int32_t output_h, int32_t output_w, int32_t frame_base)
{
    (void)layer;
    (void)output_w;
    if (!has_data(input) || !has_data(col) || !has_data(update) || !has_data(kernel) || conv == nullptr ||
        conv->group < 1 || oru_op_tensor_ndim(col) < 1) {
        return ORU_FAIL;
    }
    gemm_info_t g;
    // Passing true makes output_h the row count, so only col's first dimension is read, and a col
    // of rank 1 is enough.
    set_gemm_info_conv_im2col(&g, conv, col, kernel, output_h, true);
    g.C = update;
    const int64_t w_chan = oru_op_tensor_stride_from_back(kernel, 4);
    for (int32_t gi = 0; gi < conv->group; ++gi) {
        if (im2col_incremental(input, col, conv, frame_base, output_h, gi) != ORU_SUCCESS) {
            return ORU_FAIL;
        }
        g.offset_b = static_cast<int64_t>(gi) * g.M * w_chan;
        // A byte offset: the channels in update are adjacent 4-byte elements, in line with the
        // channel stride of 1 set for C.
        g.offset_c = static_cast<int64_t>(gi) * g.M * 4;
        g.neg_wgt_zero = neg_wgt_zero != nullptr ? neg_wgt_zero + static_cast<int64_t>(gi) * g.M : nullptr;
        const ORU_RESULT r = do_gemm(&g);
        if (r != ORU_SUCCESS) {
            return r;
        }
    }
    return ORU_SUCCESS;
}

// Copies one packed block of M * N elements into the output as block number last_frame. The data
// must already have the output's element type, since the element size is taken from the output and
// nothing is converted.
ORU_RESULT conv_im2col_update_output(int32_t M, int32_t N, int32_t last_frame, const void *data, oru_tensor *output)
{
    // Negative values are refused here because the casts below would turn them into huge unsigned
    // counts.
    if (!has_data(output) || data == nullptr || M < 0 || N < 0 || last_frame < 0) {
        return ORU_FAIL;
    }
    const uint64_t count = static_cast<uint64_t>(M) * static_cast<uint64_t>(N);
    const uint64_t first = count * static_cast<uint64_t>(last_frame);
    // Counted in elements: M = 16, N = 10 and last_frame = 2 start at 320 and need an output of at
    // least 480.
    if (first + count > oru_op_tensor_elements(output)) {
        return ORU_FAIL;
    }
    const uint32_t e = oru_op_tensor_elem_bytes(output);
    memcpy(output->data + first * e, data, count * e);
    return ORU_SUCCESS;
}
