// The offline metadata chain of the HAL_META section.
//
// Every accelerator layer of a model compiled for the offline path has a chain
// of metadata records in HAL_META: a common record, then the op-type record
// (recurrent ops continue with the records of their sub-operations). Records
// lie one after the other; each starts on a 4-byte boundary and its size is a
// multiple of 4. The records are a file format: fixed little-endian layouts,
// read through the packed structs below (their offsets are checked at compile
// time) and the bit accessors beside them.
//
// Everything in a model is outside input: every record is read only after the
// bytes it occupies are known to lie inside its section, and every count and
// offset is checked against the section before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DazevADOd_V6_config.h"
#include "kesu_hal_conv_types.h"
#include "kesu_hal_layer_types.h"
#include "kesu_hw_cfg_types.h"

typedef enum {
    COMMON_METADATA_V0 = 0,
    ELEMWISE_METADATA_V0 = 1,
    GEMM_METADATA_V0 = 2,
    SOFTMAX_METADATA_V0 = 3,
    LAYERNORM_METADATA_V0 = 4,
    LSTM_METADATA_V0 = 5,
    GRU_METADATA_V0 = 6,
    CONV_METADATA_V0 = 7,
    MAX_METADATA_ID_0xFFFF = 8,  // this id and every id above it is invalid
} kesu_hal_meta_struct_id;

#pragma pack(push, 1)

typedef struct {
    uint16_t metadata_id;
} metadata_header;

// Common record (id 0): 24 bytes, then `num_hw_lists` u16 node counts, then
// `offset_table_size` bytes the HAL skips.
typedef struct {
    uint16_t metadata_id;
    uint8_t layer_type;         // KESU_HAL_LAYER_TYPE
    uint8_t link_bits;          // link_type_prev_op 0-2, link_type_next_op 3-5
    uint32_t metadata_size;     // as compiled; not read
    uint32_t offset_table_size;
    uint8_t ubuf_bits[4];       // input_ubuf_en (12 bits), output_ubuf_en (8), ubuf_layer_type (2),
                                // is_using_sb_clear_node (1), num_sw_jobs (2), reserved (7)
    uint16_t num_hw_lists;
    uint8_t padding[6];
    // uint16_t num_hw_nodes_per_list[num_hw_lists]; then the offset table
} kesu_hal_common_metadata;

// Element-wise record (id 1): 28 bytes.
typedef struct {
    uint16_t metadata_id;
    uint8_t flags0;  // input_interleave_en 0, is_wgt_scalar 1, is_matrix_op 2, M4_position 3-5
    uint8_t flags1;  // M0_present .. M4_present, bits 0-7
    uint32_t N;
    uint32_t K;
    uint32_t B;
    uint16_t N_max;
    uint16_t K_max;
    uint16_t max_jobs_per_cfg;
    uint16_t positions;  // M0, M1_asec, M1_bsec, M2, M3 positions, 3 bits each
    int32_t reserved2;
} kesu_hal_elemwise_op_metadata;

// GEMM record (id 2): 40 bytes, then `num_wgt_tiles` u32 tile sizes.
typedef struct {
    uint16_t metadata_id;
    uint16_t N_splits;
    uint8_t flags;  // split_type 0-1, gemm_out_trans 2
    uint8_t padding[3];
    uint32_t B;
    uint32_t N;
    uint32_t M;
    uint32_t K;
    uint32_t B_wgt;
    uint16_t M_splits;
    uint16_t N_res;
    uint16_t M_res;
    uint16_t N_max;
    uint16_t M_max;
    uint16_t num_wgt_tiles;
    // uint32_t tile_size[num_wgt_tiles];
} kesu_hal_gemm_op_metadata;

// Softmax record (id 3): 16 bytes the HAL does not read beyond the id.
typedef struct {
    uint16_t metadata_id;
    uint8_t body[14];
} kesu_hal_softmax_op_metadata;

// Layer-norm record (id 4): 16 bytes.
typedef struct {
    uint16_t metadata_id;
    uint16_t padding;
    uint32_t N;
    uint32_t K;
    uint32_t flags;  // is_matrix_mode 0, num_k_jobs 1-6, is_using_sb_loopback 7
} kesu_hal_layernorm_op_metadata;

// LSTM record (id 5): 28 bytes.
typedef struct {
    uint16_t metadata_id;
    uint16_t num_seq;
    uint16_t num_nodes;
    uint16_t num_input;
    uint16_t batch_word;  // num_batch 0-13, is_using_rpt_ll 14, is_using_multi_seq_gemm_opt 15
    uint16_t core_op_metadata_size;
    uint16_t init_op_metadata_size;
    uint8_t num_cfg_init_ops[2];
    uint8_t num_cfg_core_ops[9];
    uint8_t flags;  // direction 0, is_stateful 1
    uint8_t padding[2];
} kesu_hal_lstm_op_metadata;

// GRU record (id 6): 28 bytes.
typedef struct {
    uint16_t metadata_id;
    uint16_t num_seq;
    uint16_t num_nodes;
    uint16_t num_input;
    uint16_t batch_word;
    uint16_t core_op_metadata_size;
    uint16_t init_op_metadata_size;
    uint8_t flags;  // direction 0, is_stateful 1
    uint8_t num_cfg_init_ops[2];
    uint8_t num_cfg_core_ops[10];
    uint8_t padding;
} kesu_hal_gru_op_metadata;

// Convolution record (id 7): a 12-byte header and a body (see kesu_hal_get_conv_meta_size).
typedef struct {
    uint16_t metadata_id;
    uint16_t padding;
    uint8_t flags4;  // wgt_reuse 0, input_streaming_on 1, is_depthwise 2, is_incremental 3, offload_out_bitw_limit 4-7
    uint8_t flags5;  // bias_on 0, BN_on 1, prelu_on 2, in_line_pool_type 3-5, preserve_out 6, in_buf_need_align 7
    uint8_t flags6;  // out_buf_need_align 0, split_info_present 1, align_info_present 2, no_output_loopback 3,
                     // dual_core_split_on 4, in_channel_slice_on 5, wgt_compression_on 6, reuse_wgts_to_next_node 7
    uint8_t flags7;  // global_pool_on 0, sub_slice_mode 1, Co_padding_on 2, rpt_wgt_reuse 3,
                     // out_channel_slice_on 4, rpt_list_start 5, rpt_list_end 6
    uint16_t align_info_offset;   // from the start of the body
    uint16_t incrml_info_offset;  // from the start of the body
} kesu_hal_conv_op_metadata;

typedef struct {
    uint32_t next_split_offset_out1;
    uint32_t next_split_offset_out;
    uint32_t next_split_offset_in1;
    uint32_t next_split_offset_in;
    uint16_t Xi;
    uint16_t Yi;
    uint8_t pad_x[2];
    uint8_t pad_y[2];
    uint8_t num_actv_splits;
    uint8_t num_out_chan_splits;
    uint8_t conv_split_type;  // ConvActvSplitType
    uint8_t Co_split_repeat_count;
    int16_t Xo_Xi_delta;
    uint16_t kernel_size;
    uint16_t num_out_chan_per_split;
    uint16_t rpt_word;  // X_Y_split_rpt_node_mode 0-7, alternate_rpt_node_en 8, use_rpt_list 9
} Conv_split_info;

typedef struct {
    uint32_t num_splits_word;  // num_splits 0-7, next_split_offset_out1 8-31
    uint32_t next_split_offset_out;
    uint32_t next_split_offset_in1;
    uint32_t next_split_offset_in;
} Conv_XY_split_Xsplit_info;

typedef struct {
    uint16_t Yi;
    uint16_t Xi;
    uint16_t Yo;
    uint8_t stride_x;
    uint8_t stride_y;
    uint32_t in_row_word;   // in_row_size 0-17, in_row_stride 18-31
    uint32_t out_row_word;  // out_row_size 0-17, out_row_stride 18-31
    uint32_t in_scratch_offset;
    uint32_t out_scratch_offset;
} Conv_row_align_info;

// Size queries: a record's size asked before the record exists.
typedef struct {
    uint16_t metadata_id;
} meta_size_query;

typedef struct {
    uint16_t metadata_id;
    uint16_t num_hw_lists;
    uint32_t offset_table_size;
} common_meta_v0_size_query;

typedef struct {
    uint16_t metadata_id;
    uint16_t padding;
    uint32_t num_tiles;
} gemm_meta_v0_size_query;

typedef struct {
    uint16_t metadata_id;
    uint16_t num_HW_jobs;
    uint8_t split_type;
    uint8_t padding;
    uint16_t num_out_chan_splits;
    uint8_t flags;  // split_info_present 0, is_incremental 1, in_buf_need_align 2, out_buf_need_align 3,
                    // wgt_compression_on 4
    uint8_t padding2;
} conv_meta_v0_size_query;

#pragma pack(pop)

static_assert(sizeof(kesu_hal_common_metadata) == 24 && offsetof(kesu_hal_common_metadata, num_hw_lists) == 16);
static_assert(offsetof(kesu_hal_common_metadata, offset_table_size) == 8);
static_assert(sizeof(kesu_hal_elemwise_op_metadata) == 28 && offsetof(kesu_hal_elemwise_op_metadata, N_max) == 16);
static_assert(sizeof(kesu_hal_gemm_op_metadata) == 40 && offsetof(kesu_hal_gemm_op_metadata, M_splits) == 28);
static_assert(sizeof(kesu_hal_softmax_op_metadata) == 16);
static_assert(sizeof(kesu_hal_layernorm_op_metadata) == 16 && offsetof(kesu_hal_layernorm_op_metadata, flags) == 12);
static_assert(sizeof(kesu_hal_lstm_op_metadata) == 28 && offsetof(kesu_hal_lstm_op_metadata, flags) == 25);
static_assert(offsetof(kesu_hal_lstm_op_metadata, num_cfg_core_ops) == 16);
static_assert(sizeof(kesu_hal_gru_op_metadata) == 28 && offsetof(kesu_hal_gru_op_metadata, num_cfg_core_ops) == 17);
static_assert(sizeof(kesu_hal_conv_op_metadata) == 12 && offsetof(kesu_hal_conv_op_metadata, align_info_offset) == 8);
static_assert(sizeof(Conv_split_info) == 36 && offsetof(Conv_split_info, conv_split_type) == 26);
static_assert(sizeof(Conv_XY_split_Xsplit_info) == 16);
static_assert(sizeof(Conv_row_align_info) == 24);
static_assert(sizeof(common_meta_v0_size_query) == 8 && sizeof(gemm_meta_v0_size_query) == 8);
static_assert(sizeof(conv_meta_v0_size_query) == 10);

// ---- Bit fields of the records ---------------------------------------------

inline uint8_t meta_link_type_prev_op(const kesu_hal_common_metadata *m) { return m->link_bits & 7u; }
inline uint8_t meta_link_type_next_op(const kesu_hal_common_metadata *m) { return (m->link_bits >> 3) & 7u; }
inline uint16_t meta_input_ubuf_en(const kesu_hal_common_metadata *m) {
    return (uint16_t)((m->ubuf_bits[0] | (m->ubuf_bits[1] << 8)) & 0xFFFu);
}
inline uint8_t meta_output_ubuf_en(const kesu_hal_common_metadata *m) {
    return (uint8_t)((m->ubuf_bits[1] >> 4) | ((m->ubuf_bits[2] & 0xFu) << 4));
}
inline uint8_t meta_ubuf_layer_type(const kesu_hal_common_metadata *m) { return (m->ubuf_bits[2] >> 4) & 3u; }
inline uint8_t meta_is_using_sb_clear_node(const kesu_hal_common_metadata *m) { return (m->ubuf_bits[2] >> 6) & 1u; }
inline uint8_t meta_num_sw_jobs(const kesu_hal_common_metadata *m) {
    return (uint8_t)((m->ubuf_bits[2] >> 7) | ((m->ubuf_bits[3] & 1u) << 1));
}
// The node count of list `i` (the caller keeps i below num_hw_lists).
inline uint16_t meta_num_hw_nodes(const kesu_hal_common_metadata *m, uint32_t i) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(m) + sizeof(kesu_hal_common_metadata) + 2 * i;
    return (uint16_t)(p[0] | (p[1] << 8));
}

inline uint16_t lstm_meta_num_batch(const kesu_hal_lstm_op_metadata *m) { return m->batch_word & 0x3FFFu; }
inline uint8_t lstm_meta_is_using_rpt_ll(const kesu_hal_lstm_op_metadata *m) { return (m->batch_word >> 14) & 1u; }
inline uint8_t lstm_meta_is_multi_seq_gemm_opt(const kesu_hal_lstm_op_metadata *m) {
    return (m->batch_word >> 15) & 1u;
}
inline uint8_t lstm_meta_is_stateful(const kesu_hal_lstm_op_metadata *m) { return (m->flags >> 1) & 1u; }
inline uint8_t gru_meta_is_using_rpt_ll(const kesu_hal_gru_op_metadata *m) { return (m->batch_word >> 14) & 1u; }
inline uint8_t gru_meta_is_multi_seq_gemm_opt(const kesu_hal_gru_op_metadata *m) {
    return (m->batch_word >> 15) & 1u;
}
inline uint8_t gru_meta_is_stateful(const kesu_hal_gru_op_metadata *m) { return (m->flags >> 1) & 1u; }

inline uint8_t conv_meta_is_incremental(const kesu_hal_conv_op_metadata *m) { return (m->flags4 >> 3) & 1u; }
inline uint8_t conv_meta_in_buf_need_align(const kesu_hal_conv_op_metadata *m) { return (m->flags5 >> 7) & 1u; }
inline uint8_t conv_meta_out_buf_need_align(const kesu_hal_conv_op_metadata *m) { return m->flags6 & 1u; }
inline uint8_t conv_meta_split_info_present(const kesu_hal_conv_op_metadata *m) { return (m->flags6 >> 1) & 1u; }
inline uint8_t conv_meta_align_info_present(const kesu_hal_conv_op_metadata *m) { return (m->flags6 >> 2) & 1u; }
inline uint8_t conv_meta_wgt_compression_on(const kesu_hal_conv_op_metadata *m) { return (m->flags6 >> 6) & 1u; }

// ---- Sizes ---------------------------------------------------------------------

uint32_t kesu_hal_get_common_meta_size(uint32_t num_hw_lists, uint32_t offset_table_size);
uint32_t kesu_hal_get_elemwise_meta_size(void);
uint32_t kesu_hal_get_gemm_meta_size(uint32_t num_tiles);
uint32_t kesu_hal_get_softmax_meta_size(void);
uint32_t kesu_hal_get_layernorm_meta_size(void);
uint32_t kesu_hal_get_lstm_base_meta_size(void);
uint32_t kesu_hal_get_gru_base_meta_size(void);
uint32_t kesu_hal_get_conv_meta_size(uint32_t num_hw_jobs, uint32_t split_type, uint32_t num_out_chan_splits,
                                     uint8_t split_info_present, uint8_t is_incremental, uint8_t in_buf_need_align,
                                     uint8_t out_buf_need_align, uint8_t wgt_compression_on);

// One section of the model buffer: the bytes [begin, end).
typedef struct {
    const uint8_t *begin;
    const uint8_t *end;
} kesu_hal_section_t;

// Size of a metadata record. With a record, `section` must hold it: the record
// is read only where it lies inside the section, and a record that reaches past
// the section's end is refused. A query's counts replace the record's for the
// common, GEMM and convolution records; with only a query the size comes from
// the query. Every refusal prints one "ERR " line and gives HAL_FAIL.
HAL_RESULT kesu_hal_get_meta_size(const kesu_hal_section_t *section, const void *record, const void *query,
                                  uint32_t *size);

// The record after `record` (its address plus its size), checked like
// kesu_hal_get_meta_size. The next record may start exactly at the section's
// end (the chain then ends there).
HAL_RESULT kesu_hal_get_next_metadata(const kesu_hal_section_t *section, const void *record, const void **next);

// ---- One op's place in the model ---------------------------------------------

// Where one op's metadata and node configurations lie, each with the section
// that bounds it.
typedef struct {
    kesu_hal_section_t hal_meta;  // the HAL_META section
    kesu_hal_section_t hw_cfgs;   // the HW_CFGS section (or the instance's copy of it)
    const kesu_hal_common_metadata *op_meta;  // the op's common record
    Kesu_HW_Config_V6 *first_cfg;             // the op's first node configuration
    uint32_t num_hw_cfgs;                     // node configurations the model gives the op
    uint8_t input_compressed;                 // the op's input tensor holds compressed activations
} kesu_hal_op_src_t;

// Fills `op` from a hardware-job layer's offsets into the two sections; each
// offset must lie inside its section. The input counts as not compressed
// until the caller, who knows the op's tensors, says otherwise.
HAL_RESULT kesu_hal_op_src_locate(const kesu_hal_section_t *hal_meta, uint32_t offset_to_hal_op_meta,
                                  const kesu_hal_section_t *hw_cfgs, uint32_t offset_to_hw_cfgs,
                                  uint32_t num_hw_cfgs, kesu_hal_op_src_t *op);

// What the checked metadata of one op says.
typedef struct {
    const kesu_hal_common_metadata *common;
    const void *op_record;     // the op-type record after the common record
    uint16_t op_record_id;
    uint32_t num_hw_lists;
    uint32_t num_nodes;        // sum of the lists' node counts
} kesu_hal_op_meta_view_t;

// Checks one op's metadata against its sections before anything uses it: the
// op's records lie inside HAL_META (the common record, the op-type record and,
// for recurrent ops, their sub-operation records), there is at least one list,
// no list is empty, the lists add up to the op's configuration count, the
// configurations are 64-byte aligned and all of them lie inside HW_CFGS, the
// convolution record's block offsets lie inside its body, and a recurrent op
// has its own record. One "ERR " line and HAL_FAIL on the first violation.
HAL_RESULT kesu_hal_op_meta_check(const kesu_hal_op_src_t *op, kesu_hal_op_meta_view_t *view);

// The inputs (bit i: input i) that the op's own nodes write before any of its
// nodes reads them, from its metadata: an LSTM's cell state when its
// initialisation jobs load it, and a recurrent op's scratch input of
// precomputed input products when lead nodes fill it. 0 for other ops and
// for metadata that fails kesu_hal_op_meta_check.
uint32_t kesu_hal_op_self_written_inputs(const kesu_hal_op_src_t *src);

// The buffer a stateful recurrent op keeps from one run to the next besides
// the h it carries itself in Y's state slot: an LSTM's cell state (input 5)
// and a GRU's 32-bit state (output 3). Its initialisation jobs write it at
// reset only; every later run starts from what the run before left there.
// Its index among the op's inputs (*is_output 0) or outputs (1); -1 for an op
// that is not stateful, for other ops and for metadata that fails
// kesu_hal_op_meta_check.
int32_t kesu_hal_op_kept_state(const kesu_hal_op_src_t *src, uint8_t *is_output);
