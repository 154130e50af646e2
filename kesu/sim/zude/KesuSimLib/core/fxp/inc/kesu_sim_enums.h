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
