// How far the nodes of an op planned by the online-configured HAL reach into
// the buffers the caller bound to it. A layer whose description disagrees with
// its tensors (a window, a stride or a row count that makes more output than
// the output tensor holds) is planned without complaint; this check stops it
// before any node runs.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"

namespace hal_legacy {

// One buffer the caller owns: [start, start + size). `name` appears in the
// refusal line; `written` marks a buffer the op writes (an output).
typedef struct {
    uint64_t start;
    uint64_t size;
    const char *name;
    bool written;
} kesu_hal_reach_region;

// Walks every hardware node of the op and, for each of its input, weight and
// output accesses, finds the region the access starts in (the widest one when
// regions overlap). A write must end inside it; a read inside it rounded up
// to 16 bytes (the cores fetch whole 16-byte units). Reads from a buffer the
// op writes are its own data read back and are not checked, nor are accesses
// that start in none of the regions (the unified buffer, the op's own static
// memory) or nodes whose transfers the accelerator's operand rules do not
// cover. One line and HAL_UNSUPPORTED_PARAMETER on the first access that runs
// past its region.
HAL_RESULT kesu_hal_op_check_reach_legacy(kesu_hal_t halh, const kesu_hal_reach_region *regions, uint32_t n_regions);

}  // namespace hal_legacy
