#include "model_mutator.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_hal_metadata.h"
#include "kesu_hw_rows.h"
#include "oru_hw_layer.h"
#include "oru_layer.h"
#include "oru_model_format.h"
#include "oru_op_conv1d.h"
#include "oru_op_qmath.h"
#include "oru_op_recurrent.h"
#include "oru_op_superconv.h"
#include "oru_op_superdeconv.h"
#include "oru_op_superelem.h"
#include "oru_op_superpool.h"
#include "oru_tensor.h"

namespace accel_fuzz {

namespace {

// One field: `count` elements of `bytes` bytes each from `offset` (relative to
// its record part); with `width` set, only bits [shift, shift + width) of each
// element belong to the field.
struct Field {
    uint32_t offset;
    uint8_t bytes;
    uint8_t count;
    bool is_signed;
    uint8_t shift = 0;
    uint8_t width = 0;
};

template <class T>
using Elem = std::remove_cv_t<std::remove_all_extents_t<T>>;

#define FIELD(S, m)                                                                                    \
    Field{static_cast<uint32_t>(offsetof(S, m)), static_cast<uint8_t>(sizeof(Elem<decltype(S::m)>)), \
          static_cast<uint8_t>(sizeof(S::m) / sizeof(Elem<decltype(S::m)>)),                         \
          std::is_signed_v<Elem<decltype(S::m)>>}
#define BITS(S, m, sh, w) \
    Field{static_cast<uint32_t>(offsetof(S, m)), static_cast<uint8_t>(sizeof(S::m)), 1, false, sh, w}
// A field the record definition gives as an offset constant.
#define AT(off, bytes, sgn) Field{off, bytes, 1, sgn}

// A table of fields and where it starts inside the record.
struct Part {
    uint32_t base;
    const Field *fields;  // nullptr: the one field `own`
    size_t count;
    Field own{};
    const Field &at(size_t i) const { return fields != nullptr ? fields[i] : own; }
};
template <size_t N>
Part part(uint32_t base, const Field (&fields)[N]) { return Part{base, fields, N}; }

// ---- Field tables -----------------------------------------------------------

const Field kLayerHead[] = {
    FIELD(oru_op_layer_offline, type),        FIELD(oru_op_layer_offline, size),
    FIELD(oru_op_layer_offline, flags),       FIELD(oru_op_layer_offline, layer_index),
    FIELD(oru_op_layer_offline, version),
};

const Field kHwJob[] = {
    FIELD(oru_op_layer_hw_offline, original_type),         FIELD(oru_op_layer_hw_offline, num_hw_cfgs),
    FIELD(oru_op_layer_hw_offline, offset_to_hal_op_meta), FIELD(oru_op_layer_hw_offline, hw_link_info),
    BITS(oru_op_layer_hw_offline, hw_link_info, 0, 3),     FIELD(oru_op_layer_hw_offline, offset_to_hw_cfgs),
};

const Field kProps[] = {
    FIELD(SuperLayerProps, min_threshold),  FIELD(SuperLayerProps, max_threshold),
    FIELD(SuperLayerProps, min_offset),     FIELD(SuperLayerProps, mid_offset),
    FIELD(SuperLayerProps, max_offset),     FIELD(SuperLayerProps, min_scale),
    FIELD(SuperLayerProps, mid_scale),      FIELD(SuperLayerProps, max_scale),
    FIELD(SuperLayerProps, dequant_scale),  FIELD(SuperLayerProps, quant_scale),
    FIELD(SuperLayerProps, quant_offset),   FIELD(SuperLayerProps, mode_bits),
    FIELD(SuperLayerProps, dequant_shift),  FIELD(SuperLayerProps, quant_shift),
    FIELD(SuperLayerProps, non_linear_inQ), FIELD(SuperLayerProps, non_linear_outQ),
    FIELD(SuperLayerProps, cu_out_r_shift),
};

const Field kPooling[] = {
    FIELD(PoolingParam, ndim),     FIELD(PoolingParam, group),         FIELD(PoolingParam, kernel),
    FIELD(PoolingParam, stride),   FIELD(PoolingParam, dilation),      FIELD(PoolingParam, padding_start),
    FIELD(PoolingParam, padding_end),
};

const Field kPoolingConvT[] = {
    FIELD(PoolingParamConvT, ndim),          FIELD(PoolingParamConvT, group),
    FIELD(PoolingParamConvT, kernel),        FIELD(PoolingParamConvT, stride),
    FIELD(PoolingParamConvT, dilation),      FIELD(PoolingParamConvT, padding_start),
    FIELD(PoolingParamConvT, padding_end),   FIELD(PoolingParamConvT, output_padding),
};

const Field kSuperPool[] = {
    FIELD(SuperPool_Offline, ndim),          FIELD(SuperPool_Offline, count_include_pad),
    FIELD(SuperPool_Offline, padded_value),  FIELD(SuperPool_Offline, kernel),
    FIELD(SuperPool_Offline, stride),        FIELD(SuperPool_Offline, dilation),
    FIELD(SuperPool_Offline, padding_start), FIELD(SuperPool_Offline, padding_end),
};

const Field kSuperScale[] = {
    FIELD(SuperScale_Offline, scale_ratio),
    FIELD(SuperScale_Offline, accumulator_init_value),
    FIELD(SuperScale_Offline, scaling_mode),
};

const Field kSoftmax[] = {
    FIELD(Softmax_Offline, exp_in_requant_scale),  FIELD(Softmax_Offline, mul_out_requant_scale),
    FIELD(Softmax_Offline, mul_out_requant_offset), FIELD(Softmax_Offline, exp_in_requant_shift),
    FIELD(Softmax_Offline, mul_out_requant_shift), FIELD(Softmax_Offline, axis),
    FIELD(Softmax_Offline, exp_in_q),              FIELD(Softmax_Offline, exp_out_q),
    FIELD(Softmax_Offline, alignment),
};

const Field kLayernorm[] = {
    FIELD(Layernorm_Offline, axis),          FIELD(Layernorm_Offline, group_count),
    FIELD(Layernorm_Offline, shift_m),       FIELD(Layernorm_Offline, shift_square),
    FIELD(Layernorm_Offline, inv_m),         FIELD(Layernorm_Offline, scale_requant),
    FIELD(Layernorm_Offline, shift_requant), FIELD(Layernorm_Offline, shift_gamma),
    FIELD(Layernorm_Offline, norm_flags),
};

const Field kConv1d[] = {
    FIELD(Conv1d_Offline, kernel),   FIELD(Conv1d_Offline, stride),    FIELD(Conv1d_Offline, dilation),
    FIELD(Conv1d_Offline, pad_left), FIELD(Conv1d_Offline, pad_right), FIELD(Conv1d_Offline, conv_flags),
};

const Field kLstm[] = {
    AT(LSTM_OFFLINE_NUM_NODES, 2, false), AT(LSTM_OFFLINE_NUM_INPUTS, 2, false), AT(LSTM_OFFLINE_PARAMS, 4, false),
    AT(LSTM_OFFLINE_PARAMS, 1, false),    AT(LSTM_OFFLINE_PARAMS + 1, 1, false), AT(LSTM_OFFLINE_PARAMS + 2, 1, false),
    AT(LSTM_OFFLINE_PARAMS + 3, 1, false), AT(LSTM_OFFLINE_SCALE, 2, true),      AT(LSTM_OFFLINE_SCALE_W, 2, true),
    AT(LSTM_OFFLINE_SCALE_R, 2, true),
};
const Field kLstmLegacy[] = {
    AT(LSTM_LEGACY_NUM_NODES, 4, true), AT(LSTM_LEGACY_NUM_INPUTS, 4, true), AT(LSTM_LEGACY_LAYOUT_TYPE, 4, true),
    AT(LSTM_LEGACY_FLAGS, 1, true),     AT(LSTM_LEGACY_SCALE, 4, false),     AT(LSTM_LEGACY_SHIFT, 4, true),
};
const Field kGru[] = {
    AT(GRU_OFFLINE_NUM_NODES, 2, false),   AT(GRU_OFFLINE_NUM_INPUTS, 2, false), AT(GRU_OFFLINE_SCALE, 2, true),
    AT(GRU_OFFLINE_SCALE_W, 2, true),      AT(GRU_OFFLINE_SCALE_R, 2, true),     AT(GRU_OFFLINE_SCALE_INIT_H, 2, false),
    AT(GRU_OFFLINE_PARAMS, 4, false),      AT(GRU_OFFLINE_PARAMS, 1, false),     AT(GRU_OFFLINE_PARAMS + 1, 1, false),
    AT(GRU_OFFLINE_PARAMS + 2, 1, false),  AT(GRU_OFFLINE_PARAMS + 3, 1, false), AT(GRU_OFFLINE_FLAGS, 1, false),
};
const Field kGruLegacy[] = {
    AT(GRU_LEGACY_NUM_NODES, 4, true), AT(GRU_LEGACY_NUM_INPUTS, 4, true), AT(GRU_LEGACY_LAYOUT_TYPE, 4, true),
    AT(GRU_LEGACY_FLAGS, 4, true),     AT(GRU_LEGACY_SCALE, 4, false),     AT(GRU_LEGACY_SHIFT, 4, true),
};

const Field kTensor[] = {
    FIELD(oru_tensor_offline, flags),         FIELD(oru_tensor_offline, dim_info),
    BITS(oru_tensor_offline, dim_info, 0, 4), BITS(oru_tensor_offline, dim_info, 4, 4),
    BITS(oru_tensor_offline, dim_info, 8, 4), FIELD(oru_tensor_offline, stride_info),
    BITS(oru_tensor_offline, stride_info, 0, 16), BITS(oru_tensor_offline, stride_info, 16, 16),
    FIELD(oru_tensor_offline, dims_form),     BITS(oru_tensor_offline, dims_form, 0, 4),
    BITS(oru_tensor_offline, dims_form, 4, 4), BITS(oru_tensor_offline, dims_form, 20, 4),
    FIELD(oru_tensor_offline, dims),          FIELD(oru_tensor_offline, mem_offset),
    FIELD(oru_tensor_offline, size),          FIELD(oru_tensor_offline, type_info),
    BITS(oru_tensor_offline, type_info, 0, 4), BITS(oru_tensor_offline, type_info, 4, 8),
    BITS(oru_tensor_offline, type_info, 12, 16), FIELD(oru_tensor_offline, step_info),
    FIELD(oru_tensor_offline, step_size),     FIELD(oru_tensor_offline, zero),
    FIELD(oru_tensor_offline, min),           FIELD(oru_tensor_offline, max),
    FIELD(oru_tensor_offline, index),
};

const Field kPlatform[] = {
    FIELD(oru_section_platform_info, model_target),    FIELD(oru_section_platform_info, kesu_version),
    FIELD(oru_section_platform_info, mac_count),       FIELD(oru_section_platform_info, input_tcm_size),
    FIELD(oru_section_platform_info, weight_tcm_size), FIELD(oru_section_platform_info, output_tcm_size),
    FIELD(oru_section_platform_info, ubuf_size),
};

// HAL_META records, by metadata id.
const Field kMetaCommon[] = {
    FIELD(kesu_hal_common_metadata, metadata_id),       FIELD(kesu_hal_common_metadata, layer_type),
    FIELD(kesu_hal_common_metadata, link_bits),         BITS(kesu_hal_common_metadata, link_bits, 0, 3),
    BITS(kesu_hal_common_metadata, link_bits, 3, 3),    FIELD(kesu_hal_common_metadata, metadata_size),
    FIELD(kesu_hal_common_metadata, offset_table_size), FIELD(kesu_hal_common_metadata, ubuf_bits),
    FIELD(kesu_hal_common_metadata, num_hw_lists),
};
const Field kMetaElemwise[] = {
    FIELD(kesu_hal_elemwise_op_metadata, flags0),    FIELD(kesu_hal_elemwise_op_metadata, flags1),
    BITS(kesu_hal_elemwise_op_metadata, flags0, 3, 3), FIELD(kesu_hal_elemwise_op_metadata, N),
    FIELD(kesu_hal_elemwise_op_metadata, K),         FIELD(kesu_hal_elemwise_op_metadata, B),
    FIELD(kesu_hal_elemwise_op_metadata, N_max),     FIELD(kesu_hal_elemwise_op_metadata, K_max),
    FIELD(kesu_hal_elemwise_op_metadata, max_jobs_per_cfg), FIELD(kesu_hal_elemwise_op_metadata, positions),
};
const Field kMetaGemm[] = {
    FIELD(kesu_hal_gemm_op_metadata, N_splits), FIELD(kesu_hal_gemm_op_metadata, flags),
    BITS(kesu_hal_gemm_op_metadata, flags, 0, 2), FIELD(kesu_hal_gemm_op_metadata, B),
    FIELD(kesu_hal_gemm_op_metadata, N),        FIELD(kesu_hal_gemm_op_metadata, M),
    FIELD(kesu_hal_gemm_op_metadata, K),        FIELD(kesu_hal_gemm_op_metadata, B_wgt),
    FIELD(kesu_hal_gemm_op_metadata, M_splits), FIELD(kesu_hal_gemm_op_metadata, N_res),
    FIELD(kesu_hal_gemm_op_metadata, M_res),    FIELD(kesu_hal_gemm_op_metadata, N_max),
    FIELD(kesu_hal_gemm_op_metadata, M_max),    FIELD(kesu_hal_gemm_op_metadata, num_wgt_tiles),
};
const Field kMetaSoftmax[] = {FIELD(kesu_hal_softmax_op_metadata, body)};
const Field kMetaLayernorm[] = {
    FIELD(kesu_hal_layernorm_op_metadata, N), FIELD(kesu_hal_layernorm_op_metadata, K),
    FIELD(kesu_hal_layernorm_op_metadata, flags), BITS(kesu_hal_layernorm_op_metadata, flags, 1, 6),
};
const Field kMetaLstm[] = {
    FIELD(kesu_hal_lstm_op_metadata, num_seq),          FIELD(kesu_hal_lstm_op_metadata, num_nodes),
    FIELD(kesu_hal_lstm_op_metadata, num_input),        FIELD(kesu_hal_lstm_op_metadata, batch_word),
    BITS(kesu_hal_lstm_op_metadata, batch_word, 0, 14), FIELD(kesu_hal_lstm_op_metadata, core_op_metadata_size),
    FIELD(kesu_hal_lstm_op_metadata, init_op_metadata_size), FIELD(kesu_hal_lstm_op_metadata, num_cfg_init_ops),
    FIELD(kesu_hal_lstm_op_metadata, num_cfg_core_ops), FIELD(kesu_hal_lstm_op_metadata, flags),
};
const Field kMetaGru[] = {
    FIELD(kesu_hal_gru_op_metadata, num_seq),          FIELD(kesu_hal_gru_op_metadata, num_nodes),
    FIELD(kesu_hal_gru_op_metadata, num_input),        FIELD(kesu_hal_gru_op_metadata, batch_word),
    BITS(kesu_hal_gru_op_metadata, batch_word, 0, 14), FIELD(kesu_hal_gru_op_metadata, core_op_metadata_size),
    FIELD(kesu_hal_gru_op_metadata, init_op_metadata_size), FIELD(kesu_hal_gru_op_metadata, flags),
    FIELD(kesu_hal_gru_op_metadata, num_cfg_init_ops), FIELD(kesu_hal_gru_op_metadata, num_cfg_core_ops),
};
const Field kMetaConv[] = {
    FIELD(kesu_hal_conv_op_metadata, flags4),            FIELD(kesu_hal_conv_op_metadata, flags5),
    FIELD(kesu_hal_conv_op_metadata, flags6),            FIELD(kesu_hal_conv_op_metadata, flags7),
    BITS(kesu_hal_conv_op_metadata, flags4, 4, 4),       BITS(kesu_hal_conv_op_metadata, flags5, 3, 3),
    FIELD(kesu_hal_conv_op_metadata, align_info_offset), FIELD(kesu_hal_conv_op_metadata, incrml_info_offset),
};
const Field kConvSplit[] = {
    FIELD(Conv_split_info, next_split_offset_out1), FIELD(Conv_split_info, next_split_offset_out),
    FIELD(Conv_split_info, next_split_offset_in1),  FIELD(Conv_split_info, next_split_offset_in),
    FIELD(Conv_split_info, Xi),                     FIELD(Conv_split_info, Yi),
    FIELD(Conv_split_info, pad_x),                  FIELD(Conv_split_info, pad_y),
    FIELD(Conv_split_info, num_actv_splits),        FIELD(Conv_split_info, num_out_chan_splits),
    FIELD(Conv_split_info, conv_split_type),        FIELD(Conv_split_info, Co_split_repeat_count),
    FIELD(Conv_split_info, Xo_Xi_delta),            FIELD(Conv_split_info, kernel_size),
    FIELD(Conv_split_info, num_out_chan_per_split), FIELD(Conv_split_info, rpt_word),
};
const Field kConvXSplit[] = {
    FIELD(Conv_XY_split_Xsplit_info, num_splits_word), BITS(Conv_XY_split_Xsplit_info, num_splits_word, 0, 8),
    FIELD(Conv_XY_split_Xsplit_info, next_split_offset_out), FIELD(Conv_XY_split_Xsplit_info, next_split_offset_in1),
    FIELD(Conv_XY_split_Xsplit_info, next_split_offset_in),
};
const Field kConvAlign[] = {
    FIELD(Conv_row_align_info, Yi),          FIELD(Conv_row_align_info, Xi),
    FIELD(Conv_row_align_info, Yo),          FIELD(Conv_row_align_info, stride_x),
    FIELD(Conv_row_align_info, stride_y),    BITS(Conv_row_align_info, in_row_word, 0, 18),
    BITS(Conv_row_align_info, in_row_word, 18, 14), BITS(Conv_row_align_info, out_row_word, 0, 18),
    BITS(Conv_row_align_info, out_row_word, 18, 14), FIELD(Conv_row_align_info, in_scratch_offset),
    FIELD(Conv_row_align_info, out_scratch_offset),
};
const Field kConvIncremental[] = {
    FIELD(Conv_incremental_info, full_in_w),     FIELD(Conv_incremental_info, full_out_w),
    FIELD(Conv_incremental_info, last_row_idx),  FIELD(Conv_incremental_info, out_row_index),
    FIELD(Conv_incremental_info, is_first_frame), FIELD(Conv_incremental_info, in_actv_buf),
};

#undef FIELD
#undef BITS
#undef AT

// ---- Reading the model ----------------------------------------------------------

uint64_t get_le(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void put_le(uint8_t *p, unsigned n, uint64_t v)
{
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Span {
    size_t offset = 0, bytes = 0;  // from the start of the input
};

// Where the model's header lies in the input (the first start code at a
// multiple of 4 bytes), or false when there is none.
bool find_header(const uint8_t *data, size_t size, size_t *header)
{
    for (size_t h = 0; h + sizeof(oru_model_header) <= size; h += 4) {
        if (get_le(data + h, 4) == ORU_MODEL_START_CODE) {
            *header = h;
            return true;
        }
    }
    return false;
}

// The input offset of the section header of the first section of `type`.
bool find_section_header(const uint8_t *data, size_t size, uint32_t type, size_t *at_out)
{
    size_t h = 0;
    if (!find_header(data, size, &h)) return false;
    const uint64_t sections = get_le(data + h + offsetof(oru_model_header, section_num), 4);
    for (uint64_t s = 0; s < sections && s < 64; ++s) {
        const uint64_t at = h + sizeof(oru_model_header) + s * sizeof(oru_section_header);
        if (at + sizeof(oru_section_header) > size) return false;
        if (get_le(data + at, 4) != type) continue;
        *at_out = size_t(at);
        return true;
    }
    return false;
}

// Section data of the first section of `type` of the model in the input.
bool find_section(const uint8_t *data, size_t size, uint32_t type, Span *out)
{
    size_t h = 0, at = 0;
    if (!find_header(data, size, &h) || !find_section_header(data, size, type, &at)) return false;
    const uint64_t off = h + get_le(data + at + offsetof(oru_section_header, data_offset), 4);
    const uint64_t len = get_le(data + at + offsetof(oru_section_header, data_size), 4);
    if (off >= size || len == 0 || len > size - off) return false;
    *out = {size_t(off), size_t(len)};
    return true;
}

// Offsets (from the input start) and sizes of the layer records of GRAPH.
std::vector<Span> layer_records(const uint8_t *data, size_t size)
{
    std::vector<Span> out;
    Span g;
    if (!find_section(data, size, ORU_SECTION_TYPE_GRAPH, &g) || g.bytes < sizeof(oru_section_graph)) return out;
    const uint64_t layers = get_le(data + g.offset, 4);
    size_t at = g.offset + sizeof(oru_section_graph);
    const size_t end = g.offset + g.bytes;
    for (uint64_t i = 0; i < layers && i < 4096 && at + sizeof(oru_op_layer_offline) <= end; ++i) {
        const int64_t rec = static_cast<int32_t>(get_le(data + at + offsetof(oru_op_layer_offline, size), 4));
        if (rec < int64_t(sizeof(oru_op_layer_offline)) || uint64_t(rec) > end - at) break;
        out.push_back({at, size_t(rec)});
        at += size_t(rec);
    }
    return out;
}

// The record parts of one layer record, by its type (and version where the
// layout depends on it).
std::vector<Part> layer_parts(const uint8_t *rec)
{
    std::vector<Part> parts{part(0, kLayerHead)};
    const uint32_t type = uint32_t(get_le(rec, 4));
    const uint8_t version = rec[offsetof(oru_op_layer_offline, version)];
    switch (type) {
    case ORU_LAYER_TYPE_HW_JOB: parts.push_back(part(0, kHwJob)); break;
    case ORU_LAYER_TYPE_SUPERCONV:
    case ORU_LAYER_TYPE_SUPERCONV_v5:
        parts.push_back(part(offsetof(SuperConv_Offline, param), kPooling));
        parts.push_back(part(offsetof(SuperConv_Offline, props), kProps));
        break;
    case ORU_LAYER_TYPE_SUPERDECONV:
    case ORU_LAYER_TYPE_SUPERDECONV_v5:
        parts.push_back(part(offsetof(SuperDeConv_Offline, param), kPoolingConvT));
        parts.push_back(part(offsetof(SuperDeConv_Offline, props), kProps));
        break;
    case ORU_LAYER_TYPE_SUPERAVGPOOL:
    case ORU_LAYER_TYPE_SUPERMAXPOOL:
    case ORU_LAYER_TYPE_SUPERAVGPOOL_v5:
    case ORU_LAYER_TYPE_SUPERMAXPOOL_v5:
        parts.push_back(part(0, kSuperPool));
        parts.push_back(part(offsetof(SuperPool_Offline, props), kProps));
        break;
    case ORU_LAYER_TYPE_SUPERSCALE:
        parts.push_back(part(0, kSuperScale));
        parts.push_back(part(offsetof(SuperScale_Offline, props), kProps));
        break;
    case ORU_LAYER_TYPE_SUPERGEMM:
    case ORU_LAYER_TYPE_SUPERADD:
    case ORU_LAYER_TYPE_SUPERSUB:
    case ORU_LAYER_TYPE_SUPERMUL:
    case ORU_LAYER_TYPE_SUPERDIV:
    case ORU_LAYER_TYPE_SUPERGEMM_v5:
    case ORU_LAYER_TYPE_SUPERADD_v5:
    case ORU_LAYER_TYPE_SUPERSUB_v5:
    case ORU_LAYER_TYPE_SUPERMUL_v5:
    case ORU_LAYER_TYPE_SUPERMIN:
    case ORU_LAYER_TYPE_SUPERMAX:
    case ORU_LAYER_TYPE_DIRECTPP: parts.push_back(part(offsetof(SuperElem_Offline, props), kProps)); break;
    case ORU_LAYER_TYPE_SOFTMAX: parts.push_back(part(0, kSoftmax)); break;
    case ORU_LAYER_TYPE_LAYERNORM:
    case ORU_LAYER_TYPE_LAYERNORM_v5: parts.push_back(part(0, kLayernorm)); break;
    case ORU_LAYER_TYPE_CONV1D: parts.push_back(part(0, kConv1d)); break;
    case ORU_LAYER_TYPE_LSTM: parts.push_back(version == 0 ? part(0, kLstmLegacy) : part(0, kLstm)); break;
    case ORU_LAYER_TYPE_GRU: parts.push_back(version == 0 ? part(0, kGruLegacy) : part(0, kGru)); break;
    default: break;
    }
    return parts;
}

// A record of HAL_META: where it lies and which parts it has.
struct MetaRecord {
    size_t offset;  // from the input start
    std::vector<Part> parts;
};

// The records of the metadata chains of HAL_META: one chain from each HW_JOB
// layer's op offset (from the section's start when there is no such layer).
std::vector<MetaRecord> meta_records(const uint8_t *data, size_t size)
{
    std::vector<MetaRecord> out;
    Span m;
    if (!find_section(data, size, ORU_SECTION_TYPE_HAL_META, &m)) return out;
    std::vector<uint64_t> starts;
    for (const Span &l : layer_records(data, size)) {
        if (get_le(data + l.offset, 4) != ORU_LAYER_TYPE_HW_JOB || l.bytes < sizeof(oru_op_layer_hw_offline)) continue;
        starts.push_back(get_le(data + l.offset + offsetof(oru_op_layer_hw_offline, offset_to_hal_op_meta), 4));
        if (starts.size() >= 64) break;
    }
    if (starts.empty()) starts.push_back(0);
    const size_t end = m.offset + m.bytes;
    for (uint64_t s : starts) {
        uint64_t at = m.offset + s;
        for (int r = 0; r < 16 && at % 4 == 0 && at + 2 <= end; ++r) {
            const uint8_t *rec = data + at;
            const uint16_t id = uint16_t(get_le(rec, 2));
            if (r > 0 && (id == COMMON_METADATA_V0 || id >= MAX_METADATA_ID_0xFFFF)) break;
            MetaRecord mr{size_t(at), {}};
            uint64_t bytes = 0;
            auto fits = [&](uint64_t n) { return at + n <= end; };
            switch (id) {
            case COMMON_METADATA_V0: {
                if (!fits(sizeof(kesu_hal_common_metadata))) break;
                const uint32_t lists = uint32_t(get_le(rec + offsetof(kesu_hal_common_metadata, num_hw_lists), 2));
                const uint32_t table = uint32_t(get_le(rec + offsetof(kesu_hal_common_metadata, offset_table_size), 4));
                bytes = kesu_hal_get_common_meta_size(lists, table);
                mr.parts.push_back(part(0, kMetaCommon));
                // The node counts of the lists, as one array part (u16 each, at most 255 reachable).
                const uint64_t room = (end - at - sizeof(kesu_hal_common_metadata)) / 2;
                const uint64_t n = std::min<uint64_t>({lists, room, 255});
                if (n > 0)
                    mr.parts.push_back(
                        Part{0, nullptr, 1, Field{uint32_t(sizeof(kesu_hal_common_metadata)), 2, uint8_t(n), false}});
                break;
            }
            case ELEMWISE_METADATA_V0: bytes = kesu_hal_get_elemwise_meta_size(); mr.parts.push_back(part(0, kMetaElemwise)); break;
            case GEMM_METADATA_V0: {
                if (!fits(sizeof(kesu_hal_gemm_op_metadata))) break;
                const uint32_t tiles = uint32_t(get_le(rec + offsetof(kesu_hal_gemm_op_metadata, num_wgt_tiles), 2));
                bytes = kesu_hal_get_gemm_meta_size(tiles);
                mr.parts.push_back(part(0, kMetaGemm));
                const uint64_t n = std::min<uint64_t>({tiles, (end - at - sizeof(kesu_hal_gemm_op_metadata)) / 4, 255});
                if (n > 0)
                    mr.parts.push_back(
                        Part{0, nullptr, 1, Field{uint32_t(sizeof(kesu_hal_gemm_op_metadata)), 4, uint8_t(n), false}});
                break;
            }
            case SOFTMAX_METADATA_V0: bytes = kesu_hal_get_softmax_meta_size(); mr.parts.push_back(part(0, kMetaSoftmax)); break;
            case LAYERNORM_METADATA_V0: bytes = kesu_hal_get_layernorm_meta_size(); mr.parts.push_back(part(0, kMetaLayernorm)); break;
            case LSTM_METADATA_V0: bytes = kesu_hal_get_lstm_base_meta_size(); mr.parts.push_back(part(0, kMetaLstm)); break;
            case GRU_METADATA_V0: bytes = kesu_hal_get_gru_base_meta_size(); mr.parts.push_back(part(0, kMetaGru)); break;
            case CONV_METADATA_V0: {
                if (!fits(sizeof(kesu_hal_conv_op_metadata))) break;
                kesu_hal_conv_op_metadata c;
                std::memcpy(&c, rec, sizeof c);
                mr.parts.push_back(part(0, kMetaConv));
                const uint32_t body = sizeof(kesu_hal_conv_op_metadata);
                if (conv_meta_split_info_present(&c) && fits(body + sizeof(Conv_split_info))) {
                    mr.parts.push_back(part(body, kConvSplit));
                    if (rec[body + offsetof(Conv_split_info, conv_split_type)] == ACTV_SPLIT_ON_X_Y &&
                        fits(body + sizeof(Conv_split_info) + sizeof(Conv_XY_split_Xsplit_info)))
                        mr.parts.push_back(part(body + sizeof(Conv_split_info), kConvXSplit));
                }
                if (fits(uint64_t(body) + c.align_info_offset + sizeof(Conv_row_align_info)) &&
                    (conv_meta_align_info_present(&c) || conv_meta_is_incremental(&c)))
                    mr.parts.push_back(part(body + c.align_info_offset, kConvAlign));
                if (conv_meta_is_incremental(&c) &&
                    fits(uint64_t(body) + c.incrml_info_offset + sizeof(Conv_incremental_info)))
                    mr.parts.push_back(part(body + c.incrml_info_offset, kConvIncremental));
                bytes = 0;  // the last record of its chain
                break;
            }
            default: break;
            }
            if (mr.parts.empty()) break;
            out.push_back(std::move(mr));
            if (bytes == 0) break;
            at += bytes;
        }
    }
    return out;
}

// ---- Changing a field ------------------------------------------------------------

// A new value for a field of `bits` bits whose old value is `old`.
uint64_t new_value(uint64_t old, unsigned bits, bool is_signed, std::mt19937 &g)
{
    const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    const uint64_t top = 1ull << (bits - 1);
    switch (g() % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return mask;                       // all ones: -1 or the largest unsigned value
    case 3: return is_signed ? top - 1 : mask - 1;  // largest signed value, or one below the top
    case 4: return top;                        // smallest signed value, or the top bit alone
    case 5: return top - 1;
    case 6: return old + 1;
    case 7: return old - 1;
    case 8: return old ^ (1ull << (g() % bits));
    case 9: return old << 1;
    case 10: return g() % 65;                  // a small count
    default: return uint64_t(g()) << 32 | g();
    }
}

// Changes one field of one part of a record at `rec` (input offset) that
// must lie inside [0, limit).
bool change_field(uint8_t *data, size_t limit, size_t rec, const std::vector<Part> &parts, std::mt19937 &g)
{
    std::vector<std::pair<const Part *, const Field *>> fields;
    for (const Part &p : parts)
        for (size_t i = 0; i < p.count; ++i) fields.push_back({&p, &p.at(i)});
    if (fields.empty()) return false;
    const auto [p, f] = fields[g() % fields.size()];
    const size_t at = rec + p->base + f->offset + size_t(f->bytes) * (g() % f->count);
    if (at + f->bytes > limit) return false;
    const uint64_t word = get_le(data + at, f->bytes);
    const unsigned bits = f->width ? f->width : 8u * f->bytes;
    const uint64_t fmask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    const uint64_t old = (word >> f->shift) & fmask;
    const uint64_t v = new_value(old, bits, f->is_signed, g) & fmask;
    put_le(data + at, f->bytes, (word & ~(fmask << f->shift)) | (v << f->shift));
    return true;
}

bool mutate_node(uint8_t *data, size_t size, std::mt19937 &g)
{
    Span s;
    if (!find_section(data, size, ORU_SECTION_TYPE_HW_CFGS, &s) || s.bytes < ORU_HW_CFG_SIZE) return false;
    const size_t at = s.offset + (g() % (s.bytes / ORU_HW_CFG_SIZE)) * ORU_HW_CFG_SIZE;
    Kesu_HW_Config_V6 cfg;
    static_assert(sizeof cfg == ORU_HW_CFG_SIZE);
    std::memcpy(&cfg, data + at, sizeof cfg);
    const auto f = static_cast<kesu_cfg_field>(g() % KESU_CFG_FIELD_COUNT);
    const kesu_cfg_field_desc &d = kesu_cfg_field_info(f);
    const unsigned bits = d.width ? d.width : 1;
    const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    const uint64_t v = new_value(kesu_cfg_field_get_bits(&cfg, f), bits, false, g);
    kesu_cfg_field_set(&cfg, f, static_cast<int64_t>(v & mask));
    std::memcpy(data + at, &cfg, sizeof cfg);
    return true;
}

// The LAYER_IO entry `entry` (0: the model's own inputs and outputs) as an
// input offset, with its input and output counts; false when the section
// does not hold it.
bool layer_io_entry(const uint8_t *data, const Span &io, uint64_t entry, size_t *at, uint32_t *in, uint32_t *out)
{
    if (io.bytes < 4 || entry >= get_le(data + io.offset, 4) || 4 + 4 * (entry + 1) > io.bytes) return false;
    const uint64_t off = get_le(data + io.offset + 4 + 4 * entry, 4);
    if (off + 4 > io.bytes) return false;
    *in = uint32_t(get_le(data + io.offset + off, 2));
    *out = uint32_t(get_le(data + io.offset + off + 2, 2));
    if (off + 4 + 2 * uint64_t(*in + *out) > io.bytes) return false;
    *at = io.offset + size_t(off);
    return true;
}

// The input offset of a tensor descriptor of TENSOR_META picked by `g`.
bool pick_descriptor(const uint8_t *data, size_t size, std::mt19937 &g, size_t *at)
{
    Span t;
    if (!find_section(data, size, ORU_SECTION_TYPE_TENSOR_META, &t) || t.bytes < sizeof(oru_section_tensor_meta))
        return false;
    const size_t n = (t.bytes - sizeof(oru_section_tensor_meta)) / sizeof(oru_tensor_offline);
    if (n == 0) return false;
    *at = t.offset + sizeof(oru_section_tensor_meta) + (g() % n) * sizeof(oru_tensor_offline);
    return true;
}

// A tensor descriptor's recorded size set to 0: the runtime still binds (and
// a caller's port still holds) the bytes of its dims.
bool zero_tensor_size(uint8_t *data, size_t size, std::mt19937 &g)
{
    size_t at = 0;
    if (!pick_descriptor(data, size, g, &at)) return false;
    put_le(data + at + offsetof(oru_tensor_offline, size), 4, 0);
    return true;
}

// The input offset of the descriptor of tensor number `id`; false when none.
bool descriptor_of(const uint8_t *data, size_t size, int16_t id, size_t *at)
{
    Span t;
    if (id < 0 || !find_section(data, size, ORU_SECTION_TYPE_TENSOR_META, &t) ||
        t.bytes < sizeof(oru_section_tensor_meta))
        return false;
    const size_t n = (t.bytes - sizeof(oru_section_tensor_meta)) / sizeof(oru_tensor_offline);
    for (size_t i = 0; i < n; ++i) {
        const size_t d = t.offset + sizeof(oru_section_tensor_meta) + i * sizeof(oru_tensor_offline);
        if (get_le(data + d + offsetof(oru_tensor_offline, index), 2) == uint16_t(id)) {
            *at = d;
            return true;
        }
    }
    return false;
}

// One tensor moved to another space or port. With relocation entries that
// bind tensors, one of them gets another buffer id (scratch, persistent,
// constant data, one of the model's input or output ports, or any id) and an
// offset where another tensor lies; otherwise a descriptor takes another
// descriptor's home (its kind flags and offset), so that the two share
// bytes, or a home of another kind at its own offset.
bool relocate_tensor(uint8_t *data, size_t size, std::mt19937 &g)
{
    Span r, t;
    if (!find_section(data, size, ORU_SECTION_TYPE_TENSOR_META, &t) || t.bytes < sizeof(oru_section_tensor_meta))
        return false;
    const size_t n = (t.bytes - sizeof(oru_section_tensor_meta)) / sizeof(oru_tensor_offline);
    if (n == 0) return false;
    const auto descriptor = [&](size_t i) {
        return t.offset + sizeof(oru_section_tensor_meta) + i * sizeof(oru_tensor_offline);
    };
    const size_t other = descriptor(g() % n);
    const uint64_t other_offset = get_le(data + other + offsetof(oru_tensor_offline, mem_offset), 4);
    if (find_section(data, size, ORU_SECTION_TYPE_RELOCATION, &r) && r.bytes >= sizeof(oru_section_relocation) + 4) {
        const uint64_t in_base = get_le(data + r.offset + offsetof(oru_section_relocation, input_id_offset), 4);
        const uint64_t out_base = get_le(data + r.offset + offsetof(oru_section_relocation, output_id_offset), 4);
        const size_t table = r.offset + sizeof(oru_section_relocation);
        const uint64_t count = std::min<uint64_t>(get_le(data + table, 4), (r.bytes - (table - r.offset) - 4) / 16);
        std::vector<size_t> entries;
        for (uint64_t e = 0; e < count && entries.size() < 4096; ++e) {
            const size_t at = table + 4 + size_t(e) * 16;
            if (get_le(data + at, 4) == 3) entries.push_back(at);  // binds a tensor of the online list
        }
        if (!entries.empty() && g() % 4 != 0) {
            const size_t at = entries[g() % entries.size()];
            const uint64_t ids[] = {0, 1, 4, in_base, in_base + 1, out_base, out_base + 1, g() % 16};
            put_le(data + at + 8, 4, ids[g() % (sizeof ids / sizeof ids[0])]);
            put_le(data + at + 12, 4, g() % 2 ? (other_offset == ORU_TENSOR_NO_DATA ? 0 : other_offset) : 0);
            return true;
        }
    }
    const size_t at = descriptor(g() % n);
    constexpr uint32_t kKind = ORU_TENSOR_FLAG_CONSTANT | ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_PERSISTENT |
                               ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B;
    const uint64_t flags = get_le(data + at + offsetof(oru_tensor_offline, flags), 4);
    static const uint32_t kKinds[] = {ORU_TENSOR_FLAG_ACTIVATION, ORU_TENSOR_FLAG_PERSISTENT,
                                      ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_PERSISTENT, ORU_TENSOR_FLAG_CONSTANT};
    if (g() % 2 != 0) {
        const uint64_t other_flags = get_le(data + other + offsetof(oru_tensor_offline, flags), 4);
        put_le(data + at + offsetof(oru_tensor_offline, flags), 4, (flags & ~kKind) | (other_flags & kKind));
        put_le(data + at + offsetof(oru_tensor_offline, mem_offset), 4, other_offset);
    } else {
        put_le(data + at + offsetof(oru_tensor_offline, flags), 4,
               (flags & ~kKind) | kKinds[g() % (sizeof kKinds / sizeof kKinds[0])]);
    }
    return true;
}

// One tensor a layer writes, not a model port, given another element type:
// one of the table's or one outside it.
bool retype_intermediate(uint8_t *data, size_t size, std::mt19937 &g)
{
    std::vector<size_t> mids;
    for (int16_t id : written_tensors(data, size)) {
        size_t at = 0;
        if (!descriptor_of(data, size, id, &at)) continue;
        const uint64_t flags = get_le(data + at + offsetof(oru_tensor_offline, flags), 4);
        if ((flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) == 0) mids.push_back(at);
    }
    if (mids.empty()) return false;
    static const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 0, 8, 11, 16, 30, 255};
    const size_t at = mids[g() % mids.size()] + offsetof(oru_tensor_offline, type_info);
    const uint64_t word = get_le(data + at, 4);
    put_le(data + at, 4, (word & ~uint64_t(0xFF0)) | (uint64_t(kTypes[g() % (sizeof kTypes / sizeof kTypes[0])]) << 4));
    return true;
}

// One HW_JOB record given another's op: its node count and its places in
// HAL_META and HW_CFGS, so that two layers name the same op.
bool share_hw_op(uint8_t *data, size_t size, std::mt19937 &g)
{
    std::vector<size_t> jobs;
    for (const Span &l : layer_records(data, size))
        if (get_le(data + l.offset, 4) == ORU_LAYER_TYPE_HW_JOB && l.bytes >= sizeof(oru_op_layer_hw_offline))
            jobs.push_back(l.offset);
    if (jobs.size() < 2) return false;
    const size_t from = jobs[g() % jobs.size()], to = jobs[g() % jobs.size()];
    if (from == to) return false;
    for (size_t field : {offsetof(oru_op_layer_hw_offline, num_hw_cfgs), offsetof(oru_op_layer_hw_offline, offset_to_hal_op_meta),
                         offsetof(oru_op_layer_hw_offline, offset_to_hw_cfgs)})
        put_le(data + to + field, 4, get_le(data + from + field, 4));
    return true;
}

// The descriptors of the tensors the layers name (inputs and outputs), each
// once, as input offsets.
std::vector<size_t> named_descriptors(const uint8_t *data, size_t size)
{
    std::vector<size_t> out;
    Span io;
    if (!find_section(data, size, ORU_SECTION_TYPE_LAYER_IO, &io)) return out;
    const uint64_t entries = get_le(data + io.offset, 4);
    for (uint64_t e = 1; e < entries && e < 4096; ++e) {
        size_t at = 0, d = 0;
        uint32_t in = 0, n_out = 0;
        if (!layer_io_entry(data, io, e, &at, &in, &n_out)) break;
        for (uint32_t k = 0; k < in + n_out; ++k) {
            const int16_t id = int16_t(get_le(data + at + 4 + 2 * k, 2));
            if (descriptor_of(data, size, id, &d) && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
        }
    }
    return out;
}

// A descriptor's element bits and its row's plain bytes (the last dim's
// elements; 0 when the type or the rank is not one the runtime reads).
uint32_t descriptor_bits(const oru_tensor_offline &t) { return oru_tensor_offline_type_is_known(&t) ? oru_tensor_offline_get_elem_size_in_bits(&t) : 0; }
uint64_t descriptor_row(const oru_tensor_offline &t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(&t);
    if (n == 0 || n > ORU_TENSOR_MAX_DIMS || t.dims[n - 1] <= 0) return 0;
    return (uint64_t(uint32_t(t.dims[n - 1])) * descriptor_bits(t) + 7) / 8;
}

// A layout the descriptor's fields allow for one tensor a layer names.
bool change_layout(uint8_t *data, size_t size, std::mt19937 &g)
{
    const std::vector<size_t> named = named_descriptors(data, size);
    if (named.empty()) return false;
    const size_t at = named[g() % named.size()];
    oru_tensor_offline t;
    std::memcpy(&t, data + at, sizeof t);
    const uint64_t row = descriptor_row(t);
    const uint64_t room = (kesu_hw_bfmc_bound_unrounded(row) + 7) / 8;  // a compressed row's room, 8-byte units
    const uint64_t row_units = (row + 7) / 8;
    const uint32_t n = oru_tensor_offline_get_ndim(&t);
    switch (g() % 10) {
    case 0: {  // the row stride
        const uint64_t strides[] = {0, row_units, room, row_units + 1, room + 2, 2 * row_units + 1, g() % 0x10000};
        oru_tensor_offline_set_row_stride(&t, uint32_t(strides[g() % 7] & 0xFFFF));
        break;
    }
    case 1: {  // the slice stride (channel-sliced layouts): a slice of the rows or more
        const uint64_t rows =
            n >= 2 && n <= ORU_TENSOR_MAX_DIMS && t.dims[n - 2] > 0 ? uint64_t(t.dims[n - 2]) : 1;
        const uint64_t per = std::max<uint64_t>(oru_tensor_offline_get_row_stride(&t), row_units);
        const uint64_t strides[] = {0, rows * per, rows * per + 1, rows * room, g() % 0x10000};
        oru_tensor_offline_set_slice_stride(&t, uint32_t(strides[g() % 5] & 0xFFFF));
        break;
    }
    case 2: {  // the dims form: a named layout, or the default one with two slots exchanged
        static const uint32_t kForms[] = {ORU_DIMS_FORM_DEFAULT, ORU_DIMS_FORM_NWHC, ORU_DIMS_FORM_NHWC,
                                          ORU_DIMS_FORM_NCWH,    ORU_DIMS_FORM_CSF4, ORU_DIMS_FORM_CSF8};
        if (g() % 3 != 0) {
            t.dims_form = kForms[g() % 6];
        } else {
            uint32_t slots[5] = {0, 1, 2, 3, 4};
            std::swap(slots[g() % 5], slots[g() % 5]);
            t.dims_form = 0;
            for (uint32_t k = 0; k < 5; ++k) t.dims_form |= slots[k] << (4 * k);
        }
        break;
    }
    case 3: {  // the memory offset: the start, a small step on, another tensor's, none
        const size_t other = named[g() % named.size()];
        const uint32_t others = uint32_t(get_le(data + other + offsetof(oru_tensor_offline, mem_offset), 4));
        const uint32_t offsets[] = {0, t.mem_offset + 8, t.mem_offset + 16, t.mem_offset + 64, others, ORU_TENSOR_NO_DATA};
        t.mem_offset = offsets[g() % 6];
        break;
    }
    case 4: {  // the element type, with a width field that matches it or not
        static const uint32_t kTypes[] = {ORU_DATA_TYPE_U8,  ORU_DATA_TYPE_S8,  ORU_DATA_TYPE_U16, ORU_DATA_TYPE_S16,
                                          ORU_DATA_TYPE_S32, ORU_DATA_TYPE_U32, ORU_DATA_TYPE_S4,  ORU_DATA_TYPE_U4,
                                          ORU_DATA_TYPE_FLOAT32, ORU_DATA_TYPE_64_A};
        oru_tensor_offline_set_data_type(&t, kTypes[g() % 10]);
        const uint32_t bits = descriptor_bits(t);
        const uint32_t width = g() % 4 != 0 ? (bits >= 8 ? bits / 8 : 0) : g() % 16;
        t.type_info = (t.type_info & ~0xFu) | (width & 0xFu);
        break;
    }
    case 5: {  // the recorded size: 0, the dims' bytes, a byte or a row more, one byte less
        const uint64_t bytes = oru_tensor_offline_type_is_known(&t) ? oru_tensor_offline_get_size_in_bytes(&t) : 0;
        const uint64_t sizes[] = {0, bytes, bytes + 1, bytes + row, bytes + 64, bytes ? bytes - 1 : 1};
        t.size = uint32_t(sizes[g() % 6]);
        break;
    }
    case 6: {  // front and back skips
        const uint32_t front = g() % 3 != 0 ? g() % 3 : g() % 16, back = g() % 3 != 0 ? g() % 3 : g() % 16;
        t.dim_info = (t.dim_info & ~0xFF0u) | (front << 4) | (back << 8);
        break;
    }
    case 7: t.flags ^= ORU_TENSOR_FLAG_COMPRESSED; break;
    case 8: {  // a dim grown or shrunk by one, or set to 1
        if (n == 0 || n > ORU_TENSOR_MAX_DIMS) return false;
        int32_t &d = t.dims[g() % n];
        const int32_t dims[] = {d + 1, d > 1 ? d - 1 : 2, 1, d * 2};
        d = dims[g() % 4];
        break;
    }
    default: {  // the rank, one up or down, with a dim of 1 added in front
        if (n >= ORU_TENSOR_MAX_DIMS || g() % 2 == 0) {
            if (n <= 1) return false;
            oru_tensor_offline_set_ndim(&t, n - 1);
            std::memmove(&t.dims[0], &t.dims[1], sizeof(int32_t) * (ORU_TENSOR_MAX_DIMS - 1));
        } else {
            std::memmove(&t.dims[1], &t.dims[0], sizeof(int32_t) * (ORU_TENSOR_MAX_DIMS - 1));
            t.dims[0] = 1;
            oru_tensor_offline_set_ndim(&t, n + 1);
        }
        break;
    }
    }
    std::memcpy(data + at, &t, sizeof t);
    return true;
}

// A two-input layer's second operand: a broadcast row of the first's last
// dim, the first's full shape, a constant over the model's first constant
// bytes, or the two operands exchanged in the layer's I/O list.
bool change_operands(uint8_t *data, size_t size, std::mt19937 &g)
{
    Span io;
    if (!find_section(data, size, ORU_SECTION_TYPE_LAYER_IO, &io)) return false;
    std::vector<size_t> pairs;  // input offsets of the two ids
    const uint64_t entries = get_le(data + io.offset, 4);
    for (uint64_t e = 1; e < entries && e < 4096; ++e) {
        size_t at = 0;
        uint32_t in = 0, out = 0;
        if (!layer_io_entry(data, io, e, &at, &in, &out)) break;
        if (in >= 2) pairs.push_back(at + 4);
    }
    if (pairs.empty()) return false;
    const size_t ids = pairs[g() % pairs.size()];
    const int16_t a_id = int16_t(get_le(data + ids, 2)), b_id = int16_t(get_le(data + ids + 2, 2));
    const uint32_t how = g() % 4;
    if (how == 3) {
        put_le(data + ids, 2, uint16_t(b_id));
        put_le(data + ids + 2, 2, uint16_t(a_id));
        return true;
    }
    size_t a_at = 0, b_at = 0;
    if (!descriptor_of(data, size, a_id, &a_at) || !descriptor_of(data, size, b_id, &b_at)) return false;
    oru_tensor_offline a, b;
    std::memcpy(&a, data + a_at, sizeof a);
    std::memcpy(&b, data + b_at, sizeof b);
    const uint32_t n = oru_tensor_offline_get_ndim(&a);
    if (n == 0 || n > ORU_TENSOR_MAX_DIMS) return false;
    if (how == 2) {  // a constant: its bytes from the start of the constant data
        b.flags = (b.flags & ~(ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_PERSISTENT | ORU_TENSOR_FLAG_MODEL_IO_A |
                               ORU_TENSOR_FLAG_MODEL_IO_B)) |
                  ORU_TENSOR_FLAG_CONSTANT;
        b.mem_offset = 0;
    } else {  // the first operand's shape and layout, or its last dim alone
        std::memcpy(b.dims, a.dims, sizeof b.dims);
        b.dim_info = (b.dim_info & ~0xFu) | n;
        b.dims_form = a.dims_form;
        b.stride_info = how == 0 ? 0 : a.stride_info;
        if (how == 0)
            for (uint32_t k = 0; k + 1 < n; ++k) b.dims[k] = 1;
        if (oru_tensor_offline_type_is_known(&b)) b.size = uint32_t(oru_tensor_offline_get_size_in_bytes(&b));
    }
    std::memcpy(data + b_at, &b, sizeof b);
    return true;
}

// One option bit of a layer record's flags flipped.
bool flip_layer_option(uint8_t *data, size_t size, std::mt19937 &g)
{
    const std::vector<Span> recs = layer_records(data, size);
    if (recs.empty()) return false;
    static const uint32_t kOptions[] = {ORU_LAYER_FLAG_INCREMENTAL,   ORU_LAYER_FLAG_MAXOUT_CHANNELS_INNER,
                                        ORU_LAYER_FLAG_OUTPUT_TRANSPOSED, ORU_LAYER_FLAG_NO_OP_SKIPPABLE,
                                        ORU_LAYER_FLAG_SKIPPABLE,     ORU_LAYER_FLAG_KEEP_OUTPUT_A,
                                        ORU_LAYER_FLAG_KEEP_OUTPUT_B, ORU_LAYER_FLAG_STATEFUL,
                                        ORU_LAYER_FLAG_OFFLOAD};
    const size_t at = recs[g() % recs.size()].offset + offsetof(oru_op_layer_offline, flags);
    put_le(data + at, 4, get_le(data + at, 4) ^ kOptions[g() % (sizeof kOptions / sizeof kOptions[0])]);
    return true;
}

}  // namespace

std::vector<int16_t> written_tensors(const uint8_t *data, size_t size)
{
    std::vector<int16_t> written;
    Span io;
    if (!find_section(data, size, ORU_SECTION_TYPE_LAYER_IO, &io)) return written;
    const uint64_t entries = get_le(data + io.offset, 4);
    for (uint64_t e = 1; e < entries && e < 4096; ++e) {
        size_t at = 0;
        uint32_t in = 0, out = 0;
        if (!layer_io_entry(data, io, e, &at, &in, &out)) break;
        for (uint32_t k = 0; k < out; ++k) {
            const int16_t id = int16_t(get_le(data + at + 4 + 2 * (in + k), 2));
            if (id >= 0 && std::find(written.begin(), written.end(), id) == written.end()) written.push_back(id);
        }
    }
    return written;
}

size_t list_model_output(uint8_t *data, size_t size, size_t max_size, int16_t id)
{
    size_t h = 0, sh = 0;
    Span io, t;
    if (id < 0 || !find_header(data, size, &h) || !find_section_header(data, size, ORU_SECTION_TYPE_LAYER_IO, &sh) ||
        !find_section(data, size, ORU_SECTION_TYPE_LAYER_IO, &io) ||
        !find_section(data, size, ORU_SECTION_TYPE_TENSOR_META, &t) || t.bytes < sizeof(oru_section_tensor_meta))
        return 0;
    size_t model_at = 0;
    uint32_t in = 0, out = 0;
    if (!layer_io_entry(data, io, 0, &model_at, &in, &out) || out >= 0xFFFF) return 0;
    // The section moves to the model's end, 16-byte aligned, with the grown
    // model entry after its old bytes.
    const size_t grown = 4 + 2 * (size_t(in) + out + 1);
    const size_t start = (size + 15) & ~size_t(15);
    const size_t entry = (io.bytes + 3) & ~size_t(3);
    const size_t end = start + entry + grown;
    if (end > max_size || end - h > UINT32_MAX) return 0;
    std::memset(data + size, 0, start - size);
    std::memmove(data + start, data + io.offset, io.bytes);
    std::memset(data + start + io.bytes, 0, entry - io.bytes);
    uint8_t *e = data + start + entry;
    put_le(e, 2, in);
    put_le(e + 2, 2, out + 1);
    std::memmove(e + 4, data + model_at + 4, 2 * (size_t(in) + out));
    put_le(e + 4 + 2 * (size_t(in) + out), 2, uint16_t(id));
    put_le(data + start + 4, 4, entry);  // the model's entry
    put_le(data + sh + offsetof(oru_section_header, data_offset), 4, start - h);
    put_le(data + sh + offsetof(oru_section_header, data_size), 4, end - start);
    put_le(data + h + offsetof(oru_model_header, model_size), 4, end - h);
    // Marked as a model output, as a listed one must be.
    const size_t n = (t.bytes - sizeof(oru_section_tensor_meta)) / sizeof(oru_tensor_offline);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *d = data + t.offset + sizeof(oru_section_tensor_meta) + i * sizeof(oru_tensor_offline);
        if (get_le(d + offsetof(oru_tensor_offline, index), 2) != uint16_t(id)) continue;
        const uint64_t flags = get_le(d + offsetof(oru_tensor_offline, flags), 4);
        put_le(d + offsetof(oru_tensor_offline, flags), 4,
               flags | ORU_TENSOR_FLAG_ACTIVATION | ORU_TENSOR_FLAG_MODEL_IO_B);
        break;
    }
    return end;
}

size_t add_model_output(uint8_t *data, size_t size, size_t max_size, uint32_t seed)
{
    std::mt19937 g(seed);
    const std::vector<int16_t> written = written_tensors(data, size);
    return written.empty() ? 0 : list_model_output(data, size, max_size, written[g() % written.size()]);
}

bool mutate_record(uint8_t *data, size_t size, RecordKind kind, uint32_t seed)
{
    std::mt19937 g(seed);
    switch (kind) {
    case RecordKind::kNodeConfig: return mutate_node(data, size, g);
    case RecordKind::kHalMeta: {
        const std::vector<MetaRecord> recs = meta_records(data, size);
        if (recs.empty()) return false;
        const MetaRecord &r = recs[g() % recs.size()];
        return change_field(data, size, r.offset, r.parts, g);
    }
    case RecordKind::kLayer: {
        const std::vector<Span> recs = layer_records(data, size);
        if (recs.empty()) return false;
        const Span &r = recs[g() % recs.size()];
        return change_field(data, r.offset + r.bytes, r.offset, layer_parts(data + r.offset), g);
    }
    case RecordKind::kTensor: {
        size_t at = 0;
        return pick_descriptor(data, size, g, &at) && change_field(data, size, at, {part(0, kTensor)}, g);
    }
    case RecordKind::kTensorSize: return zero_tensor_size(data, size, g);
    case RecordKind::kTensorPlace: return relocate_tensor(data, size, g);
    case RecordKind::kElementType: return retype_intermediate(data, size, g);
    case RecordKind::kSharedOp: return share_hw_op(data, size, g);
    case RecordKind::kLayout: return change_layout(data, size, g);
    case RecordKind::kOperands: return change_operands(data, size, g);
    case RecordKind::kLayerOption: return flip_layer_option(data, size, g);
    case RecordKind::kPlatform: {
        Span p;
        if (!find_section(data, size, ORU_SECTION_TYPE_PLATFORM_INFO, &p)) return false;
        return change_field(data, p.offset + p.bytes, p.offset, {part(0, kPlatform)}, g);
    }
    }
    return false;
}

// True when an 8- or 16-bit output (u8, s8, s16) of layer `entry` of
// LAYER_IO (entry k + 1 is GRAPH's record k) has a clip range (`min`, `max`)
// other than its element type's whole range.
static bool output_clip_range_narrowed(const uint8_t *data, size_t size, uint64_t entry)
{
    Span io;
    size_t at = 0;
    uint32_t in = 0, out = 0;
    if (!find_section(data, size, ORU_SECTION_TYPE_LAYER_IO, &io) || !layer_io_entry(data, io, entry, &at, &in, &out))
        return false;
    for (uint32_t k = 0; k < out; ++k) {
        size_t d = 0;
        if (!descriptor_of(data, size, int16_t(get_le(data + at + 4 + 2 * (in + k), 2)), &d)) continue;
        const uint32_t type = oru_tensor_offline_get_data_type(reinterpret_cast<const oru_tensor_offline *>(data + d));
        const int16_t lo = int16_t(get_le(data + d + offsetof(oru_tensor_offline, min), 2));
        const int16_t hi = int16_t(get_le(data + d + offsetof(oru_tensor_offline, max), 2));
        if ((type == ORU_DATA_TYPE_U8 && (lo != 0 || hi != 255)) ||
            (type == ORU_DATA_TYPE_S8 && (lo != -128 || hi != 127)) ||
            (type == ORU_DATA_TYPE_S16 && (lo != -32768 || hi != 32767)))
            return true;
    }
    return false;
}

// True when offloaded layer `k` (its record at `rec`) computes, by design,
// other bytes than its host form reads from the same file, so that clearing
// its offload flag gives no reference:
// - SUPERCONV_v5, SUPERDECONV_v5 and SUPERGEMM_v5: their weights are stored in
//   the cores' form (reordered, scattered or tiled), which the host operator
//   reads as plain weights;
// - LAYERNORM_v5: its gamma holds a {mean, scale} pair per column for the
//   cores, one 16-bit scale per column for the host;
// - SUPERMUL (both versions) with a product shift: the cores round the
//   shifted product (half up), the host truncates it;
// - SUPERSCALE: past the input's edge the host clamps to the edge pixel, the
//   cores pad;
// - SOFTMAX and the fused layers of the post-processing chain (element-wise,
//   pooling, DIRECTPP) with a u8, s8 or s16 output whose clip range is not
//   the element type's whole range: the host clips every output value to the
//   output descriptor's `min` and `max`, while the translation gives the
//   nodes no clip range and their output stage saturates to the element
//   type's range;
// - GRU with such an output: the host clips Y to that range and its
//   recurrent product reads the previous step's h from the clipped Y, so
//   from the first value past the range on every later step follows the
//   clip; the step chain's output node saturates to the element type's
//   range and carries the unclipped h.
// Every other layer type and form is judged against its twin.
static bool host_form_differs(const uint8_t *data, size_t size, size_t k, const Span &rec)
{
    const uint8_t *r = data + rec.offset;
    switch (get_le(r, 4)) {
    case ORU_LAYER_TYPE_SUPERCONV_v5:
    case ORU_LAYER_TYPE_SUPERDECONV_v5:
    case ORU_LAYER_TYPE_SUPERGEMM_v5:
    case ORU_LAYER_TYPE_LAYERNORM_v5:
    case ORU_LAYER_TYPE_SUPERSCALE: return true;
    case ORU_LAYER_TYPE_SUPERMUL:
    case ORU_LAYER_TYPE_SUPERMUL_v5:
        if (rec.bytes >= sizeof(SuperElem_Offline) &&
            r[offsetof(SuperElem_Offline, props) + offsetof(SuperLayerProps, cu_out_r_shift)] != 0)
            return true;
        return output_clip_range_narrowed(data, size, k + 1);
    case ORU_LAYER_TYPE_GRU:
    case ORU_LAYER_TYPE_SOFTMAX:
    case ORU_LAYER_TYPE_SUPERADD_v5:
    case ORU_LAYER_TYPE_SUPERSUB_v5:
    case ORU_LAYER_TYPE_SUPERMIN:
    case ORU_LAYER_TYPE_SUPERMAX:
    case ORU_LAYER_TYPE_SUPERAVGPOOL_v5:
    case ORU_LAYER_TYPE_SUPERMAXPOOL_v5:
    case ORU_LAYER_TYPE_DIRECTPP: return output_clip_range_narrowed(data, size, k + 1);
    default: return false;
    }
}

int host_twin(uint8_t *data, size_t size)
{
    Span graph;
    if (!find_section(data, size, ORU_SECTION_TYPE_GRAPH, &graph)) return -1;
    const std::vector<Span> recs = layer_records(data, size);
    for (size_t k = 0; k < recs.size(); ++k) {
        const Span &r = recs[k];
        if (get_le(data + r.offset, 4) == ORU_LAYER_TYPE_HW_JOB) return -1;
        const bool offloaded = (get_le(data + r.offset + offsetof(oru_op_layer_offline, flags), 4) &
                                ORU_LAYER_FLAG_OFFLOAD) != 0;
        if (offloaded && host_form_differs(data, size, k, r)) return -1;
    }
    // Nothing left for the accelerator: the header names none (an
    // accelerator model with no layer to offload is refused at apply, and
    // the accelerator's version sets the buffers' alignment).
    size_t h = 0;
    if (!find_header(data, size, &h)) return -1;
    data[h + offsetof(oru_model_header, model_target)] = 0;
    data[h + offsetof(oru_model_header, kesu_version)] = 0;
    int cleared = 0;
    for (const Span &r : recs) {
        const size_t at = r.offset + offsetof(oru_op_layer_offline, flags);
        const uint64_t flags = get_le(data + at, 4);
        if ((flags & ORU_LAYER_FLAG_OFFLOAD) == 0) continue;
        put_le(data + at, 4, flags & ~uint64_t(ORU_LAYER_FLAG_OFFLOAD));
        ++cleared;
    }
    return cleared;
}

}  // namespace accel_fuzz
