// LSTM and GRU ops and the core's scratch buffer: the flags each
// sub-operation's nodes take from the op's flag word, and the walk that
// follows where each buffer's data lies through the op's jobs.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_recurrent_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace kesu_hal_rec {

namespace {

// A flag's source: input bit i (i), output bit o (kOut + o) or none.
constexpr uint8_t kOut = 16, kNoFlag = 0xFF;
constexpr uint8_t I(uint8_t i) { return i; }
constexpr uint8_t O(uint8_t o) { return (uint8_t)(kOut + o); }

struct FlagRow {
    uint8_t in, wgt, out;
};

uint8_t flag_of(const kesu_hal_common_metadata *meta, uint8_t src) {
    if (src == kNoFlag) return 0;
    return src >= kOut ? kesu_hal_get_sb_en_flag(meta, 0, src - kOut) : kesu_hal_get_sb_en_flag(meta, 1, src);
}

void core_flag_rows(const kesu_hal_client_op_list *op, bool opt, FlagRow *f) {
    if (op->layer_type == KESU_HAL_LSTM) {
        const uint8_t prod = opt ? I(8) : O(1);
        const FlagRow t[9] = {{I(0), I(1), opt ? I(8) : O(1)}, {I(0), I(2), O(2)}, {prod, O(2), O(1)},
                              {prod, O(2), O(1)},              {I(5), O(1), O(2)}, {O(1), O(1), O(2)},
                              {O(2), O(2), I(5)},              {I(5), kNoFlag, O(2)}, {O(2), O(1), O(0)}};
        std::memcpy(f, t, sizeof(t));
        return;
    }
    const uint8_t prod = opt ? I(6) : O(1);
    const FlagRow t[10] = {{I(0), I(1), prod}, {I(0), I(2), O(2)}, {prod, O(2), O(1)}, {O(2), O(1), O(2)},
                           {prod, O(1), O(1)}, {O(3), O(1), O(3)}, {O(3), O(1), O(3)}, {O(1), O(1), O(1)},
                           {O(1), O(3), O(3)}, {O(3), kNoFlag, O(0)}};
    std::memcpy(f, t, sizeof(t));
}

HAL_RESULT flag_sub(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t skip, uint32_t count,
                    const FlagRow &f) {
    kesu_hal_job_set_t from;
    if (kesu_hal_advance_nodes_in_jobset(chain, skip, &from) != HAL_SUCCESS) return HAL_FAIL;
    const kesu_hal_common_metadata *m = op->offline_meta;
    return kesu_hal_hw_cfg_set_ubuf_flags(count, &from, flag_of(m, f.in), flag_of(m, f.wgt), flag_of(m, f.out));
}

HAL_RESULT flag_group(const kesu_hal_client_op_list *op, kesu_hal_job_set_t *chain, uint32_t base,
                      const StepLayout &l, const FlagRow *f) {
    for (uint32_t k = l.first_sub; k < shape_of(op).core_ops; k++) {
        const HAL_RESULT res = flag_sub(op, chain, base + l.start[k], l.count[k], f[k]);
        if (res != HAL_SUCCESS) return res;
    }
    return HAL_SUCCESS;
}

}  // namespace

// The initialisation sub-operations read the initial state when one is bound,
// else the state buffer they write.
HAL_RESULT init_jobs_ubuf_sb_init(kesu_hal_client_op_list *op, const RecInfo &r, const Bufs &b) {
    kesu_hal_job_set_t *init = *b.init_jobset;
    if (!has_init_jobs(op, r) || init == nullptr) return HAL_SUCCESS;
    FlagRow f[2];
    if (op->layer_type == KESU_HAL_LSTM) {
        f[0] = {b.in[6] ? I(6) : O(0), kNoFlag, O(0)};
        f[1] = {b.in[7] ? I(7) : I(5), kNoFlag, I(5)};
    } else {
        f[0] = {b.in[5] ? I(5) : O(0), kNoFlag, O(0)};
        f[1] = {b.in[5] ? I(5) : I(3), kNoFlag, I(3)};
    }
    HAL_RESULT res = flag_sub(op, init, 0, r.init_ops[0], f[0]);
    if (res == HAL_SUCCESS) res = flag_sub(op, init, r.init_ops[0], r.init_ops[1], f[1]);
    return res;
}

}  // namespace kesu_hal_rec

using namespace kesu_hal_rec;

HAL_RESULT kesu_hal_recurrent_ubuf_sb_init(kesu_hal_client_op_list *op) {
    RecInfo r;
    if (op == nullptr || op->op_info == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    const CellShape &sh = shape_of(op);
    StepLayout l;
    step_layout(r, sh, &l);
    FlagRow f[kMaxCoreOps];
    core_flag_rows(op, r.multi_gemm, f);
    if (r.rpt_ll) {
        uint32_t steps = 0;
        if (rpt_ll_count_steps(op, r, l, &steps) != HAL_SUCCESS) return HAL_FAIL;
        KESU_HAL_ENSURE(steps == r.num_seq, HAL_FAIL, "Invalide state curr_seq_num %u num_seq = %u\n", steps,
                        r.num_seq);
        if (r.multi_gemm && flag_sub(op, op->job_set, 0, l.lead, f[0]) != HAL_SUCCESS) return HAL_FAIL;
        for (uint32_t pos = l.lead; pos + l.group <= op->num_jobs; pos += l.group)
            if (flag_group(op, op->job_set, pos, l, f) != HAL_SUCCESS) return HAL_FAIL;
    } else {
        for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
            kesu_hal_job_set_t one = *s;
            one.next = nullptr;
            if (flag_group(op, &one, 0, l, f) != HAL_SUCCESS) return HAL_FAIL;
        }
    }
    return init_jobs_ubuf_sb_init(op, r, bufs_of(op, false));
}

namespace {

// Where a buffer's latest data lies while a recurrent op's jobs run: in
// memory, still with the previous op (x), on the core for the current job, or
// lost with the end of a job that kept it on the core.
enum class Held : uint8_t { Mem, Prev, Core, Lost };

struct ScratchFlow {
    const kesu_hal_client_op_list *op;
    Held buf[2][9];  // [0] inputs (up to 9), [1] outputs (up to 4)
    bool first_job = true;
    uint8_t reads = 0, reads_mem = 0;
    const char *why = nullptr;

    Held *at(const Ref &r) {
        if (r.buf == kRefNone) return nullptr;
        return r.buf >= kRefOut ? &buf[1][r.buf - kRefOut] : &buf[0][r.buf];
    }
    void fail(const char *w) {
        if (why == nullptr) why = w;
    }
    void read(const Ref &r, bool flag) {
        Held *h = at(r);
        if (h == nullptr) return;
        switch (*h) {
        case Held::Prev:
            if (!flag) reads_mem = 1;
            else if (first_job) reads = 1;
            else fail("reads its input from the unified buffer in a later job than the op before it");
            break;
        case Held::Core:
            if (!flag) fail("reads from memory data one of its nodes keeps in the unified buffer");
            break;
        case Held::Mem:
            if (flag) fail("reads from the unified buffer data no earlier node of its job put there");
            break;
        case Held::Lost:
            fail("reads data an earlier job of it left in the unified buffer");
            break;
        }
    }
    void write(const Ref &r, bool flag) {
        if (Held *h = at(r)) *h = flag ? Held::Core : Held::Mem;
    }
    void run(const RefRow &row, const FlagRow &f) {
        const kesu_hal_common_metadata *m = op->offline_meta;
        read(row.in, flag_of(m, f.in));
        read(row.wgt, flag_of(m, f.wgt));
        write(row.out, flag_of(m, f.out));
    }
    void end_job() {
        for (auto &side : buf)
            for (Held &h : side)
                if (h == Held::Core) h = Held::Lost;
        first_job = false;
    }
};

}  // namespace

HAL_RESULT kesu_hal_recurrent_ubuf_io(const kesu_hal_client_op_list *op, uint8_t *reads, uint8_t *writes) {
    RecInfo r;
    if (op == nullptr || reads == nullptr || writes == nullptr || !read_rec(op, &r)) return HAL_FAIL;
    *reads = 0;
    *writes = 0;
    if (!kesu_hal_op_is_using_ubuf(op)) return HAL_SUCCESS;
    const CellShape &sh = shape_of(op);
    const bool lstm = op->layer_type == KESU_HAL_LSTM;
    StepLayout l;
    step_layout(r, sh, &l);
    FlagRow f[kMaxCoreOps];
    core_flag_rows(op, r.multi_gemm, f);
    const bool one_job = r.rpt_ll || r.num_seq < 2;  // otherwise the loop runs one job per step
    const uint32_t steps = r.num_seq < 2 ? 1u : 2u;   // later steps repeat the second
    // The initialisation jobs read the initial state when one is bound, else
    // the state buffer they write: both ways are judged.
    for (int bound = 0; bound < 2; bound++) {
        ScratchFlow s{};
        s.op = op;
        for (auto &side : s.buf)
            for (Held &h : side) h = Held::Mem;
        s.buf[0][0] = Held::Prev;
        if (has_init_jobs(op, r)) {
            const Ref slot = ref_out(0), h0 = ref_in(lstm ? 6 : 5);
            const Ref c0 = lstm ? (bound ? ref_in(7) : ref_in(5)) : (bound ? h0 : slot);
            const FlagRow f0 = {bound ? I(lstm ? 6 : 5) : O(0), kNoFlag, O(0)};
            const FlagRow f1 = lstm ? FlagRow{bound ? I(7) : I(5), kNoFlag, I(5)}
                                    : FlagRow{bound ? I(5) : I(3), kNoFlag, I(3)};
            s.run({bound ? h0 : slot, kNoRef, kNoRef, slot}, f0);
            s.run({c0, kNoRef, kNoRef, lstm ? ref_in(5) : ref_out(3)}, f1);
            s.end_job();
            s.first_job = true;
        }
        if (l.lead != 0) {
            // The input product of every step, before the first step.
            s.run({ref_in(0), ref_in(1), ref_in(3), ref_in(lstm ? 8 : 6)}, f[0]);
            if (!one_job) s.end_job();
        }
        for (uint32_t t = 0; t < steps; t++) {
            RefRow rows[kMaxCoreOps];
            if (r.rpt_ll || t > 0)
                step_refs(op, r, t, 0, 0, rows);
            else
                core_refs(op, r, rows);
            for (uint32_t k = l.first_sub; k < sh.core_ops; k++) s.run(rows[k], f[k]);
            if (!one_job && t + 1 < steps) s.end_job();
        }
        // The op's last job ends here: its output may stay for the next op of
        // the job (the chain check judges that), nothing else it kept survives.
        const Held out = s.buf[1][0];
        s.end_job();
        if (out == Held::Lost) s.fail("loses its output: a job of it kept it in the unified buffer");
        if (r.stateful && (out != Held::Mem || (lstm && s.buf[0][5] != Held::Mem)))
            s.fail("keeps the state it carries to its next run in the unified buffer");
        if (s.why != nullptr) {
            kesu_hal_err("%s layer %u %s\n", sh.name, (unsigned)op->layer_index, s.why);
            return HAL_FAIL;
        }
        *reads = (uint8_t)(*reads | s.reads);
        *writes = out == Held::Core ? 1 : 0;
        if (s.reads && s.reads_mem) {
            kesu_hal_err("%s layer %u reads its input both from the unified buffer and from memory\n", sh.name,
                         (unsigned)op->layer_index);
            return HAL_FAIL;
        }
    }
    return HAL_SUCCESS;
}
