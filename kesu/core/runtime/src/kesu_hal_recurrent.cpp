// LSTM and GRU ops of the offline path. The op's nodes implement one time
// step as a fixed sequence of sub-operations (one node each on this path);
// steps run as two alternating job sets re-aimed step by step. Stateful
// layers keep an initialisation job set, detached from the op's chain, that
// loads the initial hidden and cell states.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

// What differs between the two cell types.
struct CellShape {
    uint32_t core_ops;  // sub-operations per step
    uint32_t n_in, n_out;
    uint32_t x_node, hs_node, c_node, h_node;  // the nodes the step loop re-aims (c_node: none for GRU)
    const char *name;
};
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr CellShape kLstm = {9, 9, 3, 0, 1, 4, 8, "LSTM"};
constexpr CellShape kGru = {10, 7, 4, 0, 1, kNone, 9, "GRU"};

// The fields both records share, read once.
struct RecInfo {
    uint16_t num_seq, num_nodes, num_input, num_batch;
    uint8_t rpt_ll, multi_gemm, stateful, direction;
    const uint8_t *core_ops;
};

bool read_rec(const kesu_hal_client_op_list *op, RecInfo *r) {
    if (op->layer_type == KESU_HAL_LSTM && op->op_record_id == LSTM_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_lstm_op_metadata *>(op->op_record);
        *r = {m->num_seq, m->num_nodes, m->num_input, lstm_meta_num_batch(m), lstm_meta_is_using_rpt_ll(m),
              lstm_meta_is_multi_seq_gemm_opt(m), lstm_meta_is_stateful(m), (uint8_t)(m->flags & 1u),
              m->num_cfg_core_ops};
        return true;
    }
    if (op->layer_type == KESU_HAL_GRU && op->op_record_id == GRU_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_gru_op_metadata *>(op->op_record);
        *r = {m->num_seq, m->num_nodes, m->num_input, (uint16_t)(m->batch_word & 0x3FFFu), gru_meta_is_using_rpt_ll(m),
              gru_meta_is_multi_seq_gemm_opt(m), gru_meta_is_stateful(m), (uint8_t)(m->flags & 1u),
              m->num_cfg_core_ops};
        return true;
    }
    return false;
}

const CellShape &shape_of(const kesu_hal_client_op_list *op) { return op->layer_type == KESU_HAL_GRU ? kGru : kLstm; }

// The context's buffer tables, whatever the cell type.
struct Bufs {
    uint32_t *in, *out;
    kesu_hal_job_set_t **init_jobset;
    uint32_t *x_stride, *h_stride;  // none without the extension
    kesu_config_virt_addr_info_t **p_x, **p_hs, **p_c, **p_h;
};

Bufs bufs_of(kesu_hal_client_op_list *op, bool extn) {
    Bufs b{};
    if (op->layer_type == KESU_HAL_LSTM) {
        auto *c = static_cast<kesu_hal_lstm_ctx_extn *>(op->op_info);
        b = {c->base.in, c->base.out, &c->base.init_jobset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (extn) {
            b.x_stride = &c->x_stride, b.h_stride = &c->h_stride;
            b.p_x = c->p_x_virt, b.p_hs = c->p_hs_virt, b.p_c = c->p_c_virt, b.p_h = c->p_h_virt;
        }
    } else {
        auto *c = static_cast<kesu_hal_gru_ctx_extn *>(op->op_info);
        b = {c->base.in, c->base.out, &c->base.init_jobset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (extn) {
            b.x_stride = &c->x_stride, b.h_stride = &c->h_stride;
            b.p_x = c->p_x_virt, b.p_hs = c->p_hs_virt, b.p_c = nullptr, b.p_h = c->p_h_virt;
        }
    }
    return b;
}

bool has_extn(const RecInfo &r) { return r.num_seq >= 2 && !r.multi_gemm; }

kesu_config_virt_addr_info_t *node_at(kesu_hal_job_set_t *set, uint32_t i) {
    if (set == nullptr || i >= set->num_jobs) return nullptr;
    return kesu_hal_advance_virt_addr_list_by(set->virt_addrs, i);
}

// Writes a node's addresses into its record and its configuration (the
// configuration holds physical addresses, equal to the host's below 4 GB).
HAL_RESULT aim(kesu_config_virt_addr_info_t *n, uint32_t which, uint64_t in, uint64_t out) {
    if (kesu_hal_set_node_offsets(n, which, in, 0, out, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
    if ((which & KESU_HAL_OFF_IN) && hw_cfg_set_in_addr(n->config_ptr, in) != HAL_SUCCESS) return HAL_FAIL;
    if ((which & KESU_HAL_OFF_OUT) && hw_cfg_set_out_addr(n->config_ptr, out) != HAL_SUCCESS) return HAL_FAIL;
    return HAL_SUCCESS;
}

struct IoRow {
    uint64_t in, wgt, bias, out;
};

// Step-0 buffers of the core sub-operations (two-job-set layout).
void lstm_core_rows(const uint32_t *in, const uint32_t *out, uint64_t n, bool stateful, bool opt, IoRow *row) {
    const uint64_t g = 12 * n;
    row[0] = {in[0], in[1], in[3], opt ? in[8] : out[1]};
    row[1] = {stateful ? out[0] : in[6], in[2], in[4], out[2]};
    row[2] = {out[1], out[2], 0, out[1]};
    row[3] = {out[1] + g, out[2] + g, 0, out[1] + g};
    row[4] = {stateful ? in[5] : in[7], out[1] + 4 * n, 0, out[2]};
    row[5] = {out[1] + g, out[1], 0, out[2] + 4 * n};
    row[6] = {out[2], out[2] + 4 * n, 0, in[5]};
    row[7] = {in[5], 0, 0, out[2]};
    row[8] = {out[2], out[1] + 2 * n, 0, out[0]};
}

void gru_core_rows(const uint32_t *in, const uint32_t *out, uint64_t n, bool stateful, bool opt, IoRow *row) {
    const uint64_t Q = out[1], R = out[2];
    row[0] = {in[0], in[1], in[3], opt ? in[6] : Q};
    row[1] = {stateful ? out[0] : in[5], in[2], in[4], R};
    row[2] = {Q, R, 0, Q};
    row[3] = {R + 8 * n, Q + 2 * n, 0, R + 8 * n};
    row[4] = {Q + 8 * n, R + 8 * n, 0, Q + 8 * n};
    row[5] = {out[3], Q, 0, out[3]};
    row[6] = {out[3], Q + 8 * n, 0, out[3]};
    row[7] = {Q + 8 * n, Q, 0, Q + 8 * n};
    row[8] = {Q + 8 * n, out[3], 0, out[3]};
    row[9] = {out[3], 0, 0, out[0]};
}

// Offset of the last step's h slot (slot 0 when `direction` is set).
uint64_t last_slot(const RecInfo &r, const kesu_hal_client_op_list *op, const Bufs &b) {
    (void)b;
    if (r.direction) return 0;
    const kesu_hal_job_set_t *set = op->job_set;
    const uint32_t h_node = shape_of(op).h_node;
    kesu_config_virt_addr_info_t *n = node_at(const_cast<kesu_hal_job_set_t *>(set), h_node);
    const uint64_t bw = n ? hw_cfg_get_out_bw(n->config_ptr) : 8;
    return (uint64_t)(r.num_seq - 1) * r.num_nodes * r.num_batch * bw / 8;
}

// Sets one node per sub-operation from `rows`; every failure is kept and the
// walk finishes, the first failure is returned.
HAL_RESULT set_rows(kesu_hal_job_set_t *set, const IoRow *rows, uint32_t count) {
    HAL_RESULT result = HAL_SUCCESS;
    kesu_config_virt_addr_info_t *n = set ? set->virt_addrs : nullptr;
    for (uint32_t i = 0; i < count; i++, n = n ? n->next_virt_addr_info_ptr : nullptr) {
        if (n == nullptr) return HAL_FAIL;
        const Kesu_HW_Config_V6 *cfg = n->config_ptr;
        uint32_t which = 0;
        if (rows[i].in) which |= KESU_HAL_OFF_IN;
        if (rows[i].out) which |= KESU_HAL_OFF_OUT;
        if (rows[i].wgt && !hw_cfg_is_elem_const_enabled(cfg)) which |= KESU_HAL_OFF_WGT;
        if (rows[i].bias && hw_cfg_is_bias_en(cfg)) which |= KESU_HAL_OFF_BIAS;
        if (kesu_hal_set_node_offsets(n, which, rows[i].in, rows[i].wgt, rows[i].out, rows[i].bias, 0) !=
            HAL_SUCCESS) {
            kesu_hal_err("kesu_hal_lstm_update_io_buffer failed with result = %x\n", (unsigned)HAL_FAIL);
            if (result == HAL_SUCCESS) result = HAL_FAIL;
        }
    }
    return result;
}

HAL_RESULT recurrent_init(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (!read_rec(op, &r)) {
        kesu_hal_err("Recurrent op without its record (id %u)", op->op_record_id);
        return HAL_FAIL;
    }
    const CellShape &sh = shape_of(op);
    if (r.num_seq == 0) {
        kesu_hal_err("Recurrent op with num_seq 0 is not supported");
        return HAL_UNSUPPORTED_PARAMETER;
    }
    if (r.rpt_ll || r.multi_gemm) {
        kesu_hal_err("%s op: repeat-list and multi-sequence GEMM layouts are not available on this path", sh.name);
        return HAL_UNSUPPORTED_FEATURE;
    }
    for (uint32_t i = 0; i < sh.core_ops; i++) {
        if (r.core_ops[i] != 1) {
            kesu_hal_err("%s op: sub-operation %u has %u nodes; one node per sub-operation is supported", sh.name, i,
                         r.core_ops[i]);
            return HAL_UNSUPPORTED_FEATURE;
        }
    }
    const uint32_t size = op->layer_type == KESU_HAL_LSTM
                              ? kesu_hal_lstm_get_op_mem(static_cast<const kesu_hal_lstm_op_metadata *>(op->op_record))
                              : kesu_hal_gru_get_op_mem(static_cast<const kesu_hal_gru_op_metadata *>(op->op_record));
    void *ctx = kesu_hal_smm_malloc_algn(&op->hal_ctx->preinit_ctx->smm[HAL_MEM_SECTION_STATIC], size,
                                         alignof(kesu_hal_lstm_ctx_extn));
    if (ctx == nullptr) {
        kesu_hal_err("Failed to allocate memory");
        return HAL_FAIL;
    }
    std::memset(ctx, 0, size);
    op->op_info = ctx;
    Bufs b = bufs_of(op, has_extn(r));
    if (r.stateful) {
        // The last job set loads the initial states; it runs only at reset.
        kesu_hal_job_set_t *prev = nullptr, *last = op->job_set;
        while (last != nullptr && last->next != nullptr) prev = last, last = last->next;
        if (prev == nullptr) {
            kesu_hal_err("%s op: stateful layer without an initialisation job set", sh.name);
            return HAL_FAIL;
        }
        prev->next = nullptr;
        *b.init_jobset = last;
        op->num_jobs = (uint16_t)(op->num_jobs - last->num_jobs);
    }
    uint32_t sets = 0;
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
        if (s->num_jobs != sh.core_ops) {
            kesu_hal_err("%s op: a step's job set has %u nodes, expected %u", sh.name, s->num_jobs, sh.core_ops);
            return HAL_FAIL;
        }
        sets++;
    }
    if (!has_extn(r)) return HAL_SUCCESS;
    if (sets != 2) {
        kesu_hal_err("%s op: %u steps need two job sets, found %u", sh.name, r.num_seq, sets);
        return HAL_FAIL;
    }
    kesu_hal_job_set_t *set = op->job_set;
    for (uint32_t j = 0; j < 2; j++, set = set->next) {
        b.p_x[j] = node_at(set, sh.x_node);
        b.p_hs[j] = node_at(set, sh.hs_node);
        if (b.p_c) b.p_c[j] = node_at(set, sh.c_node);
        b.p_h[j] = node_at(set, sh.h_node);
        // These configurations are rewritten between steps.
        for (kesu_hal_node_cursor cur(set, sh.core_ops); !cur.done(); cur.next()) kesu_bits_set(&cur.node->flags, 6, 2, 1);
    }
    const Kesu_HW_Config_V6 *x_cfg = b.p_x[0]->config_ptr, *h_cfg = b.p_h[0]->config_ptr;
    *b.x_stride = (uint32_t)((uint64_t)r.num_input * r.num_batch * hw_cfg_get_in_bw(x_cfg) / 8);
    *b.h_stride = (uint32_t)((uint64_t)r.num_nodes * r.num_batch * hw_cfg_get_out_bw(h_cfg) / 8);
    return HAL_SUCCESS;
}

HAL_RESULT recurrent_setio(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs) {
    RecInfo r;
    if (op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    const uint32_t ni = inputs ? inputs->num_buffs : 0, no = outputs ? outputs->num_buffs : 0;
    if (ni > sh.n_in || no > sh.n_out) {
        kesu_hal_err("Number of in/out buffers exceed for %s op", sh.name);
        return HAL_FAIL;
    }
    Bufs b = bufs_of(op, has_extn(r));
    uint32_t in_new[9], out_new[4];
    std::memcpy(in_new, b.in, sh.n_in * 4);
    std::memcpy(out_new, b.out, sh.n_out * 4);
    for (uint32_t i = 0; i < ni; i++)
        if (inputs->buffs[i].mem_ptr != nullptr &&
            kesu_hal_addr32(reinterpret_cast<uintptr_t>(inputs->buffs[i].mem_ptr), &in_new[i]) != HAL_SUCCESS)
            return HAL_FAIL;
    for (uint32_t i = 0; i < no; i++)
        if (outputs->buffs[i].mem_ptr != nullptr &&
            kesu_hal_addr32(reinterpret_cast<uintptr_t>(outputs->buffs[i].mem_ptr), &out_new[i]) != HAL_SUCCESS)
            return HAL_FAIL;
    std::memcpy(b.in, in_new, sh.n_in * 4);
    std::memcpy(b.out, out_new, sh.n_out * 4);

    IoRow rows[10];
    if (op->layer_type == KESU_HAL_LSTM)
        lstm_core_rows(b.in, b.out, r.num_nodes, r.stateful, r.multi_gemm, rows);
    else
        gru_core_rows(b.in, b.out, r.num_nodes, r.stateful, r.multi_gemm, rows);
    HAL_RESULT result = set_rows(op->job_set, rows, sh.core_ops);
    if (r.num_seq >= 2 && op->job_set->next != nullptr) {
        kesu_config_virt_addr_info_t *a = op->job_set->virt_addrs, *c = op->job_set->next->virt_addrs;
        for (uint32_t i = 0; i < sh.core_ops && a && c; i++, a = a->next_virt_addr_info_ptr, c = c->next_virt_addr_info_ptr) {
            c->inputAddr = a->inputAddr, c->outputAddr = a->outputAddr;
            c->weightAddr = a->weightAddr, c->biasAddr = a->biasAddr;
        }
    }
    if (r.stateful && *b.init_jobset != nullptr) {
        const uint64_t slot = (uint64_t)b.out[0] + last_slot(r, op, b);
        IoRow init[2];
        if (op->layer_type == KESU_HAL_LSTM) {
            init[0] = {b.in[6] ? b.in[6] : slot, 0, 0, slot};
            init[1] = {b.in[7] ? b.in[7] : b.in[5], 0, 0, b.in[5]};
        } else {
            const uint64_t off = last_slot(r, op, b);
            init[0] = {b.in[5] ? b.in[5] : slot, 0, 0, slot};
            init[1] = {b.in[5] ? b.in[5] : slot, 0, 0, (uint64_t)b.out[3] + off};
        }
        const uint32_t count = (*b.init_jobset)->num_jobs < 2 ? (*b.init_jobset)->num_jobs : 2;
        if (set_rows(*b.init_jobset, init, count) != HAL_SUCCESS && result == HAL_SUCCESS) result = HAL_FAIL;
    }
    op->in_tensor_data = b.in[0];
    op->out_tensor_data = b.out[0];
    return result;
}

}  // namespace

HAL_RESULT kesu_hal_lstm_init(kesu_hal_client_op_list *op) { return recurrent_init(op); }
HAL_RESULT kesu_hal_gru_init(kesu_hal_client_op_list *op) { return recurrent_init(op); }
HAL_RESULT kesu_hal_lstm_setio(kesu_hal_client_op_list *op, const io_buffs *in, const io_buffs *out) {
    return recurrent_setio(op, in, out);
}
HAL_RESULT kesu_hal_gru_setio(kesu_hal_client_op_list *op, const io_buffs *in, const io_buffs *out) {
    return recurrent_setio(op, in, out);
}

uint8_t kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(const kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return 0;
    return r.num_seq >= 2 && !r.rpt_ll ? 1 : 0;
}

HAL_RESULT kesu_hal_process_multi_seq_recurrent(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile,
                                                kesu_job_coproc_profile_info *totals) {
    RecInfo r;
    if (!read_rec(op, &r) || !has_extn(r) || op->job_set == nullptr || op->job_set->next == nullptr) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    Bufs b = bufs_of(op, true);
    kesu_hal_per_client *client = op->hal_ctx;
    kesu_jobQ_t *queue = client->jobQ;
    const bool profiling = (client->client_config.flags &
                            (HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_HALDRA_PROFILING)) != 0;
    kesu_hal_job_set_t *sets[2] = {op->job_set, op->job_set->next};
    kesu_hal_job_set_t *rest = sets[1]->next;
    sets[0]->next = nullptr;
    sets[1]->next = nullptr;
    uint32_t done_cycles[20] = {}, wait_cycles[20] = {};

    // Step-0 addresses of the first job set.
    const uint64_t X = b.p_x[0]->inputAddr, H = b.p_h[0]->outputAddr, H0 = b.p_hs[0]->inputAddr;
    const uint64_t C0 = b.p_c ? b.p_c[0]->inputAddr : 0;
    uint64_t S = 0;
    if (b.p_c) S = r.stateful ? C0 : b.in[5];
    const uint64_t xs = *b.x_stride, hs = *b.h_stride;

    HAL_RESULT result = HAL_SUCCESS;
    uint32_t handles[2] = {0, 0};
    const uint32_t steps = r.num_seq;
    for (uint32_t i = 0; i < steps && result == HAL_SUCCESS; i++) {
        const uint32_t j = i % 2, p = steps - 1 - i;
        const bool first = i == 0;
        const uint64_t h_in = first ? (r.stateful ? H : H0) : H + (uint64_t)(p + 1) * hs;
        if (aim(b.p_x[j], KESU_HAL_OFF_IN, X + (uint64_t)p * xs, 0) != HAL_SUCCESS ||
            aim(b.p_hs[j], KESU_HAL_OFF_IN, h_in, 0) != HAL_SUCCESS ||
            (b.p_c && aim(b.p_c[j], KESU_HAL_OFF_IN, first && !r.stateful ? C0 : S, 0) != HAL_SUCCESS) ||
            aim(b.p_h[j], KESU_HAL_OFF_OUT, 0, H + (uint64_t)p * hs) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        if (kesu_hal_perform_cache_op(sets[j], profile, KESU_HAL_CACHE_FLUSH_INVALIDATE) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        const kesu_job job = {sets[j], profile, client->kesu_drv_ptr};
        // Without a queue every step runs synchronously and nothing is awaited.
        if (kesu_hal_job_queue_push_job(queue, &job, queue != nullptr, &handles[j]) != HAL_SUCCESS) {
            result = HAL_FAIL;
            break;
        }
        if (queue == nullptr) {
            if (profiling) (void)kesu_hal_op_accum_coproc_data(sets[j], totals, profile, done_cycles, wait_cycles);
            continue;
        }
        if (!first) {  // at most two steps in flight
            const uint32_t prev = 1 - j;
            if (kesu_hal_job_queue_wait_for_job(queue, handles[prev], nullptr) != HAL_SUCCESS) result = HAL_FAIL;
            else if (profiling)
                (void)kesu_hal_op_accum_coproc_data(sets[prev], totals, profile, done_cycles, wait_cycles);
            handles[prev] = 0;
        }
    }
    if (queue != nullptr && kesu_hal_job_queue_wait_for_all_jobs(queue) != HAL_SUCCESS) result = HAL_FAIL;

    // The first job set gets back its step-0 addresses; the second keeps its last step's.
    (void)aim(b.p_x[0], KESU_HAL_OFF_IN, X, 0);
    (void)aim(b.p_hs[0], KESU_HAL_OFF_IN, H0, 0);
    if (b.p_c) (void)aim(b.p_c[0], KESU_HAL_OFF_IN, C0, 0);
    (void)aim(b.p_h[0], KESU_HAL_OFF_OUT, 0, H);
    sets[0]->next = sets[1];
    sets[1]->next = rest;

    if (result == HAL_SUCCESS && profiling && client->p_cb_info && client->p_cb_info->callback) {
        kesu_config_virt_addr_info_t *n = sets[0]->virt_addrs;
        for (uint32_t k = 0; k < sets[0]->num_jobs && k < 10 && n; k++, n = n->next_virt_addr_info_ptr) {
            hal_event_runtime_coproc_info info{};
            info.layer_index = op->layer_index;
            info.node_idx = (uint16_t)k;
            info.total_nodes = op->num_jobs;
            info.linked_list_id = sets[0]->jobset_id;
            info.num_repeat = (uint16_t)(r.num_seq - 1);
            for (uint32_t c = 0; c < 2; c++) {
                info.total_node_done_cycle[c] = done_cycles[c * 10 + k];
                info.total_dma_rd_wait_cycle[c] = wait_cycles[c * 10 + k];
            }
            (void)client->p_cb_info->callback(HAL_EVENT_RUNTIME_COPROC_INFO, &info, client->p_cb_info->user_ptr);
        }
    }
    (void)sh;
    return result;
}

HAL_RESULT kesu_hal_recurrent_reset(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r) || !r.stateful) return HAL_SUCCESS;
    Bufs b = bufs_of(op, has_extn(r));
    kesu_hal_job_set_t *init = *b.init_jobset;
    if (init == nullptr) return HAL_FAIL;
    const uint64_t slot_bytes = (uint64_t)r.num_nodes * r.num_batch * 4;  // covers the widest element
    const uint64_t slot = (uint64_t)b.out[0] + last_slot(r, op, b);
    HAL_RESULT result = HAL_SUCCESS;
    auto cache = [&](uint64_t addr, uint32_t kind) {
        if (addr != 0 && result == HAL_SUCCESS &&
            kesu_hal_perform_cache_op_buf(reinterpret_cast<void *>((uintptr_t)addr), (uint32_t)slot_bytes, kind) !=
                HAL_SUCCESS)
            result = HAL_FAIL;
    };
    if (op->layer_type == KESU_HAL_LSTM) {
        cache(b.in[6], KESU_HAL_CACHE_FLUSH);
        cache(b.in[7], KESU_HAL_CACHE_FLUSH);
        cache(b.in[5], KESU_HAL_CACHE_FLUSH_INVALIDATE);
        cache(b.out[0] ? slot : 0, KESU_HAL_CACHE_FLUSH_INVALIDATE);
    } else {
        cache(b.in[5], KESU_HAL_CACHE_FLUSH);
        cache(b.out[0] ? slot : 0, KESU_HAL_CACHE_FLUSH_INVALIDATE);
        cache(b.out[3] ? (uint64_t)b.out[3] + last_slot(r, op, b) : 0, KESU_HAL_CACHE_FLUSH_INVALIDATE);
    }
    if (result != HAL_SUCCESS) return result;
    return offload_hw_jobs(op->hal_ctx->kesu_drv_ptr, init, nullptr, nullptr);
}

HAL_RESULT kesu_hal_recurrent_translate_init_jobs(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r) || !r.stateful) return HAL_SUCCESS;
    kesu_hal_job_set_t *init = *bufs_of(op, has_extn(r)).init_jobset;
    if (init == nullptr) return HAL_SUCCESS;
    return kesu_hal_translate_va_to_pa_jobset(op->hal_ctx->kesu_drv_ptr, init, KESU_JOB_TRANSLATE_MODE_PARTIAL);
}
