// Linking a freshly initialised op behind a chain of the online-configured
// HAL. Every reason to refuse is decided before anything changes, so a refusal
// (HAL_LINKING_ERROR) leaves both chains exactly as they were.
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Joins one new op to the end of an existing chain, so that both run from the first op's handle.
// kesu_hal_link_legacy first checks the handles, the op families at the seam and the scratch
// buffers, and tries the hardware link on a copy of the last node. It then either appends op 2's
// job sets or merges its first set into the chain's last one, updates indices and counts, and
// moves the ops to one common scratch. Family-specific behaviour comes from the dispatch table's
// chain steps and from the per-layer rows.
const kesu_hal_chain_steps &chain_steps() { return kesu_hal_legacy_dispatch()->chain; }

// A step absent from the table counts as "no", so without the convolution hooks these conditions
// refuse nothing.
bool conv_bit(bool (*fn)(const kesu_hal_client_op_list_legacy *), const kesu_hal_client_op_list_legacy *e) {
    return fn != nullptr && fn(e);
}

// Asks the op's own row, and only for LSTM and GRU; a row without the callback does not object. As
// op 1 it is asked with address 0, as op 2 with op 1's output address, so that it can recognise
// its initial state.
bool recurrent_refuses(const kesu_hal_client_op_list_legacy *e, uint32_t in_addr) {
    if (e->layer_type != KESU_HAL_LSTM && e->layer_type != KESU_HAL_GRU) return false;
    const kesu_hal_configurator *row = kesu_hal_legacy_row(e->layer_type);
    return row->is_linking_possible != nullptr && !row->is_linking_possible(e, in_addr);
}

// The refusals, in order: the reason, or NULL when the two may be linked.
const char *link_refused(const kesu_hal_client_op_list_legacy *e1, const kesu_hal_client_op_list_legacy *e2,
                         kesu_hal_link_flags flags) {
    const kesu_hal_chain_steps &c = chain_steps();
    // The hooks are called only for ops of the convolution family. For other ops all these flags
    // stay false, and the tests below rely on that.
    const bool c1 = kesu_hal_is_conv_set(e1->layer_type), c2 = kesu_hal_is_conv_set(e2->layer_type);
    const bool inc1 = c1 && conv_bit(c.conv_is_incremental, e1), inc2 = c2 && conv_bit(c.conv_is_incremental, e2);
    const bool out_align1 = c1 && conv_bit(c.conv_out_buf_need_align, e1);
    const bool in_align2 = c2 && conv_bit(c.conv_in_buf_need_align, e2);
    if (!c1 && c2 && inc2) return "op 2 is a streaming convolution-family op behind an op of another family";
    if (!c1 && c2 && in_align2)
        return "op 2 reads its input rows aligned through the process scratch, which op 1 of another family does not "
               "write";
    if (c1 && !c2 && out_align1)
        return "op 1 writes its output rows aligned through the process scratch, which op 2 of another family does "
               "not read";
    if (recurrent_refuses(e1, 0)) return "op 1 is a multi-sequence recurrent op that runs its own step loop";
    if (recurrent_refuses(e2, e1->out_tensor_data))
        return "op 2 is a recurrent op that runs its own step loop or takes op 1's output as its initial state";
    // Reached with two convolution ops, either of which may be the streaming one. A streaming op 1
    // before an op of another family is not refused for streaming, only for aligned output rows.
    if (c1 && c2 && (inc1 || inc2)) return "a streaming convolution-family op on either side of the seam";
    // Aligned rows pass through the scratch from one op to the next, which works only when op 2
    // reads exactly what op 1 writes.
    if (c1 && c2 && e2->in_tensor_data != e1->out_tensor_data && (out_align1 || in_align2))
        return "op 2 does not read op 1's output, and rows at the seam go through the process scratch";
    if (flags.save_op1_outputs && c1 && out_align1)
        return "op 1's output must be written, and its rows go through the process scratch";
    return nullptr;
}

// Compares entry addresses, not contents, and stops after kMaxWalk entries even if the list loops.
bool in_chain(const kesu_hal_cfg *chain, const kesu_hal_client_op_list_legacy *e) {
    uint32_t n = 0;
    for (const kesu_hal_client_op_list_legacy *x = chain->op_list; x != nullptr && n < kMaxWalk; x = x->next, n++)
        if (x == e) return true;
    return false;
}

kesu_config_virt_addr_info_t *last_record(kesu_hal_job_set_t *s) {
    kesu_config_virt_addr_info_t *r = s->virt_addrs;
    // Takes num_jobs - 1 steps, so a set of 3 nodes ends at the third record. A list that ends
    // early gives null, which the caller turns into HAL_FAIL before anything is joined.
    for (uint32_t i = 1; r != nullptr && i < s->num_jobs; i++) r = r->next_virt_addr_info_ptr;
    return r;
}

}  // namespace

HAL_RESULT kesu_hal_link_legacy(kesu_hal_t halh1, kesu_hal_t halh2, kesu_hal_link_flags flags,
                                kesu_hal_link_info *link_info) {
    KESU_HAL_ENSURE(halh1 != nullptr && halh2 != nullptr && link_info != nullptr && halh1 != halh2, HAL_FAIL,
                    "kesu_hal_link_legacy(): Params error");
    *link_info = kesu_hal_link_info{};
    // k1 receives op 1's index in the chain and n1 the number of job sets in chain 1; both are
    // used for op 2's indices and the result further down.
    uint32_t k1 = 0, n1 = 0;
    kesu_hal_client_op_list_legacy *e1 = kesu_hal_get_last_op_entry(halh1, &k1);
    kesu_hal_client_op_list_legacy *e2 = halh2->op_list;
    kesu_hal_job_set_t *last = get_last_job_set(halh1->job_set, &n1);
    kesu_hal_job_set_t *s2 = halh2->job_set;
    KESU_HAL_ENSURE(e1 != nullptr && e2 != nullptr && last != nullptr && s2 != nullptr, HAL_FAIL,
                    "kesu_hal_link_legacy(): ops without entries or job sets");
    // Op 2 already in chain 1 (the same pair linked twice): the chain would close on itself.
    KESU_HAL_ENSURE(!in_chain(halh1, e2), HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): op 2 is already linked into the chain; not linked again");
    // A chain grows only at its head's handle, by one op never linked: a
    // member's handle no longer describes its chain, and a chain behind
    // another chain, or an op taken out of one, has no defined place.
    KESU_HAL_ENSURE(!halh1->linked_member, HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): op 1 is a member of another op's chain, whose head alone links; not "
                    "linked");
    // Registration translated the chain's nodes for the driver: nodes joined
    // after it would run untranslated. Chains are linked first, registered last.
    KESU_HAL_ENSURE(!halh1->registered, HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): op 1's chain is already registered; ops are linked before the chain "
                    "is registered; not linked");
    KESU_HAL_ENSURE(!halh2->linked_member, HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): op 2 is already linked into another op's chain; not linked");
    // Both conditions are needed: the handle must count a single op, and its entry must have no
    // successor.
    KESU_HAL_ENSURE(halh2->num_layers == 1 && e2->next == nullptr, HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): op 2 heads a chain of %u ops of its own; only a single op is linked "
                    "behind a chain; not linked",
                    (unsigned)halh2->num_layers);
    const char *why = link_refused(e1, e2, flags);
    KESU_HAL_ENSURE(why == nullptr, HAL_LINKING_ERROR, "ERR kesu_hal_link_legacy(): %s (layer types %u and %u); not linked",
                    why, (unsigned)e1->layer_type, (unsigned)e2->layer_type);

    // The common scratch, and whether the side that loses its scratch can be re-bound.
    void *m1 = halh1->process_scratch_mem, *m2 = halh2->process_scratch_mem;
    const uint32_t sz1 = halh1->process_scratch_mem_size, sz2 = halh2->process_scratch_mem_size;
    // The larger scratch serves the whole chain, and equal sizes keep chain 1's. With 4096 bytes
    // in chain 1 and 8192 in op 2, op 2's buffer is taken.
    const bool take2 = sz1 < sz2;
    // At most one of the two flags can be set, since they depend on opposite values of take2. A
    // side without a scratch, or one that already shares the other's buffer, has nothing to give
    // up.
    const bool free1 = take2 && m1 != nullptr && m1 != m2;
    const bool free2 = !take2 && m2 != nullptr && m2 != m1;
    // When chain 1 loses its buffer all its ops must be able to move; when op 2 loses it, only op
    // 2. A chain that declares size 0 is not asked, as no op in it will be re-bound.
    const kesu_hal_client_op_list_legacy *fixed =
        free1 && halh1->process_scratch_mem_size != 0 ? scratch_rebind_refused(halh1->op_list)
        : free2                                       ? scratch_rebind_refused(e2)
                                                      : nullptr;
    KESU_HAL_ENSURE(fixed == nullptr, HAL_LINKING_ERROR,
                    "ERR kesu_hal_link_legacy(): an op of layer type %u cannot move to the chain's common process "
                    "scratch; not linked",
                    (unsigned)fixed->layer_type);

    // How the job sets join; the hardware link is tried on a copy first.
    const bool hw1 = is_hw_set(last), hw2 = is_hw_set(s2);
    kesu_config_virt_addr_info_t *v = hw1 ? last_record(last) : nullptr;
    if (hw1 && hw2 && (v == nullptr || s2->virt_addrs == nullptr)) return HAL_FAIL;
    bool link_nodes = false;
    // True when both ops belong to a session and op 2 does not start a new one. Such nodes are
    // linked even where the general rule below would keep them apart.
    const bool in_session = e1->ubuf_sessio_layer_type != 0 && e2->ubuf_sessio_layer_type != 0 &&
                            e2->ubuf_sessio_layer_type != UBUF_SB_SESSION_START_LAYER;
    Kesu_HW_Config_V6 x_linked{};
    if (hw1 && hw2) {
        Kesu_HW_Config_V6 *s2_head = s2->virt_addrs->config_ptr;
        // Outside a session the last node must allow a successor, and op 2's first node must not
        // be a full-offload set.
        link_nodes = in_session || (kesu_hw_is_job_linkable(v->config_ptr) && !hw_cfg_is_full_offload_set(s2_head));
        if (link_nodes) {
            // The next pointer is set on this copy, so a failure here leaves the live node
            // untouched. The copy is written back once the join goes ahead.
            x_linked = *v->config_ptr;
            const uint64_t next = reinterpret_cast<uintptr_t>(s2_head);
            if (hw_cfg_set_nextCfg(&x_linked, &next, 0) != ::HAL_SUCCESS) return HAL_FAIL;
        }
    }
    // Buffers at a convolution seam, before the chains are joined: op 1's
    // output area moves inside the common scratch, which must hold it.
    const bool conv_seam = kesu_hal_is_conv_set(e1->layer_type) && kesu_hal_is_conv_set(e2->layer_type) &&
                           chain_steps().conv_op_link_bufs != nullptr;
    // The last step that can return early. It gets the size of the scratch the chain will end up
    // with, not op 1's present one.
    if (conv_seam) {
        const HAL_RESULT r = chain_steps().conv_op_link_bufs(halh2, e1, take2 ? sz2 : sz1);
        if (r != HAL_SUCCESS) return r;
    }
    // Compared now, because moving the scratch further down may change these addresses.
    const bool seam_in_scratch =
        conv_seam && e2->in_tensor_data == e1->out_tensor_data && conv_bit(chain_steps().conv_out_buf_need_align, e1);

    // Join the job sets.
    const uint16_t sets2 = halh2->num_job_sets;
    // The sets stay separate when one is hardware and the other is not, or when two hardware sets
    // cannot be linked. Two sets of the same kind are otherwise merged into one.
    if (hw1 != hw2 || (hw1 && hw2 && !link_nodes)) {
        // Gate bits are set only where two hardware sets meet without a node link, in which case
        // op 2's first node begins a set of its own.
        if (hw1 && hw2) hw_cfg_set_sync_gate_bits(s2->virt_addrs->config_ptr, 1, 1);
        last->next = s2;
        // n1 counts the sets already there, so it is the index of the first one appended: with 3
        // sets in chain 1, op 2 starts at set 3. A merged op 2 gets 2 instead.
        e2->job_set_idx = (uint16_t)n1;
        halh1->num_job_sets = (uint16_t)(halh1->num_job_sets + sets2);
    } else {
        // Read before num_jobs grows, as it is the position of op 2's first job in the merged set.
        // Joining 2 jobs to 10 gives a job_idx of 10 and a num_jobs of 12.
        uint16_t absorbed_at = last->num_jobs;
        if (!hw1) {
            auto *j = static_cast<SW_JOB_base_t *>(last->sw_job_list);
            uint32_t guard = 0;
            while (j != nullptr && j->next != nullptr && guard++ < kMaxWalk) j = j->next;
            // An empty software list simply takes over op 2's; otherwise op 2's jobs go behind the
            // last one found.
            if (j == nullptr)
                last->sw_job_list = s2->sw_job_list;
            else
                j->next = static_cast<SW_JOB_base_t *>(s2->sw_job_list);
        } else {
            Kesu_HW_Config_V6 *x = v->config_ptr;
            Kesu_HW_Config_V6 *s2_head = s2->virt_addrs->config_ptr;
            if (in_session) {
                Kesu_HW_Config_V6 *l_head = last->virt_addrs->config_ptr;
                if (hw_cfg_is_full_offload_set(s2_head)) hw_cfg_set_full_offload(l_head);
                hw_cfg_set_arb_lock(l_head);
            }
            *x = x_linked;
            // The host's record list has to follow the same path as the hardware's next pointers,
            // because later walks reach op 2's nodes through it.
            v->next_virt_addr_info_ptr = s2->virt_addrs;
            const kesu_hal_chain_steps &c = chain_steps();
            if (!flags.disable_data_link && c.enable_output_local_fwd != nullptr) {
                // With two or more jobs in op 2 the value is 1 whatever the caller asked;
                // save_op1_outputs decides only for an op of one job.
                const uint8_t keep = e2->num_jobs >= 2 ? 1 : (uint8_t)flags.save_op1_outputs;
                c.enable_output_local_fwd(x, halh2, v->outputAddr, s2->virt_addrs->inputAddr, e1, keep);
            }
            // Read back from the node, so the caller learns what is in effect even if forwarding
            // was disabled. For joins without a node link both fields keep the zero set at the
            // start.
            link_info->out_loopback_on = kesu_cfg_field_get_bits(x, KESU_CFG_loopback_en);
            link_info->out_write_back_on = kesu_cfg_field_get_bits(x, KESU_CFG_output_en);
        }
        e2->job_idx = absorbed_at;
        e2->job_set_idx = (uint16_t)(n1 - 1);
        last->num_jobs = (uint16_t)(last->num_jobs + s2->num_jobs);
        // Op 2's first set leaves the list because its jobs now belong to the last set. Any sets
        // behind it follow on, hence the one less in the count below.
        last->next = s2->next;
        halh1->num_job_sets = (uint16_t)(halh1->num_job_sets + sets2 - 1);
    }
    e1->next = e2;
    halh1->num_layers++;
    // From here on this handle is refused on either side of a further link.
    halh2->linked_member = 1;

    // One scratch for the whole chain.
    HAL_RESULT r = HAL_SUCCESS;
    kesu_hal_update_scratch common{take2 ? m2 : m1, take2 ? sz2 : sz1};
    link_info->free_op1_scratch = free1;
    link_info->free_op2_scratch = free2;
    // Only one of these two calls can run. The walk starts at the head when chain 1 gives up its
    // scratch, and at op 2 when op 2 does.
    if (free1 && halh1->process_scratch_mem_size != 0) r = kesu_hal_reinit_scratch_mem(halh1, &common, halh1->op_list);
    if (free2) r = kesu_hal_reinit_scratch_mem(halh1, &common, e2);
    // No op needs re-binding here, so only the handle's record of the scratch is updated. This
    // includes a chain 1 of size 0 that takes over op 2's buffer.
    if ((!free1 && !free2) || (free1 && halh1->process_scratch_mem_size == 0)) {
        halh1->process_scratch_mem = common.scratch_mem;
        halh1->process_scratch_mem_size = common.scratch_size;
    }
    // Both ops at a convolution seam whose rows lie in the scratch address the
    // common scratch as laid out above, whichever scratch each had before.
    if (seam_in_scratch)
        for (kesu_hal_client_op_list_legacy *e : {e1, e2}) {
            const kesu_hal_configurator *row = kesu_hal_legacy_row(e->layer_type);
            kesu_hal_job_set_t view;
            // An op without this hook, or whose job sets cannot be located, is passed over without
            // an error.
            if (row == nullptr || row->reinit_scratch == nullptr ||
                kesu_hal_get_job_set_from_op_list(&view, halh1->job_set, e) != HAL_SUCCESS)
                continue;
            const HAL_RESULT rr = row->reinit_scratch(halh1, e, &view);
            // The first error is kept, and the second op is still processed after it.
            if (rr != HAL_SUCCESS && r == HAL_SUCCESS) r = rr;
        }

    link_info->op_idx = (uint16_t)k1;
    kesu_hal_client_op_list_legacy *head = halh1->op_list;
    // The head entry answers for the whole chain, so anything op 2 needs is merged into it with
    // OR; a flag the head already has is never cleared.
    head->runtime_update_flag_global |= e2->runtime_update_flag_global;
    head->pending_reset |= e2->pending_reset;
    head->enable_output_update |= e2->enable_output_update;
    head->coproc_enabled |= e2->coproc_enabled;
    head->haldra_enabled |= e2->haldra_enabled;
    halh1->disable_async_jobs |= halh2->disable_async_jobs;
    // An error from moving the scratch is returned with the chains already joined; the join is not
    // undone.
    return r;
}

}  // namespace hal_legacy
