// Pre-sizing of the offline path and the HAL client's set-up in caller memory.
#include "kesu_hal_client.h"

#include <cinttypes>
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hw_cfg_intf.h"

// Size of the block the caller must hand to kesu_hal_preinit_init, which clears exactly this many
// bytes of it.
uint32_t kesu_hal_preinit_get_mem(void) { return sizeof(hal_client_preinit_t); }

// Budget for what kesu_hal_client_handle_init takes from the client section: the context, the
// callback record and a job queue of KESU_HAL_JOBQ_LEN. The queue is counted even when the
// asynchronous flag is off. An object added to that function must be added here too, or the
// section runs short.
uint32_t kesu_hal_client_handle_get_req(void) {
    return (uint32_t)(kesu_hal_smm_carved<kesu_hal_per_client>() + kesu_hal_smm_carved<kesu_hal_event_cb>() +
                      kesu_hal_job_queue_get_mem(KESU_HAL_JOBQ_LEN));
}

// A null record costs 0. With a num_seq of 0 or 1, or with the multi-sequence GEMM form, the plain
// context is counted, otherwise the extended one.
uint32_t kesu_hal_lstm_get_op_mem(const kesu_hal_lstm_op_metadata *lstm) {
    if (lstm == nullptr) return 0;
    if (lstm->num_seq < 2 || lstm_meta_is_multi_seq_gemm_opt(lstm)) return sizeof(kesu_hal_lstm_ctx);
    return sizeof(kesu_hal_lstm_ctx_extn);
}

uint32_t kesu_hal_gru_get_op_mem(const kesu_hal_gru_op_metadata *gru) {
    if (gru == nullptr) return 0;
    if (gru->num_seq < 2 || gru_meta_is_multi_seq_gemm_opt(gru)) return sizeof(kesu_hal_gru_ctx);
    return sizeof(kesu_hal_gru_ctx_extn);
}

// Sums one address record per node, one job set per hardware list and one op entry, so 10 nodes in
// 2 lists need 10, 2 and 1 of them. Recurrent ops add their context and state, but only when layer
// type and record id agree. The view must already be filled, as kesu_hal_op_preinit does through
// kesu_hal_op_meta_check.
uint64_t kesu_hal_get_op_static_mem(const kesu_hal_op_meta_view_t *view) {
    uint64_t bytes = (uint64_t)view->num_nodes * kesu_hal_smm_carved<kesu_config_virt_addr_info_t>() +
                     (uint64_t)view->num_hw_lists * kesu_hal_smm_carved<kesu_hal_job_set_t>() + kesu_hal_smm_carved<kesu_hal_client_op_list>();
    if (view->common->layer_type == KESU_HAL_LSTM && view->op_record_id == LSTM_METADATA_V0) {
        kesu_hal_lstm_op_metadata l;
        std::memcpy(&l, view->op_record, sizeof(l));
        bytes += kesu_hal_lstm_get_op_mem(&l) +
                 kesu_hal_recurrent_state_mem(l.num_nodes, lstm_meta_num_batch(&l), lstm_meta_is_stateful(&l));
    } else if (view->common->layer_type == KESU_HAL_GRU && view->op_record_id == GRU_METADATA_V0) {
        kesu_hal_gru_op_metadata g;
        std::memcpy(&g, view->op_record, sizeof(g));
        // The batch count passed on is the low 14 bits of batch_word: 0x4002 gives 2.
        bytes += kesu_hal_gru_get_op_mem(&g) +
                 kesu_hal_recurrent_state_mem(g.num_nodes, (uint16_t)(g.batch_word & 0x3FFFu), gru_meta_is_stateful(&g));
    }
    return bytes;
}

// A node with repeat count r needs r + 1 blocks, so repeat counts of 0 and 3 take 1 + 4 = 5
// blocks. The casts to 64 bits come before the addition and the product, so neither wraps at 32
// bits.
uint64_t kesu_hal_get_coproc_mem(const Kesu_HW_Config_V6 *first_cfg, uint32_t count) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; i++)
        bytes += (uint64_t)kesu_hw_get_coproc_size() * ((uint64_t)hw_cfg_get_repeat_cnt(first_cfg + i) + 1);
    return bytes;
}

// First step of the set-up. kesu_hal_op_preinit follows once per op, then
// kesu_hal_preinit_finalize, kesu_hal_preinit_get_total_mem and kesu_hal_client_init. The
// configuration is copied here, while the driver pointer is only kept for the last step.
HAL_RESULT kesu_hal_preinit_init(const hal_client_config *config, kesu_ptr driver, void *mem,
                                 hal_client_preinit_t **handle) {
    KESU_HAL_ENSURE(config != nullptr && mem != nullptr && handle != nullptr, HAL_FAIL, "Invalid pointer error");
    auto *p = static_cast<hal_client_preinit_t *>(mem);
    // The section totals must start at zero because kesu_hal_op_preinit adds to them.
    std::memset(p, 0, sizeof(*p));
    p->pre_client_config = *config;
    p->driver_ptr = driver;
    p->state = HAL_CLIENT_STATE_PREINIT_INIT;
    p->mem_per_section[HAL_MEM_SECTION_CLIENT] = kesu_hal_client_handle_get_req();
    *handle = p;
    return HAL_SUCCESS;
}

// Adds one op to the running totals. The checks all come before the first addition, so a refused
// op leaves the totals as they were, while passing the same op twice counts it twice. Once the
// state has moved to finalized, further ops are turned away.
HAL_RESULT kesu_hal_op_preinit(hal_client_preinit_t *preinit, const kesu_hal_op_src_t *op) {
    KESU_HAL_ENSURE(preinit != nullptr && op != nullptr && op->op_meta != nullptr && op->first_cfg != nullptr &&
                        reinterpret_cast<uintptr_t>(op->first_cfg) % KESU_HW_CFG_ALIGN == 0,
                    HAL_FAIL, "Invalid address passed");
    KESU_HAL_ENSURE(preinit->state == HAL_CLIENT_STATE_PREINIT_INIT, HAL_FAIL, "Invalid preinit state");
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(op->op_meta) % 8 == 0, HAL_FAIL,
                    "op_metadata %p or hw cfg are not aligned %p\n", (const void *)op->op_meta, (void *)op->first_cfg);
    kesu_hal_op_meta_view_t view;
    if (kesu_hal_op_meta_check(op, &view) != HAL_SUCCESS) return HAL_FAIL;

    // Job sets are counted as if the unified buffer were disabled: one per list,
    // the most any client configuration can need.
    preinit->mem_per_section[HAL_MEM_SECTION_STATIC] += kesu_hal_get_op_static_mem(&view);
    const uint32_t profiling = HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_HALDRA_PROFILING;
    if (preinit->pre_client_config.flags & profiling)
        preinit->mem_per_section[HAL_MEM_SECTION_COPROC] += kesu_hal_get_coproc_mem(op->first_cfg, view.num_nodes);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_preinit_finalize(hal_client_preinit_t *preinit) {
    KESU_HAL_ENSURE(preinit != nullptr, HAL_FAIL, "Invalid pointer error");
    preinit->state = HAL_CLIENT_STATE_PREINIT_FINALIZE;
    return HAL_SUCCESS;
}

// The sum is kept in 64 bits and refused above UINT32_MAX, since a truncated size would make the
// caller allocate too little. The alignment of 64 is the one kesu_hal_client_init demands of the
// block.
HAL_RESULT kesu_hal_preinit_get_total_mem(const hal_client_preinit_t *preinit, uint32_t *size, uint32_t *alignment) {
    KESU_HAL_ENSURE(preinit != nullptr && size != nullptr && alignment != nullptr, HAL_FAIL, "Invalid pointer error");
    KESU_HAL_ENSURE(preinit->state == HAL_CLIENT_STATE_PREINIT_FINALIZE, HAL_FAIL, "Invalid state to get total mem");
    uint64_t total = 0;
    for (uint64_t s : preinit->mem_per_section) total += s;
    KESU_HAL_ENSURE(total <= UINT32_MAX, HAL_FAIL, "HAL client needs %" PRIu64 " bytes, more than a 32-bit size holds",
                    total);
    *size = (uint32_t)total;
    *alignment = 64;
    return HAL_SUCCESS;
}

// Takes the context first, then the callback record, then the optional queue, all from the client
// section. `handle` is written only on success. The context keeps a pointer to `preinit`, so that
// must stay valid as long as the context is used.
HAL_RESULT kesu_hal_client_handle_init(const hal_client_config *config, Kesu_HAL_SimpleMemMgr *client_smm,
                                       kesu_ptr driver, hal_client_preinit_t *preinit, kesu_hal_per_client **handle) {
    kesu_hal_smm_algn(client_smm, alignof(kesu_hal_per_client));
    auto *ctx = kesu_hal_smm_new<kesu_hal_per_client>(client_smm);
    KESU_HAL_ENSURE(ctx != nullptr, HAL_FAIL, "ERROR: hal_ctx can't be NULL");
    std::memset(ctx, 0, sizeof(*ctx));
    kesu_client_info_get_t info{};
    const kesu_sts_t sts = kesu_get_client_info(driver, &info);
    KESU_HAL_ENSURE(sts == kesu_sts_success, HAL_FAIL, "Failed to get client Id from driver result = %u\n",
                    (unsigned)sts);
    ctx->client_config = *config;
    ctx->jobQ = nullptr;
    ctx->kesu_drv_ptr = driver;
    ctx->client_id = info.clientId;
    ctx->preinit_ctx = preinit;
    ctx->cover_rows_left = KESU_HAL_COVER_ROWS;

    kesu_hal_smm_algn(client_smm, alignof(kesu_hal_event_cb));
    auto *cb = kesu_hal_smm_new<kesu_hal_event_cb>(client_smm);
    KESU_HAL_ENSURE(cb != nullptr, HAL_FAIL, "ERROR: Failed to allocate memory for callback event");
    std::memset(cb, 0, sizeof(*cb));
    cb->callback = config->callback;
    cb->user_ptr = config->user_ptr;
    cb->curr_linked_list_id = 0;
    ctx->p_cb_info = cb;

    if (config->flags & HAL_CLIENT_CFG_ENABLE_ASYNC) {
        // Without a queue every job runs synchronously.
        if (kesu_hal_job_queue_init(&ctx->jobQ, KESU_HAL_JOBQ_LEN, client_smm) != HAL_SUCCESS) ctx->jobQ = nullptr;
    }
    *handle = ctx;
    return HAL_SUCCESS;
}

// Cuts the block into consecutive sections in index order, each starting where the one before
// ends: sizes of 4096 and 1024 start at offsets 0 and 4096. The block must hold the total from
// kesu_hal_preinit_get_total_mem. The section managers live inside `preinit`, not in the block.
HAL_RESULT kesu_hal_client_init(const hal_client_config *config, void *mem, hal_client_preinit_t *preinit,
                                kesu_hal_per_client **handle) {
    KESU_HAL_ENSURE(config != nullptr && mem != nullptr && preinit != nullptr && handle != nullptr &&
                        reinterpret_cast<uintptr_t>(mem) % 64 == 0,
                    HAL_FAIL, "Invalid pointer error");
    uint8_t *at = static_cast<uint8_t *>(mem);
    for (int s = 0; s < HAL_MEM_SECTIONS; s++) {
        const uint64_t bytes = preinit->mem_per_section[s];
        // Checked before the cast below, which would otherwise cut the size to 32 bits while `at`
        // moved on by the full amount.
        KESU_HAL_ENSURE(bytes <= UINT32_MAX, HAL_FAIL, "HAL memory section %d of %" PRIu64 " bytes is too large", s,
                        bytes);
        // An empty section gets a cleared manager and no room, so `at` stays where it is for the
        // next one.
        if (bytes == 0) {
            std::memset(&preinit->smm[s], 0, sizeof(preinit->smm[s]));
            continue;
        }
        kesu_hal_smm_init(&preinit->smm[s], at, (uint32_t)bytes);
        at += bytes;
    }
    return kesu_hal_client_handle_init(config, &preinit->smm[HAL_MEM_SECTION_CLIENT], preinit->driver_ptr, preinit,
                                       handle);
}

// Tears down the queue only; the context itself stays in the caller's block. Setting jobQ to null
// lets a second call pass without tearing the queue down again.
HAL_RESULT kesu_hal_client_handle_deinit(kesu_hal_per_client *handle) {
    KESU_HAL_ENSURE(handle != nullptr, HAL_FAIL, "Invalid pointer error");
    if (handle->jobQ != nullptr) {
        kesu_hal_job_queue_deinit(handle->jobQ);
        handle->jobQ = nullptr;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_client_deinit(kesu_hal_per_client *handle) { return kesu_hal_client_handle_deinit(handle); }
