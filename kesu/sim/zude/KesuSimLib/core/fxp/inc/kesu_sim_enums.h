// Codes through which the simulator reads a node configuration. The values are
// the hardware's; the HAL writes the same codes.
#pragma once

#include "kesu_sim_types.h"

// The operation type, width codes and decoded widths are the node
// configuration's own enumerations, shared with the HAL and the driver.
#include "kesu_hw_cfg_types.h"

// Signedness bit of an operand (inputType, outputType, weightType).
enum Data_Type : u8 {
    UNSIGNED = 0,
    SIGNED = 1,
};

// Result of every simulator operation on a node (job runner, operators, node
// walker).
typedef enum {
    KESU_SUCCESS = 0,
    KESU_FAIL = 1,
    KESU_MEMORY_NOT_ALIGNED = 2,
    KESU_MEMORY_BOUND_ERROR = 3,
    KESU_UNSUPPORTED_OP = 4,
    KESU_UNSUPPORTED_PARAMETER = 5,
    KESU_HW_SPEC_VIOLATION = 6,
    KESU_MEMORY_ALLOC_ERROR = 7,
} Kesu_RESULT;
