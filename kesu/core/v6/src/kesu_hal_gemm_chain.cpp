// GEMM configurator: the node sequence of a planned chain. One walk serves
// requirements (which size what it visits), init (which writes it) and the
// tests (which check it): every node's request for the node writer and the
// offsets of its first job in the input, weight, output and post-processing
// buffers.
#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// One M block: a weight tile or M_max weight rows.
struct Block {
    uint16_t rows = 0;
    uint16_t m_row0 = 0;  // first weight row within its batch
    uint16_t index = 0;   // counted over the chain
    const kesu_hal_tiler_info_t *tile = nullptr;
    uint32_t wgt_off = 0, pp_off = 0;
};

class Walker {
public:
    Walker(const kesu_hal_gemm_plan_t &plan, kesu_hal_gemm_node_fn fn, void *user)
        : plan_(plan), p_(plan.info), s_(plan.split), fn_(fn), user_(user) {}

    HAL_RESULT run() {
        switch (plan_.layout) {
        case GEMM_LAYOUT_RPT_ACROSS_BATCH: return across();
        case GEMM_LAYOUT_MULTIBATCH_TILED: return multibatch();
        default: return within();
        }
    }

private:
    const kesu_hal_gemm_plan_t &plan_;
    const GEMM_op_info_t &p_;
    const GEMM_split_cfg_t &s_;
    kesu_hal_gemm_node_fn fn_;
    void *user_;
    uint16_t blocks_seen_ = 0;

    bool tiled() const { return p_.wgt_meta != nullptr; }
    uint32_t tile_count() const { return p_.wgt_meta->num_weight_tiles; }
    uint32_t tiles_per_batch() const { return tile_count() / p_.B_wgt; }
    uint32_t blocks_per_batch() const { return tiled() ? tiles_per_batch() : s_.M_splits; }
    uint32_t out_bits() const { return p_.data_bitwidth_type.out_bw; }
    uint32_t wgt_bits() const { return p_.data_bitwidth_type.wgt_bw; }

    static bool compressed(const kesu_hal_tiler_info_t *t) {
        const uint32_t c = tile_compression(t);
        return c == DBNC_COMPRESSION || c == BFMC_V3_COMPRESSION;
    }
    // Bytes of one tile's weights.
    uint32_t tile_size(const kesu_hal_tiler_info_t *t) const {
        return compressed(t) ? t->compressed_size : t->num_rows * p_.roi_info.row_stride_wgt;
    }

    // Block k of weight batch b (b 0 when the weights are shared). Tiles keep
    // their place in the metadata; the post-processing buffers hold 4 bytes per
    // weight row, batch after batch.
    Block block(uint32_t b, uint32_t k) const {
        Block blk;
        if (!tiled()) {
            blk.m_row0 = (uint16_t)(k * s_.M_max);
            blk.rows = (uint16_t)(p_.M - blk.m_row0 < s_.M_max ? p_.M - blk.m_row0 : s_.M_max);
            blk.wgt_off = (b * p_.M + blk.m_row0) * p_.roi_info.row_stride_wgt;
            blk.pp_off = 4u * (b * p_.M + blk.m_row0);
            return blk;
        }
        const kesu_hal_tiler_info_t *tiles = kesu_hal_gemm_tiles(p_.wgt_meta);
        const uint32_t first = b * tiles_per_batch(), t = first + k;
        uint32_t off = 0, rows_before = 0;
        for (uint32_t i = 0; i < t; i++) {
            off += tile_offset_from_prev(&tiles[i]) + tile_size(&tiles[i]);
            rows_before += tiles[i].num_rows;
        }
        blk.tile = &tiles[t];
        blk.rows = tiles[t].num_rows;
        blk.wgt_off = off + tile_offset_from_prev(&tiles[t]);
        blk.pp_off = 4u * rows_before;
        uint32_t row0 = 0;
        for (uint32_t i = first; i < t; i++) row0 += tiles[i].num_rows;
        blk.m_row0 = (uint16_t)row0;
        return blk;
    }

    // Whether a block's weights fit the core's weight memory.
    bool fits(const Block &blk, bool by_stride) const {
        const uint64_t bytes = blk.tile ? (uint64_t)blk.rows * blk.tile->num_cols * wgt_bits() / 8u
                               : by_stride ? (uint64_t)blk.rows * p_.roi_info.row_stride_wgt
                                           : (uint64_t)wgt_bits() * p_.K * blk.rows / 8u;
        return bytes <= get_tcm_weight_size(p_.core_type) && blk.rows <= s_.M_max_for_wgt_reuse;
    }

    bool interleave(const Block &blk) const {
        if (p_.wgtFmt == KESU_WGT_FMT_FROM_TILER_INFO && blk.tile != nullptr) return tile_intrlv_mode(blk.tile) == 0;
        return p_.wgt_interleave_on;
    }

    uint32_t out_offset(uint32_t batch, uint32_t row0, uint32_t m_row0) const {
        const uint32_t rso = p_.roi_info.row_stride_out;
        if (p_.gemm_out_trans) return (batch * p_.M + m_row0) * rso + row0 * out_bits() / 8u;
        return (batch * p_.N + row0) * rso + m_row0 * out_bits() / 8u;
    }

    HAL_RESULT emit(const Block &blk, uint32_t batch, uint32_t row0, uint32_t rows, uint32_t jobs, bool reuse,
                    bool keep, bool fit, const repeat_node_info_t &rpt) {
        kesu_hal_gemm_node_plan_t n{};
        GEMM_cfg_info_t &c = n.cfg;
        if (jobs > 1) {
            c.repeat_node_info = rpt;
            c.repeat_node_info.job_rpt_cnt = jobs - 1;
            c.repeat_node_info.rpt_wgt_reuse = keep ? 1 : 0;
        }
        c.p_tile_info = blk.tile;
        c.N = (uint16_t)rows;
        c.K = (uint16_t)p_.K;
        c.M = blk.rows;
        c.cfg_size = (p_.extn_cfg_rqrd || jobs > 1) ? 128 : 64;
        c.reuse_wgt_from_prev_node = reuse ? 1 : 0;
        c.wgt_interleave_on = interleave(blk) ? 1 : 0;
        c.wgt_bypass_disable = c.wgt_interleave_on && s_.wgt_bypass_disable.force_wgt_bypass_disable &&
                               ((jobs == 1 && fit) || (jobs > 1 && keep));
        const uint32_t wb = p_.B_wgt > 1 ? batch : 0;
        n.in_off = (batch * p_.N + row0) * p_.roi_info.row_stride_in;
        n.out_off = out_offset(batch, row0, blk.m_row0);
        const Block at = wb == 0 || tiled() ? blk : block(wb, blk.m_row0 / (s_.M_max ? s_.M_max : 1u));
        n.wgt_off = at.wgt_off;
        n.pp_off = at.pp_off;
        n.batch = (uint16_t)batch;
        n.row0 = (uint16_t)row0;
        n.m_block = blk.index;
        n.m_row0 = blk.m_row0;
        n.kept = keep ? 1 : 0;
        n.streams = fit ? 0 : 1;
        return fn_(&n, user_);
    }

    // The nodes of one block in one batch, repeating along N: the residual
    // rows, then the full splits in groups (F mod 256 first, then 256 each).
    // A transposed output takes the residual last, where its columns start on
    // a 16-byte boundary. `prev_repeat` carries the previous node's repeat
    // state into the weight-reuse rule (-1: none may be reused).
    HAL_RESULT batch_nodes(const Block &blk, uint32_t batch, int *prev_repeat) {
        const bool fit = fits(blk, false);
        const bool keep = fit && (p_.B > 1 || s_.N_max < p_.N);
        const uint32_t F = s_.N_splits - (s_.N_res > 0 ? 1u : 0u);
        repeat_node_info_t rpt{};
        rpt.inp_addr_incr = s_.N_max * p_.roi_info.row_stride_in;
        rpt.out_addr_incr = p_.gemm_out_trans ? s_.N_max * out_bits() / 8u : s_.N_max * p_.roi_info.row_stride_out;
        auto node = [&](uint32_t row0, uint32_t rows, uint32_t jobs) {
            const bool reuse = *prev_repeat == 0 && fit;
            *prev_repeat = jobs > 1 ? 1 : 0;
            return emit(blk, batch, row0, rows, jobs, reuse, keep, fit, rpt);
        };
        const bool res_last = p_.gemm_out_trans;
        const uint32_t full0 = res_last ? 0u : s_.N_res;
        HAL_RESULT r = HAL_SUCCESS;
        if (s_.N_res > 0 && !res_last && (r = node(0, s_.N_res, 1)) != HAL_SUCCESS) return r;
        uint32_t done = 0;
        while (done < F) {
            uint32_t g = done == 0 && F % 256u != 0 ? F % 256u : 256u;
            if (plan_.no_repeat) g = 1;
            if ((r = node(full0 + done * s_.N_max, s_.N_max, g)) != HAL_SUCCESS) return r;
            done += g;
        }
        if (s_.N_res > 0 && res_last && (r = node(F * s_.N_max, s_.N_res, 1)) != HAL_SUCCESS) return r;
        return HAL_SUCCESS;
    }

    HAL_RESULT within() {
        for (uint32_t k = 0; k < blocks_per_batch(); k++) {
            Block blk = block(0, k);
            blk.index = blocks_seen_++;
            int prev = -1;
            for (uint32_t b = 0; b < p_.B; b++) {
                // Per-batch weights differ from batch to batch.
                if (b > 0 && p_.B_wgt > 1) prev = -1;
                const HAL_RESULT r = batch_nodes(blk, b, &prev);
                if (r != HAL_SUCCESS) return r;
            }
        }
        return HAL_SUCCESS;
    }

    HAL_RESULT multibatch() {
        for (uint32_t b = 0; b < p_.B; b++)
            for (uint32_t k = 0; k < tiles_per_batch(); k++) {
                Block blk = block(b, k);
                blk.index = blocks_seen_++;
                int prev = -1;
                const HAL_RESULT r = batch_nodes(blk, b, &prev);
                if (r != HAL_SUCCESS) return r;
            }
        return HAL_SUCCESS;
    }

    // For each block and each N split, the batches in groups (B mod 256
    // first, then 256 each) with the batch strides as increments.
    HAL_RESULT across() {
        const bool per_batch = p_.B_wgt >= 2;
        repeat_node_info_t rpt{};
        rpt.inp_addr_incr = p_.N * p_.roi_info.row_stride_in;
        rpt.out_addr_incr = (p_.gemm_out_trans ? p_.M : p_.N) * p_.roi_info.row_stride_out;
        if (per_batch) {
            rpt.wgt_addr_incr = p_.M * p_.roi_info.row_stride_wgt;
            rpt.bias_addr_incr = p_.bias_on ? (uint16_t)(4u * p_.M) : 0;
            rpt.bn_addr_incr = (p_.BN_on || p_.prelu_on) ? (uint16_t)(4u * p_.M) : 0;
        }
        for (uint32_t k = 0; k < blocks_per_batch(); k++) {
            Block blk = block(0, k);
            blk.index = blocks_seen_++;
            const bool fit = fits(blk, true);
            const bool keep = !per_batch && fit;
            for (uint32_t sp = 0; sp < s_.N_splits; sp++) {
                const uint32_t row0 = sp * s_.N_max;
                const uint32_t rows = p_.N - row0 < s_.N_max ? p_.N - row0 : s_.N_max;
                uint32_t done = 0;
                bool reuse = false;
                while (done < p_.B) {
                    const uint32_t g = done == 0 && p_.B % 256u != 0 ? p_.B % 256u : 256u;
                    const HAL_RESULT r = emit(blk, done, row0, rows, g, reuse, keep, fit, rpt);
                    if (r != HAL_SUCCESS) return r;
                    // The next batches reuse the weights only when they are the same.
                    reuse = keep && (g > 1 ? g == 256 : true);
                    done += g;
                }
            }
        }
        return HAL_SUCCESS;
    }
};

}  // namespace

HAL_RESULT kesu_hal_gemm_walk_chain(const kesu_hal_gemm_plan_t *plan, kesu_hal_gemm_node_fn fn, void *user) {
    if (plan == nullptr || fn == nullptr) return HAL_FAIL;
    return Walker(*plan, fn, user).run();
}

}  // namespace hal_legacy
