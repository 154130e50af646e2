// Convolution-family configurator: the working description of a layer, its
// checks, and the memory it needs (static memory, configurations, process
// scratch, coprocessor packets).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_conv_internal.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"
#include "kesu_hw_rows.h"

namespace hal_legacy {
namespace {

constexpr const char *kGetMem = "kesu_hal_conv_op_get_mem";

uint64_t ceil8(uint64_t bits) { return (bits + 7) / 8; }
bool mid_width(uint32_t b) { return b >= 9 && b <= 16; }

// Bytes of one channel-slice position at a width.
uint32_t slice_position_bytes(uint32_t bits) {
    const uint32_t bytes = (bits + 7) / 8;
    return mid_width(bits) ? 4 * bytes : bits > 4 ? 8 * bytes : 4;
}

uint8_t low_byte_or_one(int32_t v) { return (v & 0xFF) == 0 ? 1 : (uint8_t)(v & 0xFF); }

HAL_RESULT refuse(HAL_RESULT code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
HAL_RESULT refuse(HAL_RESULT code, const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    kesu_hal_err("%s", line);
    return code;
}

// The layer types whose output extent the record's window decides.
bool conv_checks_extent(uint32_t t) {
    return t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER || t == KESU_HAL_MAX_POOL_SUPER ||
           t == KESU_HAL_AVERAGE_POOL_SUPER;
}

// Dims a node field of 16 bits holds; a larger one would wrap.
HAL_RESULT check_dims_fit(unsigned layer, const char *what, const kesu_hal_tensor_t *t, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; i++)
        if (t->dims[i] > 0xFFFF)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "get_conv_dims_op(): layer %u %s dim %u of %u does not fit a node\n",
                          layer, what, i, t->dims[i]);
    return HAL_SUCCESS;
}

// Tensors of one [N, C, H, W] image whose extents a node's fields hold.
HAL_RESULT check_layer_tensors(const kesu_hal_base_layer_t &b, uint32_t t) {
    const kesu_hal_tensor_t *in = b.in_tensor, *out = b.out_tensor, *w = b.weight_tensor;
    const unsigned layer = b.layer_index;
    if (in->ndim != 4 || out->ndim != 4)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "get_conv_dims_op(): layer %u needs a 4-dim input and output, not %u and %u dims\n", layer,
                      (unsigned)in->ndim, (unsigned)out->ndim);
    // The nodes compute one image: the bytes of any further one would be
    // left unwritten.
    if (in->dims[0] != 1 || out->dims[0] != 1)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "get_conv_dims_op(): layer %u has a batch of %u input and %u output images; its nodes compute "
                      "one\n",
                      layer, in->dims[0], out->dims[0]);
    HAL_RESULT r = check_dims_fit(layer, "input", in, 1, 3);
    if (r == HAL_SUCCESS) r = check_dims_fit(layer, "output", out, 1, 3);
    if (r == HAL_SUCCESS && w != nullptr && (t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER))
        r = check_dims_fit(layer, "weight", w, 0, 3);
    return r;
}

// The nodes of every type of the family compute one image of [N, C, H, W]
// (DIRECTPP without a PP tensor comes as one plane of all values): the bytes
// of any further image would be left unwritten.
HAL_RESULT check_one_image(const kesu_hal_base_layer_t &b) {
    const kesu_hal_tensor_t *in = b.in_tensor, *out = b.out_tensor;
    const bool batched = (in->ndim >= 4 && in->dims[0] != 1) || (out->ndim >= 4 && out->dims[0] != 1);
    if (!batched) return HAL_SUCCESS;
    return refuse(HAL_UNSUPPORTED_PARAMETER,
                  "get_conv_dims_op(): layer %u has a batch of %u input and %u output images; its nodes compute one\n",
                  (unsigned)b.layer_index, in->ndim >= 4 ? in->dims[0] : 1u, out->ndim >= 4 ? out->dims[0] : 1u);
}

// The node's requantisation shift is a 5-bit field: the shift of the
// quantisation block, or of the linear segments when a linear activation
// requantises instead. The host shifts by the full value (a negative one to
// the left), so a shift the field cannot hold is refused, not wrapped.
HAL_RESULT check_quant_shift(const kesu_hal_super_op &so) {
    const uint32_t act = so.act.activation_type;
    int32_t shift = 0;
    const char *what = nullptr;
    if (act == HAL_ACT_MIN_MAX || act == HAL_ACT_RELU || act == HAL_ACT_PRELU) {
        shift = (int8_t)so.act.linear_act.scale_shift;
        what = "linear activation shift";
    } else if (so.pp_flags.quantize_on) {
        shift = so.quantize.shift;
        what = "quantisation shift";
    }
    if (what == nullptr || (shift >= 0 && shift <= 31)) return HAL_SUCCESS;
    return refuse(HAL_UNSUPPORTED_PARAMETER, "ERR layer %u: %s %d outside 0..31\n", (unsigned)so.layer.layer_index,
                  what, (int)shift);
}

// The output tensor holds exactly what the record makes over the input:
// the planned channels, rows (X) and columns (Y). A larger tensor would keep
// bytes no node writes, a smaller one would be written past, and the host,
// which takes its extents from the tensors, would compute something else.
HAL_RESULT check_output_extent(const kesu_hal_base_layer_t &b, const ConvCfgType *c) {
    const kesu_hal_tensor_t *out = b.out_tensor;
    if (out->dims[1] == c->outputDim[0] && out->dims[2] == c->outputDim[1] && out->dims[3] == c->outputDim[2])
        return HAL_SUCCESS;
    return refuse(HAL_UNSUPPORTED_PARAMETER,
                  "get_conv_dims_op(): layer %u output of %u x %u x %u (C x H x W) is not the %u x %u x %u that its "
                  "window, stride, dilation and padding make over its %u x %u input\n",
                  (unsigned)b.layer_index, out->dims[1], out->dims[2], out->dims[3], (unsigned)c->outputDim[0],
                  (unsigned)c->outputDim[1], (unsigned)c->outputDim[2], (unsigned)c->inputDim[1],
                  (unsigned)c->inputDim[2]);
}

// Bytes of a client buffer from the address the HAL is given: the front skip
// and the dense bytes of the tensor's dims (what the caller's buffer holds).
uint32_t client_bytes(const kesu_hal_tensor_t *t, uint8_t front_skip) {
    uint64_t n = 1;
    for (uint32_t i = 0; i < t->ndim && i < 5; i++) n = std::min<uint64_t>(n * t->dims[i], 1ull << 40);
    const uint64_t bytes = (n * get_hal_data_type_bit_width(t->data_type) + 7) / 8 + front_skip;
    return (uint32_t)std::min<uint64_t>(bytes, UINT32_MAX);
}

// The rows copied through the process scratch stay inside the client's
// buffers: the input rows read before a run, the output rows written after
// it (an incremental layer's at every place of its ring).
HAL_RESULT check_row_copies(const ConvCfgType *c, unsigned layer) {
    const Conv_row_align_info_legacy &a = c->align_info;
    if (c->in_buf_need_align && !c->is_incremental) {
        const uint64_t need = (uint64_t)a.in_row_size * c->inputDim[2];
        if (need > a.in_client_bytes)
            return refuse(HAL_MEMORY_BOUND_ERROR,
                          "layer %u: its %u input rows of %u bytes take %llu bytes, its input holds %u\n", layer,
                          (unsigned)c->inputDim[2], (unsigned)a.in_row_size, (unsigned long long)need,
                          (unsigned)a.in_client_bytes);
    }
    if (c->out_buf_need_align) {
        const uint64_t rows = c->is_incremental ? (uint64_t)c->incr_info.full_out_w + c->outputDim[2] - 1
                                                : (uint64_t)c->outputDim[2];
        const uint64_t need = (uint64_t)a.out_row_size * rows;
        if (need > a.out_client_bytes)
            return refuse(HAL_MEMORY_BOUND_ERROR,
                          "layer %u: its %llu output rows of %u bytes take %llu bytes, its output holds %u\n", layer,
                          (unsigned long long)rows, (unsigned)a.out_row_size, (unsigned long long)need,
                          (unsigned)a.out_client_bytes);
    }
    return HAL_SUCCESS;
}

// The bytes from a tensor's start that its rows reach in the caller's
// buffer: the front skip, then `rows` rows `stride` apart, the last one
// `last` bytes long.
uint64_t rows_reach(uint64_t front, uint64_t rows, uint64_t stride, uint64_t last) {
    return rows == 0 ? front : front + (rows - 1) * stride + last;
}

// Every row the op reads from its input and writes to its output lies
// inside the bytes the tensor holds (kesu_hal_tensor_bytes: its data_size,
// or its dims' bytes). The rows lie at the stride the nodes then use: a
// stride the caller gave, or back to back (a computed stride's rows are
// realigned through the process scratch, whose copies read and write them
// packed); an incremental layer's at the whole tensor's rows. A row in
// channel-slice form ends with its last slice when the slices lie further
// apart than packed.
//
// An input read compressed as one stream per row (or per channel slice of a
// row) is fetched a whole row stride a row, the last row's included, where
// the last streams may lie; packed rows are one stream for the whole
// tensor, within its bound.
HAL_RESULT check_tensor_reach(const kesu_hal_base_layer_t &b, const ConvCfgType *c,
                              const kesu_hal_conv_pool_param &prm, uint8_t ib, uint8_t ob) {
    const Conv_row_align_info_legacy &a = c->align_info;
    for (const bool output : {false, true}) {
        const kesu_hal_tensor_t *t = output ? b.out_tensor : b.in_tensor;
        const uint32_t bits = output ? ob : ib, chans = output ? c->outputDim[0] : c->inputDim[0];
        const uint32_t x = output ? c->outputDim[1] : c->inputDim[1];
        const uint64_t rows = output ? (c->is_incremental ? c->incr_info.full_out_w : c->outputDim[2])
                                     : (c->is_incremental ? c->incr_info.full_in_w : c->inputDim[2]);
        const uint64_t front = output ? prm.front_skip_bytes_out : prm.front_skip_bytes_in;
        const uint64_t row = ceil8((uint64_t)x * chans * bits);
        const bool given = (output ? prm.row_stride_out : prm.row_stride_in) != 0;
        const uint64_t stride = given ? 8ull * (output ? a.out_row_stride : a.in_row_stride) : row;
        const uint32_t per_slice = conv_chan_slice(bits);
        const bool sliced = (output ? c->out_channel_slice_on : c->in_channel_slice_on) && chans >= per_slice;
        const uint64_t slices = sliced ? (chans + per_slice - 1) / per_slice : 1;
        const uint64_t slice_row = sliced ? ceil8((uint64_t)x * per_slice * bits) : row;
        const uint64_t given_slice = output ? c->slice_stride_out : c->slice_stride_in;
        const uint64_t slice_stride = sliced && given_slice != 0 ? given_slice : slice_row;
        // The last slice's place in a row, and where the row's bytes end.
        const uint64_t last_slice = (slices - 1) * slice_stride;
        uint64_t reach = rows_reach(front, rows, stride, std::max(row, last_slice + slice_row));
        // An input of channels narrower than a byte slice is read a whole
        // row stride a row, the last row's included.
        if (!output && c->sub_slice_mode) reach = std::max(reach, front + rows * stride);
        const bool streams = !output && t->flags.compression_en && rows != 0;
        if (streams && c->packed_rd) {
            reach = std::max(reach, front + kesu_hw_bfmc_bound(rows * row));
        } else if (streams) {
            // Each row's streams are fetched a whole row stride a row (and
            // the front skip when a row's stream may reach past its stride).
            const uint64_t bound = kesu_hw_bfmc_bound_unrounded(row);
            reach = std::max(reach, rows * stride + (front + bound >= stride ? front : 0));
        }
        const uint64_t bytes = kesu_hal_tensor_bytes(t);
        if (reach > bytes)
            return refuse(HAL_MEMORY_BOUND_ERROR,
                          "layer %u: its %s of %llu bytes, which its rows reach to byte %llu (%llu rows %llu "
                          "bytes apart)\n",
                          (unsigned)b.layer_index, output ? "output" : "input", (unsigned long long)bytes,
                          (unsigned long long)reach, (unsigned long long)rows, (unsigned long long)stride);
        // A plain input the nodes read from the caller's buffer is fetched
        // by the rule the cores size it with: the fetch stays inside the
        // tensor's bytes, and the rows the node reads inside the fetch. (The
        // stride is the node's: the caller's, or rows back to back; a single
        // row's computed stride only rounds it up inside its 8-byte unit.)
        if (output || t->flags.compression_en || c->is_incremental || c->in_buf_need_align || rows == 0) continue;
        const uint64_t fetch = kesu_hw_conv_in_fetch(rows, stride, last_slice + slice_row, front,
                                                     c->sub_slice_mode != 0,
                                                     c->in_channel_slice_on ? (chans / per_slice) * slice_stride : 0);
        if (fetch > bytes)
            return refuse(HAL_MEMORY_BOUND_ERROR,
                          "layer %u: its input of %llu bytes, which a node fetches to byte %llu (%llu rows %llu "
                          "bytes apart, slices %llu apart)\n",
                          (unsigned)b.layer_index, (unsigned long long)bytes, (unsigned long long)fetch,
                          (unsigned long long)rows, (unsigned long long)stride, (unsigned long long)slice_stride);
        if (reach > fetch)
            return refuse(HAL_UNSUPPORTED_PARAMETER,
                          "layer %u: its input rows reach to byte %llu, past the %llu bytes a node fetches (%llu "
                          "rows %llu bytes apart, slices %llu apart)\n",
                          (unsigned)b.layer_index, (unsigned long long)reach, (unsigned long long)fetch,
                          (unsigned long long)rows, (unsigned long long)stride, (unsigned long long)slice_stride);
    }
    return HAL_SUCCESS;
}

// A front skip moves a tensor's first row that many bytes past its address.
// The nodes skip 0 or 8 bytes in front of a tensor and take the rest from
// the address as it stands, so a skip of any other count would read and
// write the samples elsewhere. A skip of 8 is carried by the nodes where
// they fetch the rows themselves: not on rows copied through the process
// scratch (the copies and the nodes would place the first row apart), nor
// on an input of channels narrower than a byte slice (read a whole row
// stride a row from the address, the skip not counted). Any other skip is
// refused, naming the layer, the tensor and the skip.
HAL_RESULT check_front_skips(const ConvCfgType *c, const kesu_hal_conv_pool_param &prm, unsigned layer) {
    for (const bool output : {false, true}) {
        const unsigned front = output ? prm.front_skip_bytes_out : prm.front_skip_bytes_in;
        if (front == 0) continue;
        const bool via_scratch = output ? c->out_buf_need_align != 0 : c->in_buf_need_align && !c->is_incremental;
        const char *why = front != 8                      ? "the nodes skip 0 or 8 bytes in front of a tensor"
                          : via_scratch                   ? "its rows are copied through the process scratch"
                          : !output && c->sub_slice_mode ? "its channels are read a whole row stride a row"
                                                          : nullptr;
        if (why != nullptr)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "layer %u: its %s's front skip of %u bytes is not carried out: %s\n",
                          layer, output ? "output" : "input", front, why);
    }
    return HAL_SUCCESS;
}

// Inline pooling: types 1 to 6 name a window of 2 x 1, 1 x 2 or 2 x 2
// outputs (average or max), which the plan divides the output extent by and
// the node writer codes into the node. Type 7 names no window: the plan would
// keep the whole extent while the node writer codes a 2 x 2 window, so the
// nodes would write a quarter of what is planned. Direct post-processing and
// image scaling plan the output at the input's (or the scaler's) extent,
// unpooled, whatever the type holds. Either is refused, naming the layer.
// (Flips and rotations skip post-processing and are refused with it.)
HAL_RESULT check_inline_pooling(const kesu_hal_base_layer_t &b, uint32_t t, uint32_t type) {
    const bool keeps_extent = t == KESU_HAL_PER_CHAN_POST_PROC_SUPER || t == KESU_HAL_CV_SCALING;
    if (type <= 6 && (type == 0 || !keeps_extent)) return HAL_SUCCESS;
    return refuse(HAL_UNSUPPORTED_PARAMETER,
                  type > 6 ? "get_conv_dims_op(): layer %u: inline pooling type %u names no pooling window\n"
                           : "get_conv_dims_op(): layer %u: inline pooling type %u on a layer whose nodes keep "
                             "the output unpooled\n",
                  (unsigned)b.layer_index, (unsigned)type);
}

// The planned nodes write every output position: along the split axis the
// nodes' extents add up to the layer's, and across it each node spans the
// layer's whole extent (the output channels of channel splits are counted as
// the chain is written). A transposed convolution, whose splits overlap by
// design, and the two-stage global average pool are left to the reach check.
HAL_RESULT check_plan_covers_output(const conv_layer_plan_t *lp, uint32_t t, unsigned layer) {
    const ConvCfgType &c = lp->cfg;
    const Conv_split_local_info &p = lp->plan;
    if (!conv_checks_extent(t) || t == KESU_HAL_CONVTRANSPOSE_SUPER || p.conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL)
        return HAL_SUCCESS;
    const uint16_t execs = (uint16_t)(p.num_actv_splits + 1);
    const uint32_t b = p.conv_split_type == ACTV_SPLIT_ON_X_Y ? std::max<uint32_t>(p.x_split.num_splits, 1) : 1;
    const bool along_y = p.conv_split_type == ACTV_SPLIT_ON_W_Y;
    uint64_t sum_x = 0, sum_y = 0;
    bool across = true;
    for (uint16_t e = 0; e < execs; e++) {
        ConvCfgType job = c;
        uint8_t rpt = 0;
        if (p.conv_split_type != ACTV_NO_SPLIT) {
            const HAL_RESULT r = update_conv_cfg_for_split_job(execs, e, &c, &p, &job, &rpt, &lp->bw);
            if (r != HAL_SUCCESS) return r;
        }
        const uint32_t xo = job.outputDim[1], yo = job.outputDim[2];
        if (p.conv_split_type == ACTV_SPLIT_ON_X_Y) {
            if (e / b == 0) sum_x += xo;
            if (e % b == 0) sum_y += yo;
        } else if (along_y) {
            sum_y += yo;
            across = across && xo == c.outputDim[1];
        } else {
            sum_x += xo;
            across = across && yo == c.outputDim[2];
        }
    }
    if (p.conv_split_type != ACTV_SPLIT_ON_X_Y) (along_y ? sum_x : sum_y) = along_y ? c.outputDim[1] : c.outputDim[2];
    if (across && sum_x == c.outputDim[1] && sum_y == c.outputDim[2]) return HAL_SUCCESS;
    return refuse(HAL_UNSUPPORTED_PARAMETER,
                  "layer %u: its %u planned nodes (split type %u) write %llu x %llu of its %u x %u output positions\n",
                  layer, (unsigned)execs, (unsigned)p.conv_split_type, (unsigned long long)sum_x,
                  (unsigned long long)sum_y, (unsigned)c.outputDim[1], (unsigned)c.outputDim[2]);
}

}  // namespace

// ---- Shared helpers of the family -----------------------------------------------------------

bool conv_is_pool(uint32_t t) {
    return kesu_hal_layer_is_pool(t);
}
bool conv_is_cv(uint32_t t) { return kesu_hal_layer_is_vision(t); }

uint32_t conv_kernel_chans(const ConvCfgType *c, bool transposed, uint8_t in_bits) {
    if (transposed && c->sub_slice_mode && !c->is_depthwise) return conv_chan_slice(in_bits);
    return (c->is_depthwise || c->num_groups >= 2) ? c->wgtDim[1] : c->inputDim[0];
}

void conv_kernel_elems(const ConvCfgType *c, bool transposed, uint8_t in_bits, uint8_t wgt_bits, uint32_t *elems,
                       uint32_t *pad_bytes) {
    *elems = (uint32_t)c->wgtDim[2] * c->wgtDim[3] * conv_kernel_chans(c, transposed, in_bits);
    const uint64_t bytes = ceil8((uint64_t)wgt_bits * *elems);
    *pad_bytes = (uint32_t)((16 - bytes % 16) % 16);
}

HAL_RESULT conv_layer_bits(const kesu_hal_super_op_conv *conv, Data_BitWidth_Type *bw, uint8_t *ib, uint8_t *wb,
                           uint8_t *ob) {
    const kesu_hal_base_layer_t &b = conv->super_op.layer;
    const uint8_t wtype = b.weight_tensor ? b.weight_tensor->data_type : (uint8_t)NPU_HAL_DATATYPE_INT8;
    const HAL_RESULT r = kesu_hal_set_data_bw_type(b.in_tensor->data_type, wtype, b.out_tensor->data_type, bw);
    if (r != HAL_SUCCESS) return r;
    *ib = get_hal_data_type_bit_width(b.in_tensor->data_type);
    *wb = get_hal_data_type_bit_width(wtype);
    *ob = get_hal_data_type_bit_width(b.out_tensor->data_type);
    return HAL_SUCCESS;
}

uint32_t conv_cfg_flag_word(const ConvCfgType *c) {
    uint32_t w = 0;
    auto put = [&w](uint32_t v, uint32_t shift, uint32_t width) { w |= (v & ((1u << width) - 1u)) << shift; };
    put(c->wgt_reuse, 0, 1);
    put(c->input_streaming_on, 1, 1);
    put(c->is_depthwise, 2, 1);
    put(c->is_incremental, 3, 1);
    put(c->offload_out_bitw_limit, 4, 4);
    put(c->bias_on, 8, 1);
    put(c->BN_on, 9, 1);
    put(c->prelu_on, 10, 1);
    put(c->in_line_pool_type, 11, 3);
    put(c->preserve_out, 14, 1);
    put(c->in_buf_need_align, 15, 1);
    put(c->out_buf_need_align, 16, 1);
    put(c->split_info_present, 17, 1);
    put(c->align_info_present, 18, 1);
    put(c->no_output_loopback, 19, 1);
    put(c->dual_core_split_on, 20, 1);
    put(c->in_channel_slice_on, 21, 1);
    put(c->wgt_compression_on, 22, 1);
    put(c->reuse_wgts_to_next_node, 23, 1);
    put(c->global_pool_on, 24, 1);
    put(c->sub_slice_mode, 25, 1);
    put(c->Co_padding_on, 26, 1);
    put(c->rpt_wgt_reuse, 27, 1);
    put(c->cu_shift, 28, 4);
    return w;
}

uint32_t compute_hal_conv_info_size(const ConvCfgType *c, const Conv_split_local_info *p, uint16_t num_nodes) {
    uint32_t size = sizeof(Conv_info_t);
    if (num_nodes > 1 || c->split_info_present) {
        size += sizeof(Conv_split_info_legacy);
        if (p != nullptr && p->conv_split_type == ACTV_SPLIT_ON_X_Y) size += sizeof(Conv_XY_split_Xsplit_info_legacy);
    }
    if (c->is_incremental || c->in_buf_need_align || c->out_buf_need_align) size += sizeof(Conv_row_align_info_legacy);
    if (c->is_incremental) size += sizeof(Conv_incremental_info_legacy);
    // Rounded to 8 so that the records carved after it stay aligned.
    return (size + 7u) / 8u * 8u;
}

conv_wgt_tile_t conv_wgt_tile(const kesu_hal_conv_wgt_metadata *meta, uint32_t idx) {
    conv_wgt_tile_t t{};
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(meta + 1) + (size_t)idx * KESU_HAL_CONV_TILE_RECORD_SIZE;
    uint32_t bits = 0;
    std::memcpy(&t.compressed_size, rec + 4, 4);
    std::memcpy(&bits, rec + 8, 4);
    t.wgt_intrlv_mode = (uint8_t)((bits >> 9) & 3u);
    t.wgt_compression_type = (uint8_t)((bits >> 11) & 7u);
    t.bfmc_transpose_en = (uint8_t)((bits >> 14) & 1u);
    t.bfmc_sparsity_value = (uint8_t)((bits >> 15) & 0xFFu);
    return t;
}

uint16_t get_num_job_sets(const Conv_split_local_info *p, uint16_t num_nodes) {
    if (num_nodes <= 1) return 1;
    const uint32_t c = p->num_out_chan_splits, mode = p->X_Y_split_rpt_node_mode;
    const uint32_t tail = (mode == 3 || mode == 4) ? 1 : 0;
    switch (p->conv_split_type) {
    case ACTV_SPLIT_ON_C_O:
        if (c == 0) return 1;
        return (uint16_t)(1 + ((p->Co_split_repeat_count != 0 && p->Co_split_repeat_count < c) ? 1 : 0));
    case ACTV_SPLIT_ON_X_C_O: return (uint16_t)(mode == 0 ? 1 : c + 1 + tail);
    default: return (uint16_t)(1 + tail);
    }
}

// ---- Working description ---------------------------------------------------------------------

HAL_RESULT get_conv_dims_op(const kesu_hal_super_op_conv *conv, uint32_t t, ConvCfgType *c, Data_BitWidth_Type *bw) {
    std::memset(c, 0, sizeof(*c));
    const kesu_hal_super_op &so = conv->super_op;
    const kesu_hal_base_layer_t &b = so.layer;
    const kesu_hal_conv_pool_param &prm = conv->param;
    const kesu_hal_tensor_t *in = b.in_tensor, *w = b.weight_tensor, *out = b.out_tensor;
    uint8_t ib = 0, wb = 0, ob = 0;
    HAL_RESULT r = conv_layer_bits(conv, bw, &ib, &wb, &ob);
    if (r != HAL_SUCCESS) return r;
    const bool trans = t == KESU_HAL_CONVTRANSPOSE_SUPER;
    const bool pool = conv_is_pool(t);

    if (conv_checks_extent(t) && (r = check_layer_tensors(b, t)) != HAL_SUCCESS) return r;
    if ((r = check_one_image(b)) != HAL_SUCCESS) return r;
    if ((r = check_quant_shift(so)) != HAL_SUCCESS) return r;

    // Dimensions.
    c->inputDim[0] = (uint16_t)in->dims[1];
    c->inputDim[1] = (uint16_t)in->dims[2];
    c->inputDim[2] = (uint16_t)in->dims[3];
    const uint16_t Ci = c->inputDim[0];
    if (pool) {
        c->wgtDim[0] = 1;
        c->wgtDim[1] = (uint16_t)prm.kernel[0];
        c->wgtDim[2] = (uint16_t)prm.kernel[1];
        c->wgtDim[3] = (uint16_t)prm.kernel[2];
        c->outputDim[0] = Ci;
    } else if (t == KESU_HAL_CONVOLUTION_SUPER || trans) {
        if (w == nullptr) return refuse(HAL_FAIL, "Weight tensor is NULL for conv op.");
        for (int i = 0; i < 4; i++) c->wgtDim[i] = (uint16_t)w->dims[i];
        c->outputDim[0] = c->wgtDim[0];
    } else if (t == KESU_HAL_PER_CHAN_POST_PROC_SUPER) {
        c->wgtDim[0] = Ci;
        c->wgtDim[1] = Ci;
        c->wgtDim[2] = c->wgtDim[3] = 1;
        c->outputDim[0] = Ci;
    } else {
        if (w == nullptr) return refuse(HAL_FAIL, "Weight tensor is NULL for conv op.");
        c->wgtDim[0] = t == KESU_HAL_CV_SCALING ? 16 : (uint16_t)w->dims[0];
        c->wgtDim[1] = (uint16_t)prm.kernel[0];
        c->wgtDim[2] = (uint16_t)prm.kernel[1];
        c->wgtDim[3] = (uint16_t)prm.kernel[2];
        c->outputDim[0] = Ci;
    }

    // Stride and dilation.
    if (t == KESU_HAL_PER_CHAN_POST_PROC_SUPER) {
        c->stride[0] = c->stride[1] = c->dilation[0] = c->dilation[1] = 1;
    } else {
        // A node holds each stride and dilation in one byte (0 taken as 1).
        // A record value the byte cannot hold would run as its low byte while
        // the host steps by the whole value: such a layer is refused.
        const struct {
            const char *name;
            int32_t value;
        } fields[] = {{"stride X", prm.stride[1]},
                      {"stride Y", prm.stride[2]},
                      {"dilation X", prm.dilation[1]},
                      {"dilation Y", prm.dilation[2]}};
        for (const auto &f : fields)
            if (f.value < 0 || f.value > 0xFF)
                return refuse(HAL_UNSUPPORTED_PARAMETER,
                              "get_conv_dims_op(): layer %u %s %d does not fit the node's 8-bit field (0 to 255)\n",
                              (unsigned)b.layer_index, f.name, (int)f.value);
        c->stride[0] = low_byte_or_one(prm.stride[1]);
        c->stride[1] = low_byte_or_one(prm.stride[2]);
        c->dilation[0] = low_byte_or_one(prm.dilation[1]);
        c->dilation[1] = low_byte_or_one(prm.dilation[2]);
    }

    // Padding, X then Y.
    for (int axis = 0; axis < 2; axis++) {
        // The record's paddings are any int32; the transposed form (k - 1) * d - p
        // is worked in 64 bits so that no record value can overflow before the
        // range check.
        int64_t s = prm.padding_start[axis + 1], e = prm.padding_end[axis + 1];
        if (s != 0 || e != 0 || trans) {
            if (trans) {
                const int64_t k = c->wgtDim[2 + axis], d = c->dilation[axis];
                s = (k - 1) * d - s;
                e = (k - 1) * d - e;
            }
            if (s < 0 || s > 31 || e < 0 || e > 31)
                return refuse(HAL_UNSUPPORTED_PARAMETER,
                              "Padding value in %s %lld and %lld not supported for conv/deconv op\n",
                              axis == 0 ? "x" : "y", (long long)s, (long long)e);
        }
        int8_t *pads = axis == 0 ? c->pad_x : c->pad_y;
        pads[0] = (int8_t)s;
        pads[1] = (int8_t)e;
    }
    c->pad_value = (t == KESU_HAL_GLOBAL_AVERAGE_POOL || t == KESU_HAL_MAX_POOL_SUPER || t == KESU_HAL_AVERAGE_POOL_SUPER)
                       ? prm.pool_pad_value
                       : in->zero;

    // Output channels: a multiple of 8 (16 for 3- and 4-bit outputs); 1 to 4 are padded.
    const uint32_t unit = ob <= 4 ? 16 : 8;
    const uint32_t Co = c->outputDim[0];
    if (Co % unit != 0) {
        if (Co >= 1 && Co <= 4) {
            c->Co_padding_on = 1;
            c->Co_padding = (uint8_t)(unit - Co);
        } else {
            return refuse(HAL_UNSUPPORTED_PARAMETER, "get_conv_dims_op(): Co %u, not supported\n", Co);
        }
    }

    // Post-processing.
    if (so.act.activation_type == HAL_ACT_PRELU) c->prelu_on = 1;
    else if (so.pp_flags.bn_mode == 1 || so.pp_flags.bn_mode == 3) c->BN_on = 1;
    c->bias_on = so.offset_vector != nullptr;
    c->in_line_pool_type = so.pp_flags.pool_type;
    if ((r = check_inline_pooling(b, t, c->in_line_pool_type)) != HAL_SUCCESS) return r;
    c->padding_mode = prm.padding_type;

    // Channel-slice forms.
    const uint32_t chan_bytes = (uint32_t)ceil8((uint64_t)ib * Ci);
    c->in_channel_slice_on = in->flags.format == 1 || chan_bytes == slice_position_bytes(ib);
    c->out_channel_slice_on = out->flags.format != 0;

    // Client strides.
    c->slice_stride_in = prm.slice_stride_in;
    c->slice_stride_out = prm.slice_stride_out;
    if (prm.row_stride_in % 8 != 0 || prm.row_stride_out % 8 != 0)
        return refuse(HAL_UNSUPPORTED_PARAMETER, "get_conv_dims_op(): Client ROI strides not aligned to 8 bytes");
    c->align_info.in_row_stride = prm.row_stride_in > 0x1FFFF ? 0x3FFF : prm.row_stride_in / 8;
    c->align_info.out_row_stride = prm.row_stride_out > 0x1FFFF ? 0x3FFF : prm.row_stride_out / 8;

    // Groups.
    if (prm.group > 1) {
        if (Ci == prm.group && c->wgtDim[0] == prm.group && c->wgtDim[1] == 1) c->is_depthwise = 1;
        else c->num_groups = (uint16_t)prm.group;
    }

    // Global pooling: the window is the whole input and larger than the node's kernel fields.
    if (pool && c->wgtDim[3] == c->inputDim[2] && c->wgtDim[2] == c->inputDim[1] &&
        (conv_window(c->wgtDim[2], c->dilation[0]) > 64 || conv_window(c->wgtDim[3], c->dilation[1]) > 64)) {
        c->global_pool_on = 1;
        c->stride[0] = c->stride[1] = 1;
        if (c->pad_x[0] > 0 || c->pad_x[1] > 0 || c->pad_y[0] > 0 || c->pad_y[1] > 0)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "Padding not supported for global pooling");
    }

    if (chan_bytes < ib) {
        c->sub_slice_mode = 1;
        c->in_channel_slice_on = 0;
    }

    // Output size.
    const uint8_t xs = (c->in_line_pool_type == 1 || c->in_line_pool_type == 2 || c->in_line_pool_type == 5 ||
                        c->in_line_pool_type == 6) ? 1 : 0;
    const uint8_t ys = (c->in_line_pool_type >= 3 && c->in_line_pool_type <= 6) ? 1 : 0;
    const uint32_t Xi = c->inputDim[1], Yi = c->inputDim[2];
    if (t == KESU_HAL_CV_SCALING) {
        const auto *cv = reinterpret_cast<const kesu_hal_super_op_cv *>(conv);
        const auto &sp = cv->cv_param.scaling_param;
        c->outputDim[1] = (uint16_t)Xi;
        c->outputDim[2] = (uint16_t)Yi;
        uint32_t want = 0;
        if (sp.scaling_mode <= 1) {
            const uint32_t extent = sp.scaling_mode == 0 ? Xi : Yi;
            if (sp.scale_out_size < 2)
                return refuse(HAL_FAIL, "get_conv_dims_op(): wrong CV scale_ratio %u\n", sp.scale_ratio);
            want = (uint32_t)(((uint64_t)(extent - 1) * 65536u) / (uint32_t)(sp.scale_out_size - 1));
            c->outputDim[sp.scaling_mode == 0 ? 1 : 2] = sp.scale_out_size;
        }
        if (want != sp.scale_ratio) return refuse(HAL_FAIL, "get_conv_dims_op(): wrong CV scale_ratio %u\n", sp.scale_ratio);
        // The node's 16.16 ratio field has 18 bits: less than 4.0.
        if (sp.scale_ratio >= (1u << 18))
            return refuse(HAL_UNSUPPORTED_PARAMETER,
                          "get_conv_dims_op(): layer %u CV scale_ratio 0x%x (16.16) is 4.0 or more and does not fit "
                          "the node's 18-bit field\n",
                          (unsigned)b.layer_index, sp.scale_ratio);
    } else if (t == KESU_HAL_CV_ROTATE &&
               reinterpret_cast<const kesu_hal_super_op_cv *>(conv)->cv_param.rotate_param.rotate_mode != 2) {
        c->outputDim[1] = (uint16_t)Yi;
        c->outputDim[2] = (uint16_t)Xi;
    } else if (t == KESU_HAL_CV_ROTATE || t == KESU_HAL_CV_FLIP || t == KESU_HAL_PER_CHAN_POST_PROC_SUPER) {
        c->outputDim[1] = (uint16_t)Xi;
        c->outputDim[2] = (uint16_t)Yi;
    } else {
        const uint32_t Xo = c->global_pool_on ? 1u
                                              : conv_out_dim((int32_t)Xi, c->wgtDim[2], c->stride[0], c->pad_x[0] + c->pad_x[1],
                                                             c->dilation[0], xs, trans);
        const uint32_t Yo = c->global_pool_on ? 1u
                                              : conv_out_dim((int32_t)Yi, c->wgtDim[3], c->stride[1], c->pad_y[0] + c->pad_y[1],
                                                             c->dilation[1], ys, trans);
        if (Xo == 0 || Yo == 0 || Xo > 0xFFFF || Yo > 0xFFFF)
            return refuse(HAL_UNSUPPORTED_PARAMETER,
                          "get_conv_dims_op(): no output for input %u x %u and window %u x %u\n", Xi, Yi,
                          (unsigned)c->wgtDim[2], (unsigned)c->wgtDim[3]);
        c->outputDim[1] = (uint16_t)Xo;
        c->outputDim[2] = (uint16_t)Yo;
        // A single output column (row) does not depend on the stride, so a
        // stride above what a node holds is taken as 16. The node computes
        // its output extent from that stride again: when the input is long
        // enough for a second window at stride 16 it would write more columns
        // than planned, so such a layer is refused.
        if (Xo == 1 && c->stride[0] > 16) {
            c->stride[0] = 16;
            const uint32_t node_xo = conv_out_dim((int32_t)Xi, c->wgtDim[2], c->stride[0], c->pad_x[0] + c->pad_x[1],
                                                  c->dilation[0], xs, trans);
            if (node_xo != 1)
                return refuse(HAL_UNSUPPORTED_PARAMETER,
                              "get_conv_dims_op(): stride X %u over %u input columns cannot be held by a node "
                              "(at stride 16 it gives %u output columns, not 1)\n",
                              (unsigned)low_byte_or_one(prm.stride[1]), Xi, node_xo);
        }
        if (Yo == 1 && c->stride[1] > 16) {
            c->stride[1] = 16;
            const uint32_t node_yo = conv_out_dim((int32_t)Yi, c->wgtDim[3], c->stride[1], c->pad_y[0] + c->pad_y[1],
                                                  c->dilation[1], ys, trans);
            if (node_yo != 1)
                return refuse(HAL_UNSUPPORTED_PARAMETER,
                              "get_conv_dims_op(): stride Y %u over %u input rows cannot be held by a node "
                              "(at stride 16 it gives %u output rows, not 1)\n",
                              (unsigned)low_byte_or_one(prm.stride[2]), Yi, node_yo);
        }
    }

    if ((r = conv_error_checks(conv, t, c, ib, ob, wb)) != HAL_SUCCESS) return r;
    if (conv_checks_extent(t) && (r = check_output_extent(b, c)) != HAL_SUCCESS) return r;

    // Incremental (frame-streaming) layers run one output row window per call.
    if (b.flags.is_incremental) {
        if (trans || t == KESU_HAL_PER_CHAN_POST_PROC_SUPER || conv_is_cv(t))
            return refuse(HAL_FAIL, "get_conv_dims_op(): incremental mode not supported for layer %u\n", t);
        c->is_incremental = 1;
        c->incr_info.full_in_w = (uint16_t)in->dims[3];
        c->incr_info.full_out_w = c->outputDim[2];
        const uint32_t win = conv_window(c->wgtDim[3], c->dilation[1]);
        c->inputDim[2] = (uint16_t)win;
        c->outputDim[2] = (uint16_t)conv_out_dim((int32_t)win, c->wgtDim[3], c->stride[1], c->pad_y[0] + c->pad_y[1],
                                                 c->dilation[1], 0, 0);
        if (c->incr_info.full_in_w < c->inputDim[2] || c->incr_info.full_out_w < c->outputDim[2] ||
            c->incr_info.full_in_w - c->inputDim[2] > 511 || c->incr_info.full_out_w - c->outputDim[2] > 511)
            return refuse(HAL_FAIL, "get_conv_dims_op(): incremental rows out of range in %u/%u out %u/%u\n",
                          (unsigned)c->inputDim[2], (unsigned)c->incr_info.full_in_w, (unsigned)c->outputDim[2],
                          (unsigned)c->incr_info.full_out_w);
        reset_incremental_conv_state_legacy(&c->incr_info, c->inputDim[2]);
    }

    // A client stride that does not fit 17 bits cannot be stored: refused
    // instead of clamped, when the extent has more than one row.
    if ((prm.row_stride_in > 0x1FFFF && c->inputDim[2] > 1) || (prm.row_stride_out > 0x1FFFF && c->outputDim[2] > 1))
        return refuse(HAL_HW_SPEC_VIOLATION,
                      "update_conv_row_size(): Conv row strides out of range (17-bits) in_row_stride %u, "
                      "out_row_stride %u\n",
                      prm.row_stride_in / 8, prm.row_stride_out / 8);
    if ((r = update_conv_row_size(c, ib, ob, c->sub_slice_mode)) != HAL_SUCCESS) return r;

    const auto *meta = w ? static_cast<const kesu_hal_conv_wgt_metadata *>(w->meta_info) : nullptr;
    if (meta != nullptr) {
        bool on = meta->wgt_compression_type != 0;
        for (uint32_t i = 0; i < meta->num_wgt_tiles && !on; i++) on = conv_wgt_tile(meta, i).wgt_compression_type != 0;
        c->wgt_compression_on = on;
    }
    c->cu_shift = b.cu_shift & 15u;
    c->packed_rd = in->flags.packed_row_mode == 1;
    c->packed_wr = out->flags.packed_row_mode == 1;
    c->align_info.Yi = c->inputDim[2];
    c->align_info.Xi = c->inputDim[1];
    c->align_info.Yo = c->outputDim[2];
    c->align_info.stride_x = c->stride[0];
    c->align_info.stride_y = c->stride[1];
    c->align_info.in_client_bytes = client_bytes(in, prm.front_skip_bytes_in);
    c->align_info.out_client_bytes = client_bytes(out, prm.front_skip_bytes_out);
    return HAL_SUCCESS;
}

// ---- Checks -------------------------------------------------------------------------------------

namespace {

// What the core refuses of a flip or rotation node: input channels other
// than 1, 2, 3, 4 or 8, samples wider than 8 bits, a rotation (a half turn
// is written as a flip) of more than 384 columns.
HAL_RESULT check_flip_rotate_limits(const kesu_hal_super_op_conv *conv, uint32_t t, const ConvCfgType *c, uint8_t ib) {
    const unsigned layer = conv->super_op.layer.layer_index;
    const uint32_t Ci = c->inputDim[0], Xi = c->inputDim[1];
    if (Ci != 1 && Ci != 2 && Ci != 3 && Ci != 4 && Ci != 8)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "conv_error_checks(): layer %u has %u input channels; flips and rotations take 1, 2, 3, 4 or 8\n",
                      layer, Ci);
    if (ib > 8)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "conv_error_checks(): layer %u has %u-bit samples; flips and rotations take 8 bits or fewer\n",
                      layer, (unsigned)ib);
    const bool half_turn =
        reinterpret_cast<const kesu_hal_super_op_cv *>(conv)->cv_param.rotate_param.rotate_mode == 2;
    if (t == KESU_HAL_CV_ROTATE && !half_turn && Xi > 384)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "conv_error_checks(): layer %u rotates %u columns; a rotation takes at most 384\n", layer, Xi);
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT conv_error_checks(const kesu_hal_super_op_conv *conv, uint32_t t, const ConvCfgType *c, uint8_t ib,
                             uint8_t ob, uint8_t wb) {
    const kesu_hal_super_op &so = conv->super_op;
    const kesu_hal_base_layer_t &b = so.layer;
    const uint32_t Ci = c->inputDim[0], Xi = c->inputDim[1], Yi = c->inputDim[2], K = c->wgtDim[0];
    const uint32_t chan_bytes = (uint32_t)ceil8((uint64_t)ib * Ci);
    const bool wide = Ci > 8;
    const char *size_msg = "conv_error_checks(): ERROR: channels size %d not supported \n\n";
    if (conv_is_pool(t) && wide) {
        if (!c->in_channel_slice_on)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): ERROR: Pooling inputs must be in channel slice first form");
        if (Ci % 8 != 0) return refuse(HAL_UNSUPPORTED_PARAMETER, size_msg, (int)chan_bytes);
    }
    if (t == KESU_HAL_CV_FLIP || t == KESU_HAL_CV_ROTATE || t == KESU_HAL_CV_SCALING) {
        if (Ci == 0 || (Ci >= 5 && Ci <= 7))
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): ERROR: channels %d not supported for CV Op\n", (int)Ci);
        // Flips and rotations skip post-processing, inline pooling included.
        if (t != KESU_HAL_CV_SCALING &&
            (c->bias_on || c->BN_on || c->prelu_on || ib != ob || c->in_line_pool_type != 0))
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): PP not supported for CV layer %d\n", (int)t);
        if (wide && Ci % 8 != 0) return refuse(HAL_UNSUPPORTED_PARAMETER, size_msg, (int)chan_bytes);
        if (t != KESU_HAL_CV_SCALING) {
            const HAL_RESULT r = check_flip_rotate_limits(conv, t, c, ib);
            if (r != HAL_SUCCESS) return r;
        }
    } else {
        const uint32_t unit = wb <= 4 ? 16 : 8;
        if (t != KESU_HAL_PER_CHAN_POST_PROC_SUPER && !conv_is_pool(t) && K % unit != 0 && !c->Co_padding_on)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Invalid num_kernels %u\n", K);
        if (wide && Ci % 8 != 0) return refuse(HAL_UNSUPPORTED_PARAMETER, size_msg, (int)chan_bytes);
        if (Ci >= 5 && Ci <= 7)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): ERROR: In channels %d not supported \n\n", (int)Ci);
    }
    if (t == KESU_HAL_CONVTRANSPOSE_SUPER) {
        if (c->stride[0] > 8 || c->stride[1] > 8)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Convolution Transpose cannot support stride more than 7.");
        if (Xi + (c->stride[0] - 1u) * (Xi - 1u) > 4096 || Yi + (c->stride[1] - 1u) * (Yi - 1u) > 2048)
            return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Convolution Transpose Xi/Yi exceed max limit.");
    }
    if (conv->param.group > 1) {
        if (c->is_depthwise) {
            if (Ci < 8)
                return refuse(HAL_UNSUPPORTED_PARAMETER,
                              "conv_error_checks(): depthwise convolution of %u channels, fewer than 8\n", Ci);
        } else {
            const uint32_t g = (uint32_t)conv->param.group;
            if ((Ci / g) % 8 != 0)
                return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Invalid num_in_chans_grp %u\n", Ci / g);
            if ((K / g) % (wb <= 4 ? 16 : 8) != 0)
                return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Invalid num_kernels_grp %u\n", K / g);
        }
    }
    const bool ungrouped_trans = t == KESU_HAL_CONVTRANSPOSE_SUPER && conv->param.group <= 1;
    const uint32_t wx = conv_window(c->wgtDim[2], c->dilation[0]), wy = conv_window(c->wgtDim[3], c->dilation[1]);
    // One line names the limit that failed after the stride and dilation.
    char why[96] = "";
    if ((c->stride[0] > 16 && !ungrouped_trans) || c->stride[1] > 16 || c->dilation[0] > 16 || c->dilation[1] > 16)
        std::snprintf(why, sizeof(why), "above 16");
    else if (!c->global_pool_on && (wx > 64 || wy > 64))
        std::snprintf(why, sizeof(why), "window %u x %u above 64", wx, wy);
    else if (Ci > 2048)
        std::snprintf(why, sizeof(why), "input channels %u above 2048", Ci);
    else if (Xi > 4096 || Yi > 2048)
        std::snprintf(why, sizeof(why), "input %u x %u above 4096 x 2048", Xi, Yi);
    else if (K > 2048)
        std::snprintf(why, sizeof(why), "kernels %u above 2048", K);
    if (why[0] != '\0')
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "conv_error_checks(): Unsupported Conv params stride [%d, %d], dilation [%d, %d]: %s\n",
                      (int)c->stride[0], (int)c->stride[1], (int)c->dilation[0], (int)c->dilation[1], why);
    if (t == KESU_HAL_AVERAGE_POOL_SUPER && !c->global_pool_on && (uint32_t)c->wgtDim[2] * c->wgtDim[3] > 256)
        return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks(): Avg pool kernel window size %d above limit\n",
                      (int)((uint32_t)c->wgtDim[2] * c->wgtDim[3]));
    if ((t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER) && c->outputDim[0] % 8 != 0 &&
        !c->Co_padding_on)
        return refuse(HAL_UNSUPPORTED_PARAMETER, "conv_error_checks() ERROR: Out channels %d is not even/exceeded limit\n",
                      (int)c->outputDim[0]);
    const char *stride_msg = "conv_error_checks(): ERROR: Client needs to pass down row stride/slice stride when compression is on";
    const kesu_hal_conv_pool_param &prm = conv->param;
    if (b.in_tensor->flags.compression_en) {
        if (chan_bytes < ib && !c->in_channel_slice_on && prm.front_skip_bytes_in)
            return refuse(HAL_UNSUPPORTED_PARAMETER,
                          "conv_error_checks(): ERROR: BFMC activation decompression + sub-slice input + ROI scenario is not supported");
        const bool missing = !c->packed_rd ? ((c->in_channel_slice_on && prm.slice_stride_in == 0) ||
                                              (prm.row_stride_in == 0 && Ci < ib))
                                           : (c->in_channel_slice_on && prm.row_stride_in == 0);
        if (missing) return refuse(HAL_UNSUPPORTED_PARAMETER, "%s", stride_msg);
    }
    if (b.out_tensor->flags.compression_en) {
        const uint32_t Co = c->outputDim[0];
        const bool ok = c->packed_wr ? (prm.row_stride_out != 0 || Co <= ib)
                                     : ((prm.slice_stride_out != 0 || Co <= ib) && (prm.row_stride_out != 0 || Co >= ib));
        if (!ok) return refuse(HAL_UNSUPPORTED_PARAMETER, "%s", stride_msg);
    }
    return HAL_SUCCESS;
}

// ---- Requirements ---------------------------------------------------------------------------------

HAL_RESULT conv_prepare_layer(kesu_hal_super_op_conv *conv, uint32_t t, conv_layer_plan_t *lp, const char *who,
                              bool at_init) {
    std::memset(lp, 0, sizeof(*lp));
    if (conv == nullptr) return refuse(HAL_FAIL, "conv_super_op not set");
    lp->layer = conv;
    const kesu_hal_base_layer_t &b = conv->super_op.layer;
    HAL_RESULT r = kesu_hal_get_core_type(b.flags.core_affinity_type, b.flags.core_selection, &lp->core);
    if (r != HAL_SUCCESS) return r;
    if (b.in_tensor == nullptr || b.out_tensor == nullptr) return refuse(HAL_FAIL, "In/Out tensors not set");
    if (conv_layer_bits(conv, &lp->bw, &lp->ib, &lp->wb, &lp->ob) != HAL_SUCCESS)
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      at_init ? "kesu_hal_conv_op_init: bad input data type, p_in->data_type %d p_weight->data_type %d "
                                "out->data_type %d\n"
                              : "ERROR: bad input data type, p_in->data_type %d p_weight->data_type %d out->data_type %d\n",
                      (int)b.in_tensor->data_type, b.weight_tensor ? (int)b.weight_tensor->data_type : 3,
                      (int)b.out_tensor->data_type);
    if (conv_is_pool(t) && lp->ib > 16)
        return refuse(HAL_UNSUPPORTED_PARAMETER, "ERROR: Bitwidth %d not allowed for pooling\n", (int)lp->ib);
    if ((r = get_conv_dims_op(conv, t, &lp->cfg, &lp->bw)) != HAL_SUCCESS) {
        if (at_init) kesu_hal_err("Invalid conv params");
        return r;
    }
    ConvCfgType &c = lp->cfg;
    if (t == KESU_HAL_PER_CHAN_POST_PROC_SUPER &&
        ((c.inputDim[0] == 4 && (lp->ib == 4 || lp->ob == 4)) || lp->bw.inputType == 0))
        return refuse(HAL_UNSUPPORTED_PARAMETER,
                      "kesu_hal_conv_op_get_mem(): Bitwidth %d & channels %d or unsigned data not allowed for DPP\n",
                      (int)lp->ib, (int)c.inputDim[0]);
    uint32_t pad = 0;
    conv_kernel_elems(&c, t == KESU_HAL_CONVTRANSPOSE_SUPER, lp->ib, lp->wb, &lp->kernel_elems, &pad);
    lp->kernel_elems += pad * 8u / lp->wb;
    lp->kernel_bytes = (uint32_t)ceil8((uint64_t)lp->kernel_elems * lp->wb);
    lp->kernel_pad = pad;
    lp->num_nodes = (uint16_t)conv_plan_layer(&c, lp->ib, lp->ob, lp->wb, lp->kernel_bytes, &lp->plan, t,
                                             b.weight_tensor, lp->core, &lp->total, &r, who);
    if (lp->num_nodes == 0) return r;
    if ((r = check_row_copies(&c, b.layer_index)) != HAL_SUCCESS) return r;
    if ((r = check_front_skips(&c, conv->param, b.layer_index)) != HAL_SUCCESS) return r;
    if ((r = check_tensor_reach(b, &c, conv->param, lp->ib, lp->ob)) != HAL_SUCCESS) return r;
    if ((r = check_plan_covers_output(lp, t, b.layer_index)) != HAL_SUCCESS) return r;
    if (lp->plan.conv_split_type != ACTV_NO_SPLIT) c.split_info_present = 1;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_conv_op_get_mem(kesu_hal_super_op_conv *conv, uint32_t t, kesu_hal_op_req *req) {
    if (req == nullptr) return HAL_FAIL;
    conv_layer_plan_t lp;
    HAL_RESULT r = conv_prepare_layer(conv, t, &lp, kGetMem, false);
    if (r != HAL_SUCCESS) return r;
    ConvCfgType &c = lp.cfg;
    const kesu_hal_base_layer_t &b = conv->super_op.layer;
    const kesu_hal_tensor_t *w = b.weight_tensor;

    // Weights of the convolutions.
    if (t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER) {
        if (w == nullptr) return refuse(HAL_FAIL, "Weight tensor is NULL for conv op.");
        const auto *meta = static_cast<const kesu_hal_conv_wgt_metadata *>(w->meta_info);
        if (t == KESU_HAL_CONVTRANSPOSE_SUPER && meta == nullptr)
            return refuse(HAL_FAIL, "Convolution Transpose layer needs weight reformatting");
        if (meta != nullptr) {
            if (!c.is_depthwise && !c.sub_slice_mode && !meta->chan_slice_format)
                return refuse(HAL_FAIL, "ERROR: weights are not in channel slice format");
            if (meta->row_pad_bytes != lp.kernel_pad)
                return refuse(HAL_FAIL, "ERROR: weights rows are not padded kernal_pad %d, wgt_meta->row_pad_bytes %d\n",
                              (int)lp.kernel_pad, (int)meta->row_pad_bytes);
            if (c.wgt_compression_on && meta->num_wgt_tiles != 0 &&
                meta->num_wgt_tiles != (uint32_t)lp.plan.num_out_chan_splits + 1)
                return refuse(HAL_FAIL, "kesu_hal_conv_op_get_mem(): wgt_meta->num_wgt_tiles %d & num_Co_splits %d are not same\n",
                              (int)meta->num_wgt_tiles, (int)lp.plan.num_out_chan_splits + 1);
        } else if (w->flags.hw_reformat != 2 && !(c.sub_slice_mode && lp.kernel_pad == 0)) {
            return refuse(HAL_FAIL, "Conv weights need reformatting; kernal_pad %d\n", (int)lp.kernel_pad);
        }
        if (c.sub_slice_mode && c.dilation[0] > 1) return refuse(HAL_FAIL, "ERROR: conv need dilation in channel slice mode");
    }
    if (b.out_tensor->flags.compression_en && c.packed_wr && !c.input_streaming_on) {
        const uint64_t whole = ((uint64_t)c.outputDim[1] * c.outputDim[0] * lp.ob / 8 + 15) / 16 * 16 * c.outputDim[2];
        if (whole > get_tcm_output_size(lp.core))
            return refuse(HAL_UNSUPPORTED_PARAMETER, "ERROR: For BFMC output packed compression, output size should fit TCM size");
    }
    uint8_t extn = 0;
    if ((r = compute_chan_slice_strides(&c, lp.ib, lp.ob, &extn)) != HAL_SUCCESS) return r;
    conv_add_layer_mem(&lp, req);
    return HAL_SUCCESS;
}

void conv_add_layer_mem(const conv_layer_plan_t *lp, kesu_hal_op_req *req) {
    const ConvCfgType &c = lp->cfg;
    const uint16_t n = lp->num_nodes;
    req->init_scratch_mem_size = 0;
    // The carve rounds the incremental input buffer up to its alignment and
    // may meet a gap of up to that alignment before it (the records start
    // behind the configurations and the coprocessor packets).
    if (conv_needs_circ_buf(&c)) {
        const uint32_t align = KESU_HAL_CONV_CIRC_BUF_ALIGN;
        req->static_mem_size += kesu_hal_smm_malloc_algn_size_legacy(conv_circ_buf_size(&c), align) + align;
    }
    const uint16_t sets = get_num_job_sets(&lp->plan, n);
    update_layer_static_mem(n, sets, req, 1, 0);
    req->static_mem_size += req->cfg_mem_size;
    req->static_mem_size += compute_hal_conv_info_size(&c, &lp->plan, n);
    uint32_t in_part = 0, out_part = 0;
    conv_scratch_parts(&c, &in_part, &out_part);
    req->process_scratch_size += in_part + out_part;
    if (req->alloc_coproc_mem) {
        const uint32_t packets = kesu_hal_coproc_get_mem(lp->total);
        req->coproc_mem_size += packets;
        req->static_mem_size += packets;
    }
    kesu_hal_ubuf_sb_get_mem(&lp->layer->super_op.layer, req, lp->total > n ? 1 : 0);
}

bool conv_needs_circ_buf(const ConvCfgType *c) {
    return c->is_incremental && (c->inputDim[2] > 1 || c->align_info.in_row_size % 16 != 0);
}
uint32_t conv_circ_buf_size(const ConvCfgType *c) { return 8u * c->align_info.in_row_stride * c->inputDim[2]; }

// The output part follows the input part in the process scratch. Rows there
// are whole 8-byte units, but a node's buffer address must be a multiple of
// 16 bytes: each part is rounded up to 16 so that the output part starts on
// such an address (an input of an odd number of 8-byte rows would otherwise
// put it 8 bytes off, which the driver refuses when the jobs are set).
void conv_scratch_parts(const ConvCfgType *c, uint32_t *in_part, uint32_t *out_part) {
    conv_scratch_parts_of(c->in_buf_need_align, c->out_buf_need_align, c->is_incremental, &c->align_info,
                          c->inputDim[2], c->outputDim[2], in_part, out_part);
}

void conv_scratch_parts_of(bool in_align, bool out_align, bool incremental, const Conv_row_align_info_legacy *a,
                           uint32_t Yi, uint32_t Yo, uint32_t *in_part, uint32_t *out_part) {
    auto up16 = [](uint64_t v) { return (uint32_t)((v + 15) / 16 * 16); };
    *in_part = (in_align && !incremental) ? up16(8ull * a->in_row_stride * Yi) : 0;
    *out_part = (out_align && (incremental || Yo > 1)) ? up16(8ull * a->out_row_stride * Yo) : 0;
}

}  // namespace hal_legacy
