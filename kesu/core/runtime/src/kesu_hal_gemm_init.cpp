// GEMM ops of the offline path: the walk that gives every node the offsets of
// the output rows, weight split and batch it covers.
//
// The product writes B batches of an N x M output from an N x K input and
// B_wgt weight batches of M x K. A node covers N_l rows of one weight split of
// M_l rows, r + 1 times. The visiting order is the model builder's, by split
// type: 0 tiled weights batch by batch, 1 repeats across batches, 2 and 3
// repeats within a batch.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

uint64_t calc_tile_offset(uint32_t m_idx, uint32_t b_idx, uint32_t tiles_per_batch, const uint32_t *tile_size) {
    const uint64_t count = (uint64_t)m_idx + (uint64_t)b_idx * tiles_per_batch;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; i++) sum += tile_size[i];
    return sum;
}

namespace {

struct GemmWalk {
    kesu_hal_node_cursor cur;
    const kesu_hal_gemm_op_metadata *m;
    const uint32_t *tiles;  // the tile-size table (4-byte aligned with the record)
    uint32_t num_tiles;
    bool trans;
    // Dimensions of the last node visited, strides of the last node read.
    uint64_t n_l = 0, m_l = 0, s_in = 0, s_w = 0, s_out = 0, out_b = 0;
    bool has_bias = false, has_pp = false;
    uint64_t bias = 0, pp = 0;  // the current weight split's offsets

    GemmWalk(kesu_hal_job_set_t *set, const kesu_hal_gemm_op_metadata *meta, uint32_t limit)
        : cur(set, limit), m(meta),
          tiles(reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(meta) +
                                                   sizeof(kesu_hal_gemm_op_metadata))),
          num_tiles(meta->num_wgt_tiles), trans(((meta->flags >> 2) & 1u) != 0) {}

    void read_dims(const Kesu_HW_Config_V6 *cfg) {
        n_l = hw_cfg_get_N(cfg);
        m_l = hw_cfg_get_M(cfg);
        out_b = hw_cfg_get_out_bw(cfg);
        has_bias = hw_cfg_is_bias_en(cfg) != 0;
        has_pp = hw_cfg_is_pp_buf_set(cfg) != 0;
    }
    void read_strides(const Kesu_HW_Config_V6 *cfg) {
        s_in = hw_cfg_get_in_row_stride(cfg);
        s_w = hw_cfg_get_wgt_row_stride(cfg);
        s_out = hw_cfg_get_out_row_stride(cfg);
    }
    HAL_RESULT put(uint64_t in, uint64_t wgt, uint64_t out) {
        const uint32_t which = KESU_HAL_OFF_IN | KESU_HAL_OFF_WGT | KESU_HAL_OFF_OUT | (has_bias ? KESU_HAL_OFF_BIAS : 0) |
                               (has_pp ? KESU_HAL_OFF_PP : 0);
        return kesu_hal_set_node_offsets(cur.node, which, in, wgt, out, bias, pp);
    }
    HAL_RESULT tile_offset(uint32_t m_idx, uint32_t b_idx, uint32_t per_batch, uint64_t *off) const {
        const uint64_t count = (uint64_t)m_idx + (uint64_t)b_idx * per_batch;
        KESU_HAL_ENSURE(count <= num_tiles, HAL_FAIL, "GEMM weight tile %llu lies past the %u tiles of the op",
                        (unsigned long long)count, num_tiles);
        *off = calc_tile_offset(m_idx, b_idx, per_batch, tiles);
        return HAL_SUCCESS;
    }
    // Output advance of one row block of N_l rows.
    uint64_t row_block_out() const { return trans ? out_b * n_l / 8 : n_l * s_out; }
    // Output columns of one weight split, and one batch's output.
    uint64_t split_out() const { return trans ? s_out * m_l : out_b * m_l / 8; }
    uint64_t batch_out() const { return trans ? s_out * m->M : s_out * m->N; }
    void next_split() {
        if (has_bias) bias += m_l * 4;
        if (has_pp) pp += m_l * 4;
    }

    // A column of nodes down the output rows from (in, wgt, out); *in_end
    // receives where the input ends. The column must cover the record's rows
    // exactly, every node with the weight rows of the column's first node:
    // rows left out keep whatever the output held, rows past N land in the
    // next batch's place, and a node with other weight rows computes a
    // different split's product. `tile` (none without a tile table) is the
    // bytes the record gives the split's weights: a node reading more would
    // take the next split's weights as its own.
    HAL_RESULT column(uint64_t in, uint64_t wgt, uint64_t out, uint64_t *in_end, const uint32_t *tile = nullptr) {
        uint64_t rows = 0, split_m = 0;
        bool first = true;
        while (rows < m->N && !cur.done()) {
            const Kesu_HW_Config_V6 *cfg = cur.cfg();
            read_dims(cfg);
            read_strides(cfg);
            const uint64_t m_rows = kesu_hal_node_weight_rows(cfg);
            if (first) split_m = m_rows;
            if (m_rows != split_m)
                note("GEMM node covers %llu weight rows, the split's first node %llu", (unsigned long long)m_rows,
                     (unsigned long long)split_m);
            check_node(cfg, tile);
            first = false;
            const uint64_t times = (uint64_t)hw_cfg_get_repeat_cnt(cfg) + 1;
            if (put(in, wgt, out) != HAL_SUCCESS) return HAL_FAIL;
            in += n_l * s_in * times;
            out += row_block_out() * times;
            rows += n_l * times;
            cur.next();
            if (n_l == 0) break;  // a node without rows ends the column
        }
        if (rows != m->N)
            note("GEMM nodes of a weight split cover %llu rows, the op has %u", (unsigned long long)rows, m->N);
        col_m = split_m;
        *in_end = in;
        return HAL_SUCCESS;
    }
    // The weight rows of the last column walked.
    uint64_t col_m = 0;

    // A node takes whole rows of the record's K (the walk has no column
    // splits), then its weights must fill the tile of its split (none: no
    // tile table).
    void check_node(const Kesu_HW_Config_V6 *cfg, const uint32_t *tile) {
        uint32_t front = 0, back = 0;
        hw_cfg_get_skip_cnt_in(cfg, &front, &back);
        const uint64_t k = hw_cfg_get_K(cfg), kept = k > (uint64_t)front + back ? k - front - back : 0;
        if (kept != m->K)
            note("GEMM node computes over %llu of its %llu row samples, the op's K is %u", (unsigned long long)kept,
                 (unsigned long long)k, m->K);
        if (tile != nullptr) check_tile(cfg, *tile);
    }
    // The tile table gives the bytes of each split's weights: a node reading
    // more takes the next split's weights as its own, one reading fewer (past
    // the tile's alignment to 64 bytes) reads its weights in another width.
    void check_tile(const Kesu_HW_Config_V6 *cfg, uint32_t tile) {
        kesu_hal_buf_span s;
        if (kesu_hal_node_spans(cfg, &s) != HAL_SUCCESS) return;  // refused by the extent check
        const uint64_t span = s.span[KESU_HAL_BUF_WGT];
        if (span > tile)
            note("GEMM node's weights reach %llu bytes, past its split's tile of %u bytes", (unsigned long long)span,
                 tile);
        else if (tile > (span + 63) / 64 * 64)
            note("GEMM node's weights take %llu bytes of its split's tile of %u bytes", (unsigned long long)span, tile);
    }
    // The weight rows the splits cover against the record's M (the padded
    // rows excluded).
    void check_split_cover(uint64_t covered) {
        if (covered != m->M)
            note("GEMM weight splits cover %llu weight rows, the op has %u", (unsigned long long)covered, m->M);
    }

    // The first finding of the walk that the nodes do not cover the record's
    // product as its splits describe: reported once the op's extents have
    // been checked, so that an access past the op's tensors is named as such.
    char finding[160] = {};
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (finding[0] != 0) return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(finding, sizeof finding, fmt, ap);
        va_end(ap);
    }
};

// Split type 0: tiled weights, batch by batch.
HAL_RESULT update_virt_addr_multibatch_tiled_wgts(GemmWalk &w) {
    const kesu_hal_gemm_op_metadata *m = w.m;
    const uint32_t per_batch = w.num_tiles / m->B_wgt;
    const uint64_t batches = std::max<uint64_t>(m->B, m->B_wgt);
    uint64_t wgt = 0, in_base = 0, out_base = 0;
    uint32_t tile = 0;
    for (uint64_t b = 0; b < batches && !w.cur.done(); b++) {
        if (m->B_wgt == 1) {
            wgt = 0;
            tile = 0;
        }
        uint64_t out_col = out_base, covered = 0;
        for (uint32_t s = 0; s < per_batch && !w.cur.done(); s++) {
            KESU_HAL_ENSURE(tile < w.num_tiles, HAL_FAIL, "GEMM weight tile %u lies past the %u tiles of the op", tile,
                            w.num_tiles);
            uint64_t in_end;
            const HAL_RESULT r = w.column(in_base, wgt, out_col, &in_end, &w.tiles[tile]);
            if (r != HAL_SUCCESS) return r;
            wgt += w.tiles[tile++];
            covered += w.col_m;
            out_col += w.split_out();
            w.next_split();
        }
        w.check_split_cover(covered);
        if (m->B > 1) in_base += w.s_in * m->N;
        out_base += w.batch_out();
    }
    return HAL_SUCCESS;
}

// Split type 1: each row split's batches are covered by repeated nodes.
HAL_RESULT update_virt_addr_rpt_across_batch(GemmWalk &w) {
    const kesu_hal_gemm_op_metadata *m = w.m;
    const bool tiled = w.num_tiles != 0;
    const uint32_t first_batches = m->B % 256;
    uint64_t m_done = 0, out_col = 0, split_wgt = 0;
    for (uint32_t split = 0; m_done < m->M && !w.cur.done(); split++) {
        const uint64_t split_m = kesu_hal_node_weight_rows(w.cur.cfg());
        KESU_HAL_ENSURE(split_m != 0, HAL_UNSUPPORTED_PARAMETER, "GEMM weight split %u has no rows (M of 0)", split);
        uint64_t in_base = 0, out_row = out_col, rows = 0;
        for (uint32_t rs = 0; rs < m->N_splits && !w.cur.done(); rs++) {
            w.read_strides(w.cur.cfg());
            uint64_t in = in_base, wgt = split_wgt, out = out_row;
            uint32_t wb = 0;
            if (tiled && w.tile_offset(split, 0, m->M_splits, &wgt) != HAL_SUCCESS) return HAL_FAIL;
            uint64_t counted = 0;
            for (bool first = true; counted < m->B && !w.cur.done(); first = false) {
                const Kesu_HW_Config_V6 *cfg = w.cur.cfg();
                w.read_dims(cfg);
                const uint32_t r = hw_cfg_get_repeat_cnt(cfg);
                uint64_t times = (uint64_t)r + 1;
                if (first && first_batches != 0) {
                    KESU_HAL_ENSURE(r == first_batches - 1, HAL_UNSUPPORTED_PARAMETER,
                                    "GEMM row split's first node repeats %u times, %u batches need %u", r,
                                    first_batches, first_batches - 1);
                    times = first_batches;
                }
                const uint64_t tile_idx = (uint64_t)split + (uint64_t)wb * m->M_splits;
                w.check_node(cfg, tiled && tile_idx < w.num_tiles ? &w.tiles[tile_idx] : nullptr);
                if (w.put(in, wgt, out) != HAL_SUCCESS) return HAL_FAIL;
                counted += times;
                if (m->B > 1) in += w.s_in * m->N * times;
                if (m->B_wgt > 1) {
                    wgt += w.s_w * m->M * times;
                    wb += (uint32_t)times;
                    if (tiled && w.tile_offset(split, wb, m->M_splits, &wgt) != HAL_SUCCESS) return HAL_FAIL;
                }
                out += w.s_out * m->N * times;
                w.cur.next();
            }
            // The row split moves on by the rows of the last node visited.
            in_base += w.n_l * w.s_in;
            out_row += w.row_block_out();
            rows += w.n_l;
        }
        if (rows != m->N)
            w.note("GEMM row splits of weight split %u cover %llu rows, the op has %u", split, (unsigned long long)rows,
                   m->N);
        // The splits' first nodes count towards M; the advances take the last
        // node visited.
        m_done += split_m;
        out_col += w.split_out();
        split_wgt += w.m_l * w.s_w;
        w.next_split();
    }
    w.check_split_cover(m_done);
    return HAL_SUCCESS;
}

// Split types 2 and 3: each weight split runs down all batches.
HAL_RESULT update_virt_addr_rpt_within_batch(GemmWalk &w) {
    const kesu_hal_gemm_op_metadata *m = w.m;
    const bool tiled = w.num_tiles != 0;
    const uint32_t splits = tiled ? w.num_tiles / m->B_wgt : m->M_splits;
    const uint64_t batches = std::max<uint64_t>(m->B, m->B_wgt);
    uint64_t split_wgt = 0, out_col = 0, covered = 0;
    for (uint32_t s = 0; s < splits && !w.cur.done(); s++) {
        uint64_t in = 0, out = out_col, wgt = split_wgt;
        uint32_t wb = 0;
        for (uint64_t b = 0; b < batches && !w.cur.done(); b++) {
            uint64_t node_wgt = wgt;
            if (tiled && w.tile_offset(s, wb, splits, &node_wgt) != HAL_SUCCESS) return HAL_FAIL;
            const uint64_t tile_idx = (uint64_t)s + (uint64_t)wb * splits;
            const uint32_t *tile = tiled && tile_idx < w.num_tiles ? &w.tiles[tile_idx] : nullptr;
            uint64_t in_end;
            const HAL_RESULT r = w.column(in, node_wgt, out, &in_end, tile);
            if (r != HAL_SUCCESS) return r;
            if (b == 0) covered += w.col_m;
            if (m->B_wgt > 1) {
                wb++;
                wgt += w.s_w * m->M;
            }
            out += w.batch_out();
            in = m->B == 1 ? 0 : in_end;
        }
        out_col += w.split_out();
        split_wgt += w.m_l * w.s_w;
        w.next_split();
    }
    w.check_split_cover(covered);
    return HAL_SUCCESS;
}

// The walk of split type (meta flags & 3) over at most `num_nodes` nodes;
// `finding` receives the first way the nodes do not cover the record's
// product (empty when they do).
HAL_RESULT gemm_walk(kesu_hal_job_set_t *job_set, const kesu_hal_gemm_op_metadata *meta, uint32_t num_nodes,
                     char (&finding)[sizeof(GemmWalk::finding)]) {
    finding[0] = 0;
    KESU_HAL_ENSURE(meta != nullptr && reinterpret_cast<uintptr_t>(meta) % 4 == 0, HAL_FAIL,
                    "GEMM meta is not aligned");
    if (job_set == nullptr || job_set->virt_addrs == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(meta->B_wgt != 0 && meta->N != 0, HAL_UNSUPPORTED_PARAMETER,
                    "GEMM op with %u weight batches and %u rows is not supported", meta->B_wgt, meta->N);
    const uint32_t split_type = meta->flags & 3u;
    KESU_HAL_ENSURE(split_type != 0 || meta->num_wgt_tiles >= meta->B_wgt, HAL_UNSUPPORTED_PARAMETER,
                    "GEMM split type 0 needs a weight tile per weight batch: %u tiles for %u batches",
                    meta->num_wgt_tiles, meta->B_wgt);
    KESU_HAL_ENSURE(split_type != 1 || (meta->N_splits != 0 && meta->B != 0), HAL_UNSUPPORTED_PARAMETER,
                    "GEMM split type 1 with %u row splits and %u batches is not supported", meta->N_splits, meta->B);
    GemmWalk w(job_set, meta, num_nodes);
    HAL_RESULT r;
    switch (split_type) {
    case 0: r = update_virt_addr_multibatch_tiled_wgts(w); break;
    case 1: r = update_virt_addr_rpt_across_batch(w); break;
    default: r = update_virt_addr_rpt_within_batch(w); break;
    }
    std::memcpy(finding, w.finding, sizeof finding);
    return r;
}

HAL_RESULT report_finding(const char *finding) {
    KESU_HAL_ENSURE(finding[0] == 0, HAL_UNSUPPORTED_PARAMETER, "%s", finding);
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_gemm_sub_op_init(kesu_hal_job_set_t *job_set, const kesu_hal_gemm_op_metadata *meta) {
    uint32_t nodes = 0;
    for (const kesu_hal_job_set_t *s = job_set; s != nullptr && nodes <= UINT16_MAX; s = s->next) nodes += s->num_jobs;
    return kesu_hal_gemm_sub_op_init_n(job_set, meta, nodes);
}

HAL_RESULT kesu_hal_gemm_sub_op_init_n(kesu_hal_job_set_t *job_set, const kesu_hal_gemm_op_metadata *meta,
                                       uint32_t num_nodes) {
    char finding[sizeof(GemmWalk::finding)];
    const HAL_RESULT r = gemm_walk(job_set, meta, num_nodes, finding);
    if (r != HAL_SUCCESS) return r;
    return report_finding(finding);
}

HAL_RESULT kesu_hal_gemm_init(kesu_hal_client_op_list *op) {
    KESU_HAL_ENSURE(op->op_record_id == GEMM_METADATA_V0, HAL_FAIL, "GEMM op without a GEMM record (id %u)",
                    op->op_record_id);
    const auto *meta = static_cast<const kesu_hal_gemm_op_metadata *>(op->op_record);
    uint32_t nodes = 0;
    for (const kesu_hal_job_set_t *s = op->job_set; s != nullptr && nodes <= UINT16_MAX; s = s->next)
        nodes += s->num_jobs;
    char finding[sizeof(GemmWalk::finding)];
    HAL_RESULT r = gemm_walk(op->job_set, meta, nodes, finding);
    if (r != HAL_SUCCESS) return r;
    // Every node must stay inside the tensors the record describes, and
    // cover the product as the record's splits do.
    r = kesu_hal_check_node_extents(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op), GEMM_METADATA_V0,
                                    meta);
    if (r != HAL_SUCCESS) return r;
    return report_finding(finding);
}
