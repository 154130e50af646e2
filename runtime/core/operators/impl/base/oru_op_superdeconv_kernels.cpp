// Kernels of the transposed convolution: the scatter form over the product
// front end, the gather form over index maps, and their corrections.
#include <cstring>

#include "oru_op_common.h"
#include "oru_op_superdeconv.h"
#include "q_basic_ops.h"
#include "q_vector_lib.h"

namespace {

// Clamps instead of wrapping, so a product formed in 64 bits keeps its sign when narrowed:
// 3000000000 becomes INT32_MAX, not a negative number.
int32_t sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Byte stride of dims[n - back], 0 where the tensor has fewer dims.
int64_t stride_from_back(const oru_tensor *t, uint32_t back)
{
    const uint32_t n = oru_op_tensor_ndim(t);
    // A missing dimension yields stride 0, so an offset built as index times stride drops that
    // axis instead of reading past the stride array.
    if (back > n || n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    uint32_t strides[ORU_TENSOR_MAX_DIMS] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t->offline_tensor, strides);
    // back counts from 1 for the last dimension: with four dims, back 1 reads strides[3] and back
    // 4 reads strides[0].
    return strides[n - back];
}

}  // namespace

// Adds a dense M by N block into out, where consecutive values sit step int32 elements apart. Row
// m, column n lands at out + (m * N + n) * step, so the rows must follow one another at that same
// spacing.
void update_output_s32(int32_t *out, const int32_t *update, int32_t M, int32_t N, int32_t step)
{
    const int64_t count = static_cast<int64_t>(M) * N;
    if (count <= 0) {
        return;
    }
    // The addition goes through uint32_t so that overflow wraps modulo 2^32; a signed overflow
    // would be undefined behaviour.
    for (int64_t t = 0; t < count; ++t) {
        int32_t *d = out + t * step;
        *d = static_cast<int32_t>(static_cast<uint32_t>(*d) + static_cast<uint32_t>(update[t]));
    }
}

// Subtracts zero times the sum of each weight row from the matching column of dst, for weights
// stored as interleaved row pairs. Each pair holds four bytes of one row, then four of the next,
// and so on. The dst strides count int32 elements, while src_stride_1 counts bytes per single row.
void sum_interleave_weight_s32_s8(int32_t *dst, const void *src, int32_t N, int32_t M, int32_t K,
                                  int32_t dst_stride_1, int32_t dst_stride_2, int32_t src_stride_1,
                                  int32_t src_stride_2, int32_t zero)
{
    (void)src_stride_2;
    const int8_t *base = static_cast<const int8_t *>(src);
    const int32_t blocks = K / 4;
    const int32_t rest = K % 4;
    // One weight row gives one sum, which applies equally to all N output rows. The unsigned
    // product and subtraction keep the arithmetic modulo 2^32.
    auto subtract_column = [&](int32_t col, int32_t sum) {
        const uint32_t correction = static_cast<uint32_t>(zero) * static_cast<uint32_t>(sum);
        for (int32_t i = 0; i < N; ++i) {
            int32_t *d = dst + static_cast<int64_t>(i) * dst_stride_1 + static_cast<int64_t>(col) * dst_stride_2;
            *d = static_cast<int32_t>(static_cast<uint32_t>(*d) - correction);
        }
    };
    int32_t row = 0;
    // A pair fills 2 * K bytes, so its start is row * src_stride_1 as long as that stride equals
    // K.
    for (; row + 1 < M; row += 2) {
        const int8_t *p = base + static_cast<int64_t>(row) * src_stride_1;
        int32_t s0 = 0;
        int32_t s1 = 0;
        for (int32_t b = 0; b < blocks; ++b, p += 8) {
            for (int32_t u = 0; u < 4; ++u) {
                s0 += p[u];
                s1 += p[4 + u];
            }
        }
        // The tail keeps the pairing but with the shorter group length. For K = 6, bytes 0-3 and
        // 8-9 belong to the first row, bytes 4-7 and 10-11 to the second.
        for (int32_t u = 0; u < rest; ++u) {
            s0 += p[u];
            s1 += p[rest + u];
        }
        subtract_column(row, s0);
        subtract_column(row + 1, s1);
    }
    // With an odd M the last row has no partner and is stored contiguously, so it is summed
    // straight through.
    if (row < M) {
        const int8_t *p = base + static_cast<int64_t>(row) * src_stride_1;
        int32_t s = 0;
        for (int32_t k = 0; k < K; ++k) {
            s += p[k];
        }
        subtract_column(row, s);
    }
}

// Applies the input zero point to a finished product. Expanding the sum of (a - zA) * (b - zB)
// gives -zA * sum(b) and +K * zA * zB; these two terms are added to C here, while the zB * sum(a)
// term is not computed here.
void sum_col_A_s32_s8(const gemm_info_t *g, const Gemm_Helpers *helpers)
{
    (void)helpers;
    const int32_t zA = g->A->offline_tensor->zero;
    const int32_t zB = g->B->offline_tensor->zero;
    int32_t *c = reinterpret_cast<int32_t *>(g->C->data + g->offset_c);
    const int8_t *b = reinterpret_cast<const int8_t *>(g->B->data + g->offset_b);
    // The flag selects how the weight bytes are walked; both branches subtract the same quantity,
    // zA times the row's weight sum, from each column.
    if ((g->B->offline_tensor->flags & ORU_TENSOR_FLAG_INTERLEAVED_WEIGHT) != 0) {
        sum_interleave_weight_s32_s8(c, b, g->N, g->M, g->K, g->c_stride_h, g->c_stride_w, g->b_stride_w,
                                     g->b_stride_h, zA);
    } else {
        for (int32_t j = 0; j < g->M; ++j) {
            const int8_t *row = b + static_cast<int64_t>(j) * g->b_stride_w;
            int32_t s = 0;
            for (int32_t k = 0; k < g->K; ++k) {
                s += row[k];
            }
            const uint32_t correction = static_cast<uint32_t>(zA) * static_cast<uint32_t>(s);
            for (int32_t i = 0; i < g->N; ++i) {
                int32_t *d = c + static_cast<int64_t>(i) * g->c_stride_h + static_cast<int64_t>(j) * g->c_stride_w;
                *d = static_cast<int32_t>(static_cast<uint32_t>(*d) - correction);
            }
        }
    }
    // With a single weight zero point the constant term is the same for every column: K = 4, zA =
    // 2, zB = 3 adds 24. The vector call covers M adjacent values, so this branch needs the
    // columns of C to be contiguous.
    if (zA != 0 && g->neg_wgt_zero == nullptr) {
        const int32_t term = sat32(static_cast<int64_t>(g->K) * zA * zB);
        for (int32_t i = 0; i < g->N; ++i) {
            q_vector_add_s32_scalar_s32_inplace_default(c + static_cast<int64_t>(i) * g->c_stride_h, term, g->M);
        }
    } else if (zA != 0) {
        // Per-channel zero points arrive already negated, so subtracting K * zA * neg_wgt_zero[j]
        // adds the positive cross term. With K = 4, zA = 2 and a stored -3, the term is -24 and
        // the output grows by 24.
        for (int32_t j = 0; j < g->M; ++j) {
            const int32_t term = sat32(static_cast<int64_t>(g->K) * zA * g->neg_wgt_zero[j]);
            for (int32_t i = 0; i < g->N; ++i) {
                int32_t *d = c + static_cast<int64_t>(i) * g->c_stride_h + static_cast<int64_t>(j) * g->c_stride_w;
                *d = q_s32_sub_s32_s32_sat_default(*d, term);
            }
        }
    }
}

// Scatter form: every input pixel is multiplied by every kernel tap, and each batch by cout
// product is added to the output position that tap reaches. update is scratch space for one
// product, while acc gathers the running total. A failed product returns its code at once, leaving
// acc partly accumulated.
ORU_RESULT convtranspose_gemm(const oru_tensor *input, const oru_tensor *weight, oru_tensor *update, oru_tensor *acc,
                              const int16_t *neg_wgt_zero, const PoolingParamConvT *param,
                              const ConvTranspose_Helpers *convtrans_helpers, const Gemm_Helpers *gemm_helpers)
{
    const int32_t cin = oru_op_tensor_dim_from_back(input, 3);
    const int32_t hi = oru_op_tensor_dim_from_back(input, 2);
    const int32_t wi = oru_op_tensor_dim_from_back(input, 1);
    const int32_t batch = oru_op_tensor_dim_from_back(input, 4);
    const int32_t kh_n = oru_op_tensor_dim_from_back(weight, 2);
    const int32_t kw_n = oru_op_tensor_dim_from_back(weight, 1);
    const int32_t cout = oru_op_tensor_dim_from_back(acc, 3);
    const int32_t ho = oru_op_tensor_dim_from_back(acc, 2);
    const int32_t wo = oru_op_tensor_dim_from_back(acc, 1);
    const int32_t in_es = static_cast<int32_t>(oru_op_tensor_elem_bytes(input));
    const int32_t w_es = static_cast<int32_t>(oru_op_tensor_elem_bytes(weight));

    // Value initialisation leaves offset_c at 0, so each product lands at the start of update,
    // where upd reads it.
    gemm_info_t g{};
    g.N = batch;
    g.K = cin;
    g.M = cout;
    g.A = const_cast<oru_tensor *>(input);
    g.B = const_cast<oru_tensor *>(weight);
    g.C = update;
    // A and B strides are in bytes, whereas the C strides are in int32 elements. Batches of one
    // pixel are expected cin elements apart, which makes the pixel's batch and channel values one
    // dense matrix.
    g.a_stride_w = in_es;
    g.a_stride_h = cin * in_es;
    g.b_stride_h = w_es;
    g.b_stride_w = cin * w_es;
    g.c_stride_h = cout;
    g.c_stride_w = 1;
    g.neg_wgt_zero = neg_wgt_zero;

    int32_t *acc_data = reinterpret_cast<int32_t *>(acc->data);
    // acc must be filled before the loops because they only add to it; the starting value is its
    // own zero point.
    q_vector_set_s32(acc_data, acc->offline_tensor->zero, oru_op_tensor_elements(acc));

    const int64_t in_h = stride_from_back(input, 2);
    const int64_t in_w = stride_from_back(input, 1);
    const int64_t w_h = stride_from_back(weight, 2);
    const int64_t w_w = stride_from_back(weight, 1);
    const int64_t acc_h = stride_from_back(acc, 2);
    const int64_t acc_w = stride_from_back(acc, 1);
    // The byte stride is divided by 4 because the update helper steps an int32 pointer.
    const int32_t channel_step = static_cast<int32_t>(stride_from_back(acc, 3) / 4);
    const bool input_zero = input->offline_tensor->zero != 0;
    const int32_t *upd = reinterpret_cast<const int32_t *>(update->data);

    for (int32_t i = 0; i < hi; ++i) {
        for (int32_t j = 0; j < wi; ++j) {
            g.offset_a = i * in_h + j * in_w;
            for (int32_t kh = 0; kh < kh_n; ++kh) {
                // Index 1 of the parameters is height and index 2 is width. With stride 2,
                // dilation 1 and start padding 1, input row 2 and tap 1 reach output row 4 + 1 - 1
                // = 4, while row 0 and tap 0 give -1 and are cropped.
                const int64_t oh = static_cast<int64_t>(i) * param->stride[1] +
                                   static_cast<int64_t>(kh) * param->dilation[1] - param->padding_start[1];
                if (oh < 0 || oh >= ho) {
                    continue;
                }
                for (int32_t kw = 0; kw < kw_n; ++kw) {
                    const int64_t ow = static_cast<int64_t>(j) * param->stride[2] +
                                       static_cast<int64_t>(kw) * param->dilation[2] - param->padding_start[2];
                    if (ow < 0 || ow >= wo) {
                        continue;
                    }
                    g.offset_b = kh * w_h + kw * w_w;
                    // Nothing here clears update between taps, so each product has to overwrite
                    // the previous one. The zero point correction must then run before the result
                    // is added to acc.
                    const ORU_RESULT r = do_gemm_with_helpers(&g, gemm_helpers);
                    if (r != ORU_SUCCESS) {
                        return r;
                    }
                    if (input_zero) {
                        convtrans_helpers->_sum_col_a_convt(&g, gemm_helpers);
                    }
                    int32_t *dst = reinterpret_cast<int32_t *>(reinterpret_cast<uint8_t *>(acc_data) + ow * acc_w +
                                                               oh * acc_h);
                    convtrans_helpers->_update_output(dst, upd, batch, cout, channel_step);
                }
            }
        }
    }
    return ORU_SUCCESS;
}

// Gather form: for each output value it visits all kernel taps and looks up the contributing input
// pixel through the index maps. Results are written in sequence with channels fastest, then
// height, then width, so acc must be dense in that order.
ORU_RESULT convtranspose_conv(const oru_tensor *input, const oru_tensor *weight, oru_tensor *acc,
                              const oru_tensor *weight_sum, const int16_t *neg_wgt_zero, const oru_tensor *map_w,
                              const oru_tensor *map_h, const PoolingParamConvT *param,
                              const ConvTranspose_Helpers *convtrans_helpers)
{
    const int32_t c = oru_op_tensor_dim_from_back(input, 3);
    const int32_t cout = oru_op_tensor_dim_from_back(acc, 3);
    const int32_t ho = oru_op_tensor_dim_from_back(acc, 2);
    const int32_t wo = oru_op_tensor_dim_from_back(acc, 1);
    const int32_t kh_n = param->kernel[1];
    const int32_t kw_n = param->kernel[2];
    const int32_t dil_h = param->dilation[1];
    const int32_t dil_w = param->dilation[2];
    const int32_t xz = input->offline_tensor->zero;
    // The row sum that a pixel with all c channels equal to the input zero point would give: c = 8
    // and xz = -3 make -24.
    const int32_t pad_sum = sat32(static_cast<int64_t>(c) * xz);

    const int64_t in_h = stride_from_back(input, 2);
    const int64_t in_w = stride_from_back(input, 1);
    const int64_t w_co = stride_from_back(weight, 4);
    const int64_t w_h = stride_from_back(weight, 2);
    const int64_t w_w = stride_from_back(weight, 1);
    const int64_t s_co = stride_from_back(weight_sum, 4);
    const int64_t s_h = stride_from_back(weight_sum, 2);
    const int64_t s_w = stride_from_back(weight_sum, 1);
    const int32_t *mw = reinterpret_cast<const int32_t *>(map_w->data);
    const int32_t *mh = reinterpret_cast<const int32_t *>(map_h->data);
    const uint8_t *wsum = weight_sum->data;
    const int32_t weight_zero = weight->offline_tensor->zero;
    int32_t *out = reinterpret_cast<int32_t *>(acc->data);

    for (int32_t ow = 0; ow < wo; ++ow) {
        for (int32_t oh = 0; oh < ho; ++oh) {
            for (int32_t co = 0; co < cout; ++co) {
                // The per-channel table holds negated zero points, so the sign is flipped back to
                // match the per-tensor value: a stored -3 gives 3.
                const int32_t wz = neg_wgt_zero != nullptr ? -static_cast<int32_t>(neg_wgt_zero[co]) : weight_zero;
                int64_t s = 0;
                int32_t r = 0;
                for (int32_t kw = 0; kw < kw_n; ++kw) {
                    // The maps are indexed by output position plus dilated tap, so each needs at
                    // least the output size plus (kernel - 1) * dilation entries.
                    const int32_t x = mw[ow + static_cast<int64_t>(kw) * dil_w];
                    for (int32_t kh = 0; kh < kh_n; ++kh) {
                        const int32_t y = mh[oh + static_cast<int64_t>(kh) * dil_h];
                        // A negative entry in either map means no input pixel feeds this tap. The
                        // tap then counts as a pixel filled with the input zero point: with c = 2,
                        // xz = 5, ws = 7 and wz = 1, s gains 35 and r gains 10, a net 25 = 5 * (7
                        // - 2 * 1).
                        if (x < 0 || y < 0) {
                            int32_t ws;
                            // memcpy reads the four bytes without requiring the computed byte
                            // offset to be aligned for int32_t.
                            memcpy(&ws, wsum + co * s_co + kh * s_h + kw * s_w, sizeof(ws));
                            s += static_cast<int64_t>(xz) * ws;
                            r = q_s32_add_s32_s32_sat_default(r, pad_sum);
                        } else {
                            const uint8_t *pixel = input->data + y * in_h + x * in_w;
                            const uint8_t *taps = weight->data + co * w_co + kh * w_h + kw * w_w;
                            s += convtrans_helpers->_dot(pixel, taps, c);
                            convtrans_helpers->_row_sum_inplace(&r, pixel, c);
                        }
                    }
                }
                // Weight zero point correction: r holds the input sum over all taps, so it is
                // multiplied by wz once per output value rather than inside the tap loops. Both
                // the product and the final difference are clamped to 32 bits.
                const int32_t zr = sat32(static_cast<int64_t>(wz) * r);
                *out++ = sat32(s - zr);
            }
        }
    }
    return ORU_SUCCESS;
}
