// The room of an op's compressed output rows (see the source file).
#pragma once

#include <cstdint>

#include "kesu_hal_legacy_internal.h"

namespace hal_legacy {

// Refuses, with one line, an op one of whose nodes (from `first` on, every
// job set) is to compress an output the cores store plain (a GEMM node's, a
// rotation's), or writes compressed rows whose largest streams do not fit
// the room each row has.
HAL_RESULT kesu_hal_op_streams_fit(kesu_hal_job_set_t *first, uint32_t layer);

// Refuses, with one line, an op whose first `n` nodes from the view's first
// on write compressed streams into the output at `out` (`out_size` bytes)
// that may reach past its end.
HAL_RESULT kesu_hal_op_cmpr_output_fits(kesu_hal_job_set_t *view, uint32_t n, uint64_t out, uint64_t out_size,
                                        uint32_t layer);

}  // namespace hal_legacy
