// Legacy layer translation: the table from runtime layer type to HAL layer
// type, the block that holds the HAL record and its tensors, and the
// translation pieces every type shares (tensors, common layer fields, fused
// post-processing, convolution parameters).
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesu_hw_cfg_rules.h"
#include "brell_ctx.h"
#include "oru_adaptor_tensor_streams.h"
#include "oru_adaptor_translate_internal.h"
#include "oru_log.h"
#include "oru_records_slots.h"

namespace adaptor_tr {

namespace {

using namespace hal_legacy;

// One row of the translation table.
struct translate_row {
    uint32_t oru_type;
    KESU_HAL_LAYER_TYPE hal_type;
    uint32_t record_size;
    uint32_t slots;
    translate_fn fn;
    const char *alloc_fail;
};

const char kAllocFail[] = "Failed to allocate memory for local buffer";

constexpr translate_row kRows[] = {
    {ORU_LAYER_TYPE_LSTM, KESU_HAL_LSTM, sizeof(kesu_hal_lstm), 14, translate_lstm,
     "Failed to allocate memory for local lstm buffer"},
    {ORU_LAYER_TYPE_GRU, KESU_HAL_GRU, sizeof(kesu_hal_gru), 10, translate_gru,
     "Failed to allocate memory for local gru buffer"},
    {ORU_LAYER_TYPE_SOFTMAX, KESU_HAL_SOFTMAX, sizeof(kesu_hal_softmax), 2, translate_softmax, kAllocFail},
    {ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL, KESU_HAL_GLOBAL_AVERAGE_POOL, sizeof(kesu_hal_super_op_conv), 2,
     translate_global_avgpool, kAllocFail},
    {ORU_LAYER_TYPE_SUPERCONV_v5, KESU_HAL_CONVOLUTION_SUPER, sizeof(kesu_hal_super_op_conv), 10,
     translate_superconv, kAllocFail},
    {ORU_LAYER_TYPE_SUPERGEMM_v5, KESU_HAL_GEMM_SUPER, sizeof(kesu_hal_super_op), 8, translate_supergemm,
     kAllocFail},
    {ORU_LAYER_TYPE_MATMUL, KESU_HAL_GEMM_SUPER, sizeof(kesu_hal_super_op), 4, translate_matmul,
     "Failed to allocate memory for matmul local buffer"},
    {ORU_LAYER_TYPE_SUPERADD_v5, KESU_HAL_ADD_SUPER, sizeof(kesu_hal_super_op), 8, translate_elementwise,
     kAllocFail},
    {ORU_LAYER_TYPE_SUPERSUB_v5, KESU_HAL_SUB_SUPER, sizeof(kesu_hal_super_op), 8, translate_elementwise,
     kAllocFail},
    {ORU_LAYER_TYPE_SUPERMUL_v5, KESU_HAL_MUL_SUPER, sizeof(kesu_hal_super_op), 8, translate_elementwise,
     kAllocFail},
    {ORU_LAYER_TYPE_SUPERMIN, KESU_HAL_MIN_SUPER, sizeof(kesu_hal_super_op), 8, translate_elementwise, kAllocFail},
    {ORU_LAYER_TYPE_SUPERMAX, KESU_HAL_MAX_SUPER, sizeof(kesu_hal_super_op), 8, translate_elementwise, kAllocFail},
    {ORU_LAYER_TYPE_SUPERDECONV_v5, KESU_HAL_CONVTRANSPOSE_SUPER, sizeof(kesu_hal_super_op_conv), 12,
     translate_superdeconv, kAllocFail},
    {ORU_LAYER_TYPE_SUPERMAXPOOL_v5, KESU_HAL_MAX_POOL_SUPER, sizeof(kesu_hal_super_op_conv), 7,
     translate_superpool, kAllocFail},
    {ORU_LAYER_TYPE_SUPERAVGPOOL_v5, KESU_HAL_AVERAGE_POOL_SUPER, sizeof(kesu_hal_super_op_conv), 7,
     translate_superpool, kAllocFail},
    {ORU_LAYER_TYPE_DIRECTPP, KESU_HAL_PER_CHAN_POST_PROC_SUPER, sizeof(kesu_hal_super_op_conv), 7,
     translate_directpp, kAllocFail},
    {ORU_LAYER_TYPE_LAYERNORM_v5, KESU_HAL_LAYERNORM, sizeof(kesu_hal_layernorm), 2, translate_layernorm,
     kAllocFail},
    {ORU_LAYER_TYPE_SUPERSCALE, KESU_HAL_CV_SCALING, sizeof(kesu_hal_super_op_cv), 8, translate_superscale,
     kAllocFail},
};

// Runtime element type to HAL element type; 0xFF where the HAL has none.
uint8_t hal_datatype(uint32_t oru_type)
{
    switch (oru_type) {
    case ORU_DATA_TYPE_U8: return NPU_HAL_DATATYPE_UINT8;
    case ORU_DATA_TYPE_S8: return NPU_HAL_DATATYPE_INT8;
    case ORU_DATA_TYPE_U16: return NPU_HAL_DATATYPE_UINT16;
    case ORU_DATA_TYPE_S16: return NPU_HAL_DATATYPE_INT16;
    case ORU_DATA_TYPE_S32: return NPU_HAL_DATATYPE_INT32;
    case ORU_DATA_TYPE_U32: return NPU_HAL_DATATYPE_UINT32;
    case ORU_DATA_TYPE_S4: return NPU_HAL_DATATYPE_INT4;
    case ORU_DATA_TYPE_U4: return NPU_HAL_DATATYPE_UINT4;
    default: return 0xFF;
    }
}

// Fused activation codes to the HAL's; -1 for codes the accelerator lacks.
int32_t hal_activation(uint32_t fused)
{
    switch (fused) {
    case ORU_FUSED_ACTIVATION_LIN_PROG: return HAL_ACT_MIN_MAX;
    case ORU_FUSED_ACTIVATION_TANH: return HAL_ACT_TANH;
    case ORU_FUSED_ACTIVATION_SIGMOID: return HAL_ACT_SIGMOID;
    case ORU_FUSED_ACTIVATION_SWISH: return HAL_ACT_SWISH;
    case ORU_FUSED_ACTIVATION_EXP: return HAL_ACT_EXP;
    case ORU_FUSED_ACTIVATION_RELU: return HAL_ACT_RELU;
    case ORU_FUSED_ACTIVATION_GELU: return HAL_ACT_GELU;
    case ORU_FUSED_ACTIVATION_HARDSWISH: return HAL_ACT_HARDSWISH;
    case ORU_FUSED_ACTIVATION_PRELU_PROG: return HAL_ACT_PRELU;
    case ORU_FUSED_ACTIVATION_DISABLED: return HAL_NO_ACTIVATION;
    default: return -1;
    }
}

// Weight-metadata formats carried in the tensor flags.
constexpr uint32_t kTensorFlagFormat1 = 0x1000000u;
constexpr uint32_t kTensorFlagGemmMeta = 0x8000000u;
constexpr uint32_t kTensorFlagConvMeta = 0x10000000u;
constexpr uint32_t kTensorFlagCacheFlush = 0x40000u;
constexpr uint32_t kTensorFlagCacheInvalidate = 0x80000u;

// Size of the GEMM and convolution weight-metadata headers and of one tile record.
constexpr uint64_t kGemmMetaHead = 4;
constexpr uint64_t kConvMetaHead = 12;
constexpr uint64_t kTileRecord = 12;

// The fused types' bias and scale positions hold what the host chain reads
// there: the translation hands the cores only some of them (the bias, and the
// PP tensor that carries the cores' scales), so a tensor of another type in
// one of these positions (a bias moved to a scale's place) would be dropped
// here while the host refuses the layer.
ORU_RESULT check_chain_tensors(const oru_op_layer *layer)
{
    const oru_layer_slots *slots = oru_layer_slots_of(layer->type);
    if (slots == nullptr || slots->bias < 0) return ORU_SUCCESS;
    auto at = [layer](int8_t i) { return i < 0 ? nullptr : oru_op_layer_get_input(layer, i); };
    const ORU_RESULT r = check_superlayer_tensor_types(at(slots->bias), at(slots->scale_0), at(slots->scale_1));
    ORU_ENSURE(r == ORU_SUCCESS, r,
               "Layer %u (type %u): its bias or scale tensors are not of the post-processing's types\n",
               static_cast<unsigned>(layer->layer_index), static_cast<unsigned>(layer->type));
    return ORU_SUCCESS;
}

}  // namespace

uint32_t tensor_home_is_tcm(const oru_tensor_offline *t, const adaptor_buffer_mem_types_t *types)
{
    ORU_MEM_TYPE home = types->scratch_mem_type;
    if ((t->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
        home = types->model_mem_type;
    } else if ((t->flags & ORU_TENSOR_FLAG_PERSISTENT) != 0) {
        home = types->persistent_mem_type;
    }
    return home == ORU_MEM_TYPE_TCM ? 1u : 0u;
}

ORU_RESULT init_hal_core_tensor(hal_tensor *hal, const oru_tensor *t, const adaptor_translate *tr)
{
    const adaptor_buffer_mem_types_t *types = &tr->oru_buffer_mem_types;
    const oru_tensor_offline *d = t->offline_tensor;
    const uint32_t oru_type = oru_tensor_offline_get_data_type(d);
    const uint8_t type = hal_datatype(oru_type);
    ORU_ENSURE(type != 0xFF, ORU_INVALID_PARAMETER, "Invalid oru tensor datatype for translation to hal: %u\n", oru_type);
    const uint32_t ndim = oru_tensor_offline_get_ndim(d);
    // The HAL tensor holds five dims; a descriptor claiming more is corrupt.
    ORU_ENSURE(ndim <= ORU_TENSOR_MAX_DIMS, ORU_INVALID_PARAMETER, "Invalid oru tensor ndim for translation to hal: %u\n",
               ndim);

    hal->data_type = type;
    hal->ndim = static_cast<uint8_t>(ndim);
    for (uint32_t i = 0; i < ndim; ++i) hal->dims[i] = static_cast<uint32_t>(d->dims[i]);
    hal->zero = d->zero;
    hal->step_size = d->step_size;
    hal->step_size_q = static_cast<uint8_t>(oru_tensor_offline_get_step_size_q(d));
    // The bytes the HAL judges the nodes' reach against: those the runtime
    // bound-checked when it bound the tensor (a strided tensor's recorded
    // size may hold more than its dims' bytes, room its compressed rows'
    // streams need), never less than the dims' bytes.
    const uint64_t dense = oru_tensor_offline_get_size_in_bytes(d), extent = oru_tensor_offline_get_extent(d);
    const uint64_t bytes = extent > dense ? extent : dense;
    ORU_ENSURE(bytes <= UINT32_MAX, ORU_INVALID_PARAMETER, "Tensor of %llu bytes is too large for the accelerator\n",
               static_cast<unsigned long long>(bytes));
    hal->data_size = static_cast<uint32_t>(bytes);
    hal->num_elems = oru_tensor_offline_get_elements(d);

    uint8_t *data = adaptor_node_data(t);
    hal->data = data;

    if ((d->flags & kTensorFlagFormat1) != 0) hal->flags.format = 1;
    const bool gemm_meta = (d->flags & kTensorFlagGemmMeta) != 0;
    if (gemm_meta || (d->flags & kTensorFlagConvMeta) != 0) {
        if (hal->flags.format != 1) hal->flags.format = 2;
        ORU_ENSURE(data != nullptr, ORU_INVALID_PARAMETER, "Invalid haltensor data pointer\n");
        // The metadata lies in front of the weights; it must lie inside the
        // tensor's data: the bytes the relocation bound-checked, the recorded
        // size or, when larger, the dense size (a compressed tensor: its
        // recorded size only).
        const uint64_t dense = oru_tensor_offline_get_size_in_bytes(d);
        const uint64_t room =
            (d->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0 || dense < d->size ? uint64_t{d->size} : dense;
        uint64_t head = gemm_meta ? kGemmMetaHead : kConvMetaHead;
        ORU_ENSURE(room >= head, ORU_INVALID_PARAMETER, "Weight metadata of %llu bytes exceeds the tensor's %llu bytes\n",
                   static_cast<unsigned long long>(head), static_cast<unsigned long long>(room));
        if (gemm_meta) {
            uint16_t tiles = 0;
            std::memcpy(&tiles, data, sizeof(tiles));
            head += kTileRecord * tiles;
        } else if (data[7] > 1) {
            head += kTileRecord * data[7];
        }
        ORU_ENSURE(room >= head, ORU_INVALID_PARAMETER, "Weight metadata of %llu bytes exceeds the tensor's %llu bytes\n",
                   static_cast<unsigned long long>(head), static_cast<unsigned long long>(room));
        hal->meta_info = data;
        hal->flags.hw_reformat = 1;
        hal->data = data + head;
    }

    hal->cache_op_hints_set = 1;
    hal->cache_op_flush = (d->flags & kTensorFlagCacheFlush) != 0 ? 1 : 0;
    hal->cache_op_invalidate = (d->flags & kTensorFlagCacheInvalidate) != 0 ? 1 : 0;
    // A tensor flagged compressed that a layer writes plain holds plain
    // elements: the cores read it, and write it, as such.
    const brell_ctx_t *ctx = tr->oru_layer != nullptr ? tr->oru_layer->oru_context : nullptr;
    const bool streams = ctx != nullptr ? oru_adaptor_tensor_holds_streams(&ctx->oru_model, d)
                                        : (d->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0;
    hal->flags.compression_en = streams ? 1 : 0;
    hal->use_ubuf_sb = (d->flags & ORU_TENSOR_FLAG_UBUF) != 0 ? 1 : 0;
    hal->tensor_mem_type = tensor_home_is_tcm(d, types) & 3u;
    hal->is_model_io = (d->flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) != 0 ? 1 : 0;
    return ORU_SUCCESS;
}

void init_hal_basic_layer_props(hal_base *base, const adaptor_translate *tr, uint32_t cu_shift)
{
    const oru_op_layer *layer = tr->oru_layer;
    base->flags = kesu_hal_layer_flags_t{};
    base->flags.output_transpose = (layer->flags & ORU_LAYER_FLAG_OUTPUT_TRANSPOSED) != 0 ? 1 : 0;
    base->flags.core_affinity_type = tr->mla_affinity.affinity == ORU_MLA_AFFINITY_HARD ? 1 : 0;
    base->flags.core_selection = tr->mla_affinity.core_selection & 3u;
    base->flags.disable_async = tr->disable_async ? 1 : 0;
    base->flags.is_incremental = (layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0 ? 1 : 0;
    base->cu_shift = cu_shift & 0x1Fu;
    base->layer_index = layer->layer_index;
    uint32_t role = UBUF_SB_SESSION_NONE_LAYER;
    if (!tr->disable_ubuf) {
        if ((layer->flags & ORU_LAYER_FLAG_UBUF_SESSION_1) != 0) {
            role = UBUF_SB_SESSION_START_LAYER;
        } else if ((layer->flags & ORU_LAYER_FLAG_UBUF_SESSION_2) != 0) {
            role = UBUF_SB_SESSION_MIDDLE_LAYER;
        } else if ((layer->flags & ORU_LAYER_FLAG_UBUF_SESSION_3) != 0) {
            role = UBUF_SB_SESSION_END_LAYER;
        }
    }
    base->ubuf_sb_session_layer_type = role;
}

ORU_RESULT check_no_inline_pooling(const oru_op_layer *layer, const SuperLayerProps &props, const char *type)
{
    const uint32_t mode = superlayer_props_inline_pooling_mode(&props);
    ORU_ENSURE(mode == INLINE_POOL_NONE, ORU_FAIL, "%s layer %u: inline pooling mode %u is not supported\n", type,
               static_cast<unsigned>(layer->layer_index), mode);
    return ORU_SUCCESS;
}

ORU_RESULT init_hal_superlayer(hal_super_op *op, const adaptor_translate *tr, const SuperLayerProps *props,
                               const superlayer_io *io)
{
    init_hal_basic_layer_props(&op->layer, tr, static_cast<uint8_t>(props->cu_out_r_shift));

    const uint32_t dequant_mode = superlayer_props_dequant_mode(props);
    const uint32_t quant_en = superlayer_props_quant_en(props);
    const uint32_t fused = superlayer_props_activation_type(props);
    op->pp_flags.bn_mode = dequant_mode;
    op->pp_flags.pool_type = superlayer_props_inline_pooling_mode(props);
    // The linear activations (the piecewise-linear program, ReLU, PReLU)
    // requantise through their own segment scales and quant_shift: the host
    // chain never runs its quantisation block after them, and a node refuses
    // the quantisation block beside a linear activation. A layer's quant_en
    // then means nothing and must not reach the HAL.
    const bool linear_act = fused == ORU_FUSED_ACTIVATION_LIN_PROG || fused == ORU_FUSED_ACTIVATION_RELU ||
                            fused == ORU_FUSED_ACTIVATION_PRELU || fused == ORU_FUSED_ACTIVATION_PRELU_PROG;
    op->pp_flags.quantize_on = linear_act ? 0u : quant_en;

    const int32_t act = hal_activation(fused);
    ORU_ENSURE(act >= 0, ORU_FAIL, "Unsupported activation type\n");
    op->act.activation_type = static_cast<uint32_t>(act);
    switch (fused) {
    case ORU_FUSED_ACTIVATION_TANH:
    case ORU_FUSED_ACTIVATION_SIGMOID:
    case ORU_FUSED_ACTIVATION_SWISH:
    case ORU_FUSED_ACTIVATION_EXP:
    case ORU_FUSED_ACTIVATION_GELU:
    case ORU_FUSED_ACTIVATION_HARDSWISH:
        op->act.non_linear_act.inQ = static_cast<uint8_t>(props->non_linear_inQ);
        op->act.non_linear_act.outQ = static_cast<uint8_t>(props->non_linear_outQ);
        break;
    case ORU_FUSED_ACTIVATION_LIN_PROG:
    case ORU_FUSED_ACTIVATION_RELU:
    case ORU_FUSED_ACTIVATION_PRELU_PROG: {
        kesu_hal_min_max_act_param_t &lin = op->act.linear_act;
        // A value below min_threshold takes the min segment even when it is
        // above max_threshold too, while the nodes test the max segment
        // first. With the thresholds crossed, the upper one is raised to just
        // below the lower one: every value then takes the same segment on
        // the nodes as on the host.
        lin.min_value = props->min_threshold;
        lin.max_value = props->max_threshold < props->min_threshold ? props->min_threshold - 1 : props->max_threshold;
        lin.min_scale = props->min_scale;
        lin.mid_scale = props->mid_scale;
        lin.max_scale = props->max_scale;
        lin.min_offset = props->min_offset;
        lin.mid_offset = props->mid_offset;
        lin.max_offset = props->max_offset;
        lin.scale_shift = static_cast<uint8_t>(props->quant_shift);
        break;
    }
    default:
        break;
    }

    if (dequant_mode == DEQUANT_MODE_BN || dequant_mode == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        op->bn_dequant.bn_param.shift = props->dequant_shift;
    } else if (dequant_mode == DEQUANT_MODE_DEQUANT) {
        op->bn_dequant.dequant_param.scale = props->dequant_scale;
        op->bn_dequant.dequant_param.shift = props->dequant_shift;
    }

    if (quant_en != 0) {
        op->quantize.scale = props->quant_scale;
        op->quantize.offset = props->quant_offset;
    }
    op->quantize.shift = props->quant_shift;

    const adaptor_buffer_mem_types_t *types = &tr->oru_buffer_mem_types;
    ORU_RESULT r = init_hal_core_tensor(io->in_slot, io->in, tr);
    if (r != ORU_SUCCESS) return r;
    op->layer.in_tensor = io->in_slot;
    if (io->weight != nullptr) {
        r = init_hal_core_tensor(io->weight_slot, io->weight, tr);
        if (r != ORU_SUCCESS) return r;
        op->layer.weight_tensor = io->weight_slot;
    }
    r = init_hal_core_tensor(io->out_slot, io->out, tr);
    if (r != ORU_SUCCESS) return r;
    op->layer.out_tensor = io->out_slot;

    if (io->bias != nullptr) {
        op->offset_vector = reinterpret_cast<int32_t *>(io->bias->data);
        op->offset_mem_type = tensor_home_is_tcm(io->bias->offline_tensor, types);
    }

    if ((dequant_mode & 1u) != 0 || fused == ORU_FUSED_ACTIVATION_PRELU || fused == ORU_FUSED_ACTIVATION_PRELU_PROG) {
        ORU_ENSURE(io->pp != nullptr, ORU_FAIL, "empty PP for BN\n");
        const uint32_t g = oru_tensor_offline_get_elements(io->pp->offline_tensor);
        const uint32_t out_elems = oru_tensor_offline_get_elements(io->out->offline_tensor);
        // g / 2 channels of (scale, mean) pairs; fewer than 2 entries hold no pair.
        ORU_ENSURE(g == 2 || g == 3 || (g / 2 != 0 && out_elems % (g / 2) == 0), ORU_FAIL,
                   "invalide channel size of PP for BN\n");
        op->pp_buffer.mean_scale_intv = io->pp->data;
        op->pp_buf_mem_type = tensor_home_is_tcm(io->pp->offline_tensor, types);
    }
    return ORU_SUCCESS;
}

void set_conv_params(kesu_hal_conv_pool_param *param, const PoolingParam *pool, int16_t pool_pad_value,
                     const oru_tensor *in, const oru_tensor *out, hal_tensor *hal_in, hal_tensor *hal_out)
{
    param->ndim = pool->ndim;
    param->group = pool->group;
    for (int i = 0; i < 3; ++i) {
        param->kernel[i] = pool->kernel[i];
        param->stride[i] = pool->stride[i];
        param->dilation[i] = pool->dilation[i];
        param->padding_start[i] = pool->padding_start[i];
        param->padding_end[i] = pool->padding_end[i];
    }
    param->pool_pad_value = pool_pad_value;
    const oru_tensor_offline *di = in->offline_tensor;
    const oru_tensor_offline *dout = out->offline_tensor;
    param->front_skip_bytes_in = static_cast<uint8_t>(oru_tensor_offline_get_front_skip_cnt(di));
    param->front_skip_bytes_out = static_cast<uint8_t>(oru_tensor_offline_get_front_skip_cnt(dout));
    param->slice_stride_in = oru_tensor_offline_get_slice_stride(di) * 8u;
    param->row_stride_in = oru_tensor_offline_get_row_stride(di) * 8u;
    param->slice_stride_out = oru_tensor_offline_get_slice_stride(dout) * 8u;
    param->row_stride_out = oru_tensor_offline_get_row_stride(dout) * 8u;
    hal_in->flags.format = oru_tensor_offline_is_csf(di) ? 1 : 0;
    const uint32_t f = dout->dims_form;
    hal_out->flags.format = (f == ORU_DIMS_FORM_NWHC || f == ORU_DIMS_FORM_NHWC || f == ORU_DIMS_FORM_NCWH) ? 0 : 1;
}

bool is_hw_dims_form(uint32_t f)
{
    return f == ORU_DIMS_FORM_CSF8 || f == ORU_DIMS_FORM_NWHC || f == ORU_DIMS_FORM_CSF4 || f == ORU_DIMS_FORM_NHWC ||
           f == ORU_DIMS_FORM_NCWH;
}

hal_tensor *block_slots(const adaptor_translate *tr, uint32_t record_size)
{
    return reinterpret_cast<hal_tensor *>(reinterpret_cast<uint8_t *>(tr->hal_layer) + record_size);
}

}  // namespace adaptor_tr

ORU_RESULT adaptor_translate_layer(adaptor_translate *translation)
{
    using namespace adaptor_tr;
    ORU_ENSURE(translation != nullptr && translation->oru_layer != nullptr, ORU_FAIL, "Invalid translation\n");
    const uint32_t type = translation->oru_layer->type;
    const translate_row *row = nullptr;
    for (const translate_row &r : kRows) {
        if (r.oru_type == type) row = &r;
    }
    ORU_ENSURE(row != nullptr, ORU_FAIL, "kesu v6 - unsupported op type %u for offloading\n", type);
    // Every translation reads dims by the tensors' ndim.
    ORU_ENSURE(oru_op_layer_ranks_usable(translation->oru_layer), ORU_FAIL,
               "Layer %u has a tensor of more than %u dimensions\n",
               static_cast<unsigned>(translation->oru_layer->layer_index), static_cast<unsigned>(ORU_TENSOR_MAX_DIMS));

    const ORU_RESULT chain = check_chain_tensors(translation->oru_layer);
    if (chain != ORU_SUCCESS) return chain;

    const uint32_t size = row->record_size + row->slots * static_cast<uint32_t>(sizeof(hal_tensor));
    void *block = calloc(1, size);
    ORU_ENSURE(block != nullptr, ORU_RESOURCE_FAILURE, "%s\n", row->alloc_fail);
    translation->hal_layer = static_cast<hal_base *>(block);
    translation->type = row->hal_type;
    translation->size = size;
    return row->fn(translation, row->record_size);
}

void adaptor_translate_deinit(adaptor_translate *translation)
{
    if (translation == nullptr) return;
    free(translation->hal_layer);
    translation->hal_layer = nullptr;
    translation->size = 0;
}
