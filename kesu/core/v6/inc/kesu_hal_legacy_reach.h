// How far the nodes of an op planned by the online-configured HAL reach into
// the buffers the caller bound to it. A layer whose description disagrees with
// its tensors (a window, a stride or a row count that makes more output than
// the output tensor holds) is planned without complaint; this check stops it
// before any node runs.
#pragma once

#include <cstdint>

#include "kesu_hal_legacy.h"
#include "kesu_hal_node_spans.h"

namespace hal_legacy {

// One buffer the caller owns: [start, start + size). `name` appears in the
// refusal line; `written` marks a buffer the op writes (an output), and
// `elems` (from `start`; a piece of 0 bytes when not judged) the bytes of it
// a reader needs, which the op's nodes must write.
typedef struct {
    uint64_t start;
    uint64_t size;
    const char *name;
    bool written;
    kesu_hal_byte_grid elems;
} kesu_hal_reach_region;

// Walks every hardware node of the op and, for each of its input, weight and
// output accesses, finds the region the access starts in (the widest one when
// regions overlap). A write must end inside it; a read inside it rounded up
// to 16 bytes (the cores fetch whole 16-byte units). Reads from a buffer the
// op writes are its own data read back and are not checked, nor are accesses
// that start in none of the regions (the unified buffer, the op's own static
// memory) or nodes whose transfers the accelerator's operand rules do not
// cover. One line and HAL_UNSUPPORTED_PARAMETER on the first access that runs
// past its region. Then the bytes the nodes store into each region with
// `elems` must cover them: one line naming the first byte left unwritten
// otherwise. A node writing one compressed stream per row (or channel
// slice) counts for the plain bytes its streams encode, each at its row's
// place. A region a node writes bytes into that cannot be placed (packed
// rows, a circular buffer), an op with a node the span rules do
// not cover, an op that stores into its process scratch (its results reach
// the output through the host) and a recurrent op (its nodes move from step
// to step) are not judged; but a convolution-family op that stages its
// output rows in the process scratch (rows that are not whole 8-byte units,
// copied out whole by the host) must write every byte of the staged rows
// there, the line naming the first byte of the process scratch left
// unwritten.
HAL_RESULT kesu_hal_op_check_reach_legacy(kesu_hal_t halh, const kesu_hal_reach_region *regions, uint32_t n_regions);

// How far one node reaches past each of its buffer addresses into the
// caller's tensors, over all its repetitions, by the operand rules of its
// configuration (the rules that size the cores' transfers): the samples of
// the back skip that pads a matrix or element-wise row are left out, as are
// bias and post-processing parameters. An input `prev` loops back is read
// from the core. False for a node the rules do not cover.
bool kesu_hal_node_tensor_reach_legacy(const Kesu_HW_Config_V6 *cfg, const Kesu_HW_Config_V6 *prev,
                                       uint64_t reach[KESU_HAL_NUM_BUFS]);

// Whether a node of the op stores its output into the core's unified buffer
// (a scratch-buffer session keeps it there for the next layer of its job)
// rather than to memory.
bool kesu_hal_op_keeps_output_on_core_legacy(kesu_hal_t halh);

}  // namespace hal_legacy
