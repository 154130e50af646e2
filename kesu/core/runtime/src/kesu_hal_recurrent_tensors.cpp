// LSTM and GRU ops against the tensors bound to them: x and Y may hold no
// byte past what the record's steps, batch and sizes give and the op's nodes
// reach (worked out at op init). Kept apart from the rest of the recurrent
// code so that the size check at binding needs nothing else of it.
#include <algorithm>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"

HAL_RESULT kesu_hal_recurrent_check_tensors(const kesu_hal_client_op_list *op, const uint64_t *in_sizes, uint32_t n_in,
                                            const uint64_t *out_sizes, uint32_t n_out) {
    if (op == nullptr) return HAL_FAIL;
    const char *name = op->layer_type == KESU_HAL_GRU ? "GRU" : "LSTM";
    const uint64_t x = n_in > 0 && in_sizes != nullptr ? in_sizes[0] : 0;
    const uint64_t y = n_out > 0 && out_sizes != nullptr ? out_sizes[0] : 0;
    // Bytes of x past these the op never reads; bytes of Y past these it
    // never writes.
    const uint64_t x_used = std::max(op->rec_x_bytes, op->rec_in_extent[0]);
    const uint64_t y_used = std::max(op->rec_y_bytes, op->rec_out_extent[0]);
    // A record of no steps or no batch gives 0 bytes: then only what the
    // nodes reach counts (the extents are known whenever binding gets here).
    KESU_HAL_ENSURE(x == 0 || !op->extents_known || x <= x_used, HAL_UNSUPPORTED_PARAMETER,
                    "%s layer %u: its record's steps, batch and input size take %llu bytes of x, its tensor has %llu",
                    name, (unsigned)op->layer_index, (unsigned long long)x_used, (unsigned long long)x);
    KESU_HAL_ENSURE(y == 0 || !op->extents_known || y <= y_used, HAL_UNSUPPORTED_PARAMETER,
                    "%s layer %u: its record's steps, batch and hidden size give %llu bytes of Y, its tensor has %llu",
                    name, (unsigned)op->layer_index, (unsigned long long)y_used, (unsigned long long)y);
    return HAL_SUCCESS;
}
