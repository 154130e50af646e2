// Result codes of the simulated core: every node operation returns one.
#pragma once

typedef enum {
    KESU_SUCCESS = 0,
    KESU_FAIL = 1,                   // a refused transfer or loop-back, a failed read
    KESU_MEMORY_NOT_ALIGNED = 2,     // an operand address off its boundary
    KESU_MEMORY_BOUND_ERROR = 3,     // a transfer outside accelerator memory or its array
    KESU_UNSUPPORTED_OP = 4,         // operation type 20 or above
    KESU_UNSUPPORTED_PARAMETER = 5,  // a width or combination the operator cannot compute
    KESU_HW_SPEC_VIOLATION = 6,      // a configuration outside what the hardware accepts
    KESU_MEMORY_ALLOC_ERROR = 7,     // an operand that could not be read into the core
} Kesu_RESULT;
