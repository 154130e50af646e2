// Cycle and bandwidth estimates of the ops of an online-configured chain.
//
// The walk visits the nodes of each chosen op in chain order (software job
// sets are counted off and skipped) and either adds the bytes each node moves
// per memory type (GET_BW) or the cycles each node takes per memory class and
// core (GET_CYCLES), with the node models of kesu_hal_cycle_calc.h. In
// GET_CYCLES mode a client callback registered on the chain's context hears
// HAL_EVENT_KESU_NODE_INFO for every node of an op not yet reported (once per
// op) and HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO for every node.
//
// Bus parameters of an op: row KESU_CYCLE_PARAMS_ROW_TCM of calc_params and
// bus_utilization[1] when its input, weight and output all lie in TCM, else
// row KESU_CYCLE_PARAMS_ROW_DEFAULT and bus_utilization[0].
//
// A failure returns at once; counters keep what was added before it.
#pragma once

#include <cstdint>

#include "kesu_hal_jobs.h"
#include "kesu_hal_cycle_calc.h"
#include "kesu_hal_legacy.h"

namespace hal_legacy {

typedef enum : uint32_t { GET_BW = 0, GET_CYCLES = 1 } call_type_t;

// Memory classes of the cycle results (first index).
inline constexpr uint32_t KESU_CYCLE_MEM_CLASSES = 3;

// Clears BW and adds the bytes of op `op_idx` of the chain (-1: every op).
// An index past the chain adds nothing. HAL_FAIL for a missing BW.
HAL_RESULT kesu_hal_calc_bw(kesu_hal_t halh, int32_t op_idx, uint64_t BW[TOTAL_MEM_TYPES]);
// Clears kesu_cycles and adds the cycles of op `op_idx` (-1: every op) at the
// given bus utilisations ([0] ops not wholly in TCM, [1] ops wholly in TCM).
HAL_RESULT kesu_hal_calc_cycle(kesu_hal_t halh, int32_t op_idx, const float *bus_utilization,
                               uint64_t kesu_cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES],
                               kesu_hal_cycle_clk_info_t *cycleh);
// The walk itself; adds to the counters of the mode without clearing them.
// HAL_FAIL for a missing handle, result array of the mode, bus utilisations
// or (GET_CYCLES) cycle handle, a missing per-node record and an operation
// type no model covers ("ERR Invalid opType"); HAL_SUCCESS for a chain
// without ops.
HAL_RESULT kesu_hal_calc_cycle_bw(kesu_hal_t halh, int32_t op_idx, const float *bus_utilization,
                                  uint64_t kesu_cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES],
                                  uint64_t BW[TOTAL_MEM_TYPES], call_type_t call_type,
                                  kesu_hal_cycle_clk_info_t *p_cycle_info);

}  // namespace hal_legacy
