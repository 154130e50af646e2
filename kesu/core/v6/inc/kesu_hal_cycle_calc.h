// Cycle estimates of single nodes, shared by both HAL paths.
//
// Three timing models, one per node family (convolution family, element-wise,
// matrix product), predict how many core cycles a node takes from its geometry,
// its operand widths and a row of bus parameters. They are chains of
// single-precision terms; the convolution model also reads lookup tables that
// are built once per estimator handle. The walk over an op chain that sums
// the estimates (and raises the node events) belongs to the HAL path that owns
// the chain; the bytes each node moves are counted by the byte counter of kesu_hal_jobs.h.
//
// Guarded arithmetic: every bus utilisation that reaches a model is raised to
// at least KESU_CYCLE_MIN_UTILIZATION (a utilisation of 0 would divide by
// zero), and a model's single-precision result is converted to a count that is
// never negative, never above KESU_CYCLE_MAX (infinite results saturate there)
// and 0 for NaN; the repeat factor and the sums saturate as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesu_hw_cfg_intf.h"

// ---- Bus parameters -------------------------------------------------------------------

// One row of bus parameters; utilisations in thousandths.
typedef struct {
    uint16_t RD_delay;
    uint16_t RD_untlization;
    uint16_t RD_concurrent_utli;
    uint16_t WR_done_delay;
    uint16_t WR_untlization;
    uint16_t WR_concurrent_util;
    uint16_t Transaction_Size;
    uint16_t bus_width;
} kesu_cycle_calc_params_t;

inline constexpr uint32_t KESU_CYCLE_CALC_PARAM_ROWS = 5;
// Row 3 serves ops whose input, weight and output all lie in TCM, row 0 every
// other op.
inline constexpr uint32_t KESU_CYCLE_PARAMS_ROW_DEFAULT = 0;
inline constexpr uint32_t KESU_CYCLE_PARAMS_ROW_TCM = 3;
extern const kesu_cycle_calc_params_t calc_params[KESU_CYCLE_CALC_PARAM_ROWS];

// Lowest utilisation a model divides by (one thousandth, the tables' unit).
inline constexpr float KESU_CYCLE_MIN_UTILIZATION = 0.001f;
// Largest cycle count an estimate can give (2^63).
inline constexpr uint64_t KESU_CYCLE_MAX = 1ull << 63;

// ---- Lookup tables of the convolution model -----------------------------------------------

// One column: `len` rows of float data or of int data (the other is null).
typedef struct {
    int len;
    float *f;
    int *i;
} VECTOR_SF_STRUCT;

// A table: its columns in order; the first column holds the keys.
inline constexpr int KESU_CYCLE_MAX_TABLE_COLS = 13;
typedef struct {
    int cols;
    VECTOR_SF_STRUCT *col[KESU_CYCLE_MAX_TABLE_COLS];
} MATRIX_SF_STRUCT;

// Column indices of table F37:R46 (column F is the key (G << 16) | (H << 8) | I).
enum : int {
    CYCLE_COL_F = 0, CYCLE_COL_G, CYCLE_COL_H, CYCLE_COL_I, CYCLE_COL_J, CYCLE_COL_K, CYCLE_COL_L,
    CYCLE_COL_M, CYCLE_COL_N, CYCLE_COL_O, CYCLE_COL_P, CYCLE_COL_Q, CYCLE_COL_R,
};
inline constexpr int CYCLE_F37_ROWS = 10;
inline constexpr int CYCLE_V82_ROWS = 18;

typedef struct {
    VECTOR_SF_STRUCT MY_VECTOR_F37_TO_F46, MY_VECTOR_G37_TO_G46, MY_VECTOR_H37_TO_H46, MY_VECTOR_I37_TO_I46,
        MY_VECTOR_J37_TO_J46, MY_VECTOR_K37_TO_K46, MY_VECTOR_L37_TO_L46, MY_VECTOR_M37_TO_M46,
        MY_VECTOR_N37_TO_N46, MY_VECTOR_O37_TO_O46, MY_VECTOR_P37_TO_P46, MY_VECTOR_Q37_TO_Q46,
        MY_VECTOR_R37_TO_R46;
    VECTOR_SF_STRUCT MY_VECTOR_V82_TO_V99, MY_VECTOR_W82_TO_W99, MY_VECTOR_Y82_TO_Y99, MY_VECTOR_Z82_TO_Z99;
    MATRIX_SF_STRUCT *MY_MATRIX_F37_TO_R46;  // columns F to R
    MATRIX_SF_STRUCT *MY_MATRIX_V82_TO_W99;  // V, W
    MATRIX_SF_STRUCT *MY_MATRIX_Y82_TO_Z99;  // Y, Z
    // The arrays behind the columns (each owned by its column).
    float *MY_VECTOR_W82_TO_W99_DATA, *MY_VECTOR_Z82_TO_Z99_DATA;
    int *MY_VECTOR_F37_TO_F46_DATA, *MY_VECTOR_G37_TO_G46_DATA, *MY_VECTOR_H37_TO_H46_DATA,
        *MY_VECTOR_I37_TO_I46_DATA, *MY_VECTOR_J37_TO_J46_DATA, *MY_VECTOR_K37_TO_K46_DATA,
        *MY_VECTOR_L37_TO_L46_DATA, *MY_VECTOR_M37_TO_M46_DATA, *MY_VECTOR_N37_TO_N46_DATA,
        *MY_VECTOR_O37_TO_O46_DATA, *MY_VECTOR_P37_TO_P46_DATA, *MY_VECTOR_Q37_TO_Q46_DATA,
        *MY_VECTOR_R37_TO_R46_DATA, *MY_VECTOR_V82_TO_V99_DATA, *MY_VECTOR_Y82_TO_Y99_DATA;
} CYCLE_CONV_CONTEXT;

typedef void *(*kesu_hal_calloc_fn_t)(size_t count, size_t size);
typedef void (*kesu_hal_free_fn_t)(void *ptr);

// The estimator handle: the convolution tables and the free function of the
// allocator that built it. Its tables never change after init.
typedef struct {
    CYCLE_CONV_CONTEXT conv_ctx;
    kesu_hal_free_fn_t mem_free_fn_ptr;
} kesu_hal_cycle_clk_info_t;

// Allocates the handle with `mem_calloc_fn_ptr`, builds the tables and stores
// the handle in *p_cycleh. HAL_FAIL after an "ERR " line when an argument is
// missing or an allocation fails (nothing is left allocated then).
HAL_RESULT kesu_hal_init_cycle_calc_handle(kesu_hal_cycle_clk_info_t **p_cycleh, kesu_hal_calloc_fn_t mem_calloc_fn_ptr,
                                           kesu_hal_free_fn_t mem_free_fn_ptr);
// Frees the tables and the handle with the stored free function. HAL_FAIL for none.
HAL_RESULT kesu_hal_deinit_cycle_calc_handle(kesu_hal_cycle_clk_info_t *p_cycleh);
HAL_RESULT cycle_conv_init(CYCLE_CONV_CONTEXT *ctx, kesu_hal_calloc_fn_t mem_calloc_fn_ptr);
void cycle_conv_deinit(CYCLE_CONV_CONTEXT *ctx, kesu_hal_free_fn_t mem_free_fn_ptr);

// Spreadsheet lookups: with a negative row cache, search the table's first
// column for `key` and remember the row; answer column `column` of the cached
// row. A key that is not in the table prints a "DBG " line and answers from the
// table's first row (which the cache then holds), so no read ever leaves the
// table. A column out of range, or of the other data kind, answers 0.
int VLOOKUP_I(int key, const MATRIX_SF_STRUCT *table, int column, int *row_cache);
float VLOOKUP_F(int key, const MATRIX_SF_STRUCT *table, int column, int *row_cache);
int MIN_I_2(int a, int b);
int MIN_I_3(int a, int b, int c);
int MIN_I_4(int a, int b, int c, int d);
int MAX_I_2(int a, int b);
int MAX_I_3(int a, int b, int c);
int MAX_I_4(int a, int b, int c, int d);
float MIN_F_2(float a, float b);
float MIN_F_3(float a, float b, float c);
float MIN_F_4(float a, float b, float c, float d);
float MAX_F_2(float a, float b);
float MAX_F_3(float a, float b, float c);
float MAX_F_4(float a, float b, float c, float d);

// ---- Model inputs --------------------------------------------------------------------------

// Bus parameters of one op as the models take them (fractions, cycles, bytes).
typedef struct {
    float rd_delay;          // read delay
    float done_delay;        // write-done delay
    float bus_util;          // read-only and write-only utilisation
    float concurrent_rd;     // concurrent read utilisation
    float concurrent_wr;     // concurrent write utilisation
    float transaction_size;  // bytes
} kesu_cycle_bus_t;

typedef struct {
    uint32_t core;  // kesu_hal_core_type: 2 big, 1 mid, 0 small (a larger value counts as big)
    uint32_t N, K;
    uint32_t A, W, O;  // input, second-operand and output widths in bits
    uint8_t bias, bn, constant, loopback, add, pp;
} kesu_cycle_elem_in_t;

typedef struct {
    uint32_t core;
    uint32_t N, M, K;
    uint32_t A, W, O;
    uint8_t bias, bn, rwdp, loopback, interleaved;
} kesu_cycle_gemm_in_t;

typedef struct {
    uint32_t core;
    uint32_t a, wg, o;  // input, weight and output widths in bits
    uint32_t Ci, Xi, Yi, Ko, Kc, Kx, Ky, Sx, Sy, dx, dy;
    uint32_t pad_top, pad_bottom, pad_left, pad_right;
    uint8_t streaming, bn, bias, act, pooling, transposed, inline_x, inline_y;
} kesu_cycle_conv_in_t;

// The models' single-precision cycle counts (one pass of the node, before
// the repeat factor). Utilisations are guarded first.
float cycle_elem_cycles_calc(const kesu_cycle_bus_t *bus, const kesu_cycle_elem_in_t *in);
float cycle_gemm_cycles_calc(const kesu_cycle_bus_t *bus, const kesu_cycle_gemm_in_t *in);
float cycle_conv_cycles_calc(const CYCLE_CONV_CONTEXT *ctx, const kesu_cycle_bus_t *bus,
                             const kesu_cycle_conv_in_t *in);

// A model's result as a count: truncated, NaN and negatives 0, at most KESU_CYCLE_MAX.
uint64_t kesu_hal_cycles_to_u64(float cycles);
// a x b and a + b, saturating at KESU_CYCLE_MAX and UINT64_MAX respectively.
uint64_t kesu_hal_cycles_mul_sat(uint64_t a, uint64_t b);
uint64_t kesu_hal_cycles_add_sat(uint64_t a, uint64_t b);

// ---- Node events ------------------------------------------------------------------------------

// Payload of HAL_EVENT_KESU_NODE_INFO (4096), cleared before each node.
typedef struct {
    uint16_t layer_index;
    uint16_t node_idx;        // running number of the node within the op, from 0
    uint16_t total_nodes;     // the op's job count
    uint16_t linked_list_id;  // the job set's id
    uint8_t hw_op_type;
    uint8_t info_type : 1;    // 1 matrix-product and element-wise nodes, 0 convolution family
    uint8_t in_mem_type : 1;
    uint8_t out_mem_type : 1;
    uint8_t wgt_mem_type : 1;
    uint8_t reserved0 : 4;
    uint8_t act_dw, wgt_dw, output_dw;  // widths in bits
    uint32_t N, K, M, Xi, Yi, Ci, Kx, Ky, Kc, Ko, Xo, Yo, Co, Xd, Yd, Xs, Ys;
    uint8_t pad_x, pad_y;  // left plus right, top plus bottom
    uint16_t channel_first_format : 1;
    uint16_t activation_stream : 1;
    uint16_t inline_x : 1;
    uint16_t inline_y : 1;
    uint16_t pooling_en : 1;
    uint16_t transpose_conv : 1;
    uint16_t pp_en : 1;
    uint16_t reserved1 : 1;
    uint16_t enable_constant : 1;
    uint16_t bias : 1;
    uint16_t BN : 1;
    uint16_t non_linear_act : 1;
    uint16_t linear_act : 1;
    uint16_t is_linked_to_prev_op : 1;
    uint16_t core_type : 2;
    uint8_t repeat;
    uint8_t loopback : 1;
    uint8_t in_line_max : 1;
    uint8_t co_m_padding : 4;
    uint8_t RWDP : 1;
    uint8_t interleaved_wgt : 1;
} hal_event_kesu_node_info_t;

// Payload of HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO (4097), one per node.
typedef struct {
    uint16_t layer_index;
    uint16_t node_idx;
    uint16_t total_nodes;     // left 0
    uint16_t linked_list_id;  // left 0
    float rd_only_bus_utilization;
    float wr_only_bus_utilization;
    float concurrent_rd_utilization;
    float concurrent_wr_utilization;
    uint16_t msf_transaction_size_bytes;
    uint16_t msf_rd_delay_cycles;
    uint16_t msf_done_delay_cycles;
    uint64_t kesu_core_cycles;
    uint64_t bw_cycles[2];  // the node's bytes in DDR and in TCM
} hal_event_offline_clk_bw_calc_info_t;

// ---- One node ------------------------------------------------------------------------------------

// Read the node's parameters through the accessors, run the family's model and
// store (count x (repeat count + 1)) in *result; fill `node_info` (when given)
// with the node's parameters. HAL_FAIL for a missing node or result (and for a
// missing context of the convolution model).
HAL_RESULT kesu_hal_get_core_cycles_conv(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                         float bus_util, float concurrent_rd, float concurrent_wr,
                                         uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                         const CYCLE_CONV_CONTEXT *ctx, kesu_hal_core_type core_type,
                                         hal_event_kesu_node_info_t *node_info);
HAL_RESULT kesu_hal_get_core_cycles_elemwise(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                             float bus_util, float concurrent_rd, float concurrent_wr,
                                             uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                             kesu_hal_core_type core_type, hal_event_kesu_node_info_t *node_info);
HAL_RESULT kesu_hal_get_core_cycles_gemm(const Kesu_HW_Config_V6 *node, uint32_t rd_delay, uint32_t done_delay,
                                         float bus_util, float concurrent_rd, float concurrent_wr,
                                         uint32_t transaction_size, uint64_t *result, uint8_t loopback,
                                         kesu_hal_core_type core_type, hal_event_kesu_node_info_t *node_info);

// Node families by operation type (types above 19 belong to none).
inline constexpr uint32_t KESU_CYCLE_CONV_TYPES = 0x3d070;  // 4 5 6 12 14 15 16 17
inline constexpr uint32_t KESU_CYCLE_ELEM_TYPES = 0xc2380;  // 7 8 9 13 18 19
inline constexpr uint32_t KESU_CYCLE_GEMM_TYPES = 0x80c;    // 2 3 11
