// Bytes an op moves per memory type, for the bandwidth vote of its client.
//
// Each node adds its input and output bytes once per repetition, and its
// weight, bias and post-processing bytes once unless it reuses the previous
// node's weights, plus once more per repetition unless it keeps them across
// its repetitions. Sizes come from the node record (64-bit arithmetic); the
// memory type of each buffer is the one last bound to the op.
#pragma once

#include <cstdint>

#include "kesu_hal_process.h"

// Counters by memory type (mem_type_t).
inline constexpr uint32_t TOTAL_MEM_TYPES = 3;
// Cycle results [memory class][core]: the memory class is 1 when input, weight
// and output of the op all lie in TCM; the core index is 1 for core id 2.
inline constexpr uint32_t KESU_CYCLE_CORES = 2;

// Adds one node's bytes to BW. `loopback_en` is the node's loopback bit: a
// looped-back node with its output write disabled moves no output bytes.
HAL_RESULT kesu_hal_get_bw(const kesu_config_virt_addr_info_t *p_virt_addrs, const kesu_hal_client_op_list *op_list,
                           uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en);
// The same for an op described by its memory-type bits alone (the layout of
// kesu_hal_client_op_list::mem_types: in 0, wgt 1, out 2, offset 3, pp_buf 4),
// as the online-configured path keeps them.
HAL_RESULT kesu_hal_get_bw_mem_types(const kesu_config_virt_addr_info_t *p_virt_addrs, uint8_t mem_types,
                                     uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en);
// Clears BW and adds the bytes of every hardware node of one op of the
// offline-compiled path (software job sets are skipped). 0 for an op without
// jobs, HAL_FAIL when a per-node record or configuration is missing.
HAL_RESULT kesu_hal_op_calc_bw(const kesu_hal_client_op_list *halh, uint64_t BW[TOTAL_MEM_TYPES]);
