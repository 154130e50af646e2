// The room an op's compressed output rows take: each node that writes its
// rows as streams must leave every row's largest stream room before the next
// row (judged once the nodes are planned, never by the data of a run), and
// the op's output tensor must hold the room the core moves for them, at
// least the largest streams of its last rows with their padding (judged when
// the output is bound). Re-bindings move the
// nodes as a whole, and their reach past the 4 GB the cores address counts
// at least the same room through the nodes' output spans.
#include "kesu_hal_legacy_cmpr_room.h"

#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_rows.h"

namespace hal_legacy {

HAL_RESULT kesu_hal_op_streams_fit(kesu_hal_job_set_t *first, uint32_t layer) {
    uint32_t node = 0, plain_type = UINT32_MAX;
    kesu_hal_stream_rows bad{};
    bool refused = false;
    for_each_hw_node(first, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        // The cores store a GEMM node's or a rotation's output plain
        // whatever the flag: its readers would take the rows for streams.
        const Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        const uint32_t t = hw_cfg_get_op_type(cfg);
        if (kesu_cfg_field_get_bits(cfg, KESU_CFG_out_cmprs_en) != 0 && kesu_hal_node_stores_output(cfg) &&
            (t == GEMM_V2_OP || t == CV_ROTATION_OP)) {
            plain_type = t;
            return false;
        }
        kesu_hal_stream_rows sr;
        if (kesu_hal_node_stream_rows(rec->config_ptr, &sr) && !sr.fit) {
            bad = sr;
            refused = true;
            return false;
        }
        node++;
        return true;
    });
    KESU_HAL_ENSURE(plain_type == UINT32_MAX, HAL_UNSUPPORTED_PARAMETER,
                    "ERR layer %u: node %u of operation type %u is to compress its output, which the core cannot do "
                    "for it",
                    layer, node, plain_type);
    KESU_HAL_ENSURE(!refused || !bad.rows_fit, HAL_UNSUPPORTED_PARAMETER,
                    "ERR layer %u: node %u repeats its compressed rows %llu bytes apart; one run's streams may need "
                    "%llu bytes, more than that",
                    layer, node, (unsigned long long)bad.repeat_stride, (unsigned long long)bad.run);
    KESU_HAL_ENSURE(!refused, HAL_UNSUPPORTED_PARAMETER,
                    "ERR layer %u: node %u writes compressed %s of %llu bytes %llu bytes apart; a %s's stream may "
                    "need %llu bytes, more than its room",
                    layer, node, bad.slices ? "channel slices" : "rows", (unsigned long long)bad.row,
                    (unsigned long long)bad.stride, bad.slices ? "slice" : "row", (unsigned long long)bad.stream);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_cmpr_output_fits(kesu_hal_job_set_t *view, uint32_t n, uint64_t out, uint64_t out_size,
                                        uint32_t layer) {
    if (out == 0) return HAL_SUCCESS;
    uint32_t node = 0, bad = UINT32_MAX;
    uint64_t end = 0;
    for_each_hw_node(view, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        if (node >= n) return false;
        kesu_hal_stream_rows sr;
        // Only the nodes whose streams start inside the op's output: the
        // others write the op's working buffers.
        const uint64_t at = rec->outputAddr;
        kesu_hal_buf_span s;
        if (kesu_hal_node_stream_rows(rec->config_ptr, &sr) && at >= out && at - out < out_size &&
            kesu_hal_node_spans(rec->config_ptr, &s) == ::HAL_SUCCESS) {
            // The caller's tensor holds at least the plain rows the node
            // would store (a view into a larger buffer holds them at its
            // row stride); the core moves the room the output size rule
            // gives the streams (a single row its whole stride), and the
            // largest streams with their padding never less.
            const uint64_t plain = at - out + kesu_hw_act_rows_span(sr.rows, sr.row, sr.stride);
            const uint64_t reach = at - out + s.span[KESU_HAL_BUF_OUT];
            if (reach > out_size && reach > plain) {
                bad = node;
                end = reach;
                return false;
            }
        }
        node++;
        return true;
    });
    KESU_HAL_ENSURE(bad == UINT32_MAX, HAL_MEMORY_BOUND_ERROR,
                    "ERR layer %u: node %u's compressed output streams may take %llu bytes of the output, which holds "
                    "%llu",
                    layer, bad, (unsigned long long)end, (unsigned long long)out_size);
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
