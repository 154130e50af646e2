// The node walker: follows a job's chain of node configurations, brings each
// node's operands in through the unified buffer, hands the node to the core
// model, writes its output back, writes its completion record, raises the done
// interrupt where the node asks for it, and repeats node lists with address
// increments.
//
// Node configurations come from a model file, so the walk trusts none of them:
// every transfer must lie below 4 GB without wrapping and, for a job whose
// client registered its memory with the guard, wholly inside one of that
// client's regions (a write: one it may write, such as an output or a
// completion record, never its node configurations or constants); and a job may take at most KESU_MAX_NODES_PER_JOB node
// executions (a cyclic chain ends as a failed job instead of spinning under
// the core mutex). A refused transfer fails its node before any byte of the
// node's transfers outside the regions is read or written.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Kesu_MemGuard.h"
#include "Kesu_SimWrapper.h"
#include "Kesu_Trace.h"
#include "kesu_cff_util.h"

using namespace Kesu_Regs;

namespace {

uint32_t field(const Kesu_HW_Config_V6 &cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(&cfg, f); }

void zudeError(const char *func, int line, const char *text) {
    std::printf("ZUDE: ERROR: %s:%d %s", func, line, text);
    std::fflush(stdout);
}

constexpr uint32_t kProgLutBytes = KESU_PROG_LUT_ENTRIES * sizeof(int16_t);
constexpr uint32_t kCoprocRecordBytes = 32;

// The regions the job being walked on this thread may touch; null while no
// job runs or the job is unconfined. Each core walks on its own worker thread.
thread_local const Kesu_MemScope *t_jobScope = nullptr;

// Sets the walking thread's job scope for the life of one walk.
class JobScopeHold {
public:
    explicit JobScopeHold(uint64_t head) : m_scope(kesu_derva_mem_guard_scope(head)) { t_jobScope = m_scope.get(); }
    ~JobScopeHold() { t_jobScope = nullptr; }
    JobScopeHold(const JobScopeHold &) = delete;
    JobScopeHold &operator=(const JobScopeHold &) = delete;

private:
    std::unique_ptr<Kesu_MemScope> m_scope;
};

} // namespace

// Repeat state of one walk, and what the walk carries from node to node.
struct Kesu_SimWrapper::WalkState {
    int32_t job = 1;             // job number N of the slot being walked
    uint32_t rep = 0;            // repetition number
    uint8_t total = 0;           // repetitions after the first (job_rpt_cnt)
    uint64_t listStart = 0;      // address of the repeated list's first node
    uint64_t cont = 0;           // continuation after the list (0 = none)
    bool inRepeat = false;
    bool inList = false;
    bool savedInList = false;
    uint32_t *savedArr = nullptr; // saved-parameter array (entries of two words)
    uint32_t cur = 0;            // current entry; the first entry is 0
    uint32_t index = 0;          // nodes processed so far in this walk
    bool havePrev = false;
    Kesu_HW_Config_V6 prev{};    // previous node of the walk

    void resetRepeat() {
        rep = 0;
        total = 0;
        inRepeat = false;
        inList = false;
        cont = 0;
    }
};

bool Kesu_SimWrapper::transferInRange(int64_t addr, uint64_t size, const char *what, bool write) {
    const auto limit = static_cast<int64_t>(KESU_ACC_ADDR_LIMIT);
    if (!(addr >= 0 && addr < limit && size <= static_cast<uint64_t>(limit - addr))) {
        std::printf("ZUDE: ERROR: %s:%d %s transfer of %" PRIu64 " bytes at %" PRId64
                    " lies outside accelerator memory\n",
                    "offload_job", __LINE__, what, size, addr);
        std::fflush(stdout);
        return false;
    }
    if (t_jobScope != nullptr && !t_jobScope->admits(static_cast<uint64_t>(addr), size, write)) {
        const bool readable = write && t_jobScope->admits(static_cast<uint64_t>(addr), size);
        std::printf("ZUDE: ERROR: %s:%d %s transfer of %" PRIu64 " bytes at 0x%" PRIx64 " %s\n", "offload_job",
                    __LINE__, what, size, static_cast<uint64_t>(addr),
                    readable ? "would write memory the job may only read" : "lies outside the job's memory");
        std::fflush(stdout);
        return false;
    }
    return true;
}

Kesu_RESULT Kesu_SimWrapper::readCfg(uint64_t addr, Kesu_HW_Config_V6 *cfg) {
    if (!transferInRange(static_cast<int64_t>(addr), KESU_HW_CFG_SIZE, "node configuration")) {
        return KESU_MEMORY_BOUND_ERROR;
    }
    if (m_ubuf->memRead(sbId(), addr, cfg->bytes, KESU_HW_CFG_SIZE, 0, false) != UBUF_SUCCESS) {
        zudeError("offload_job", __LINE__, "Ubuf node configuration read failed \n");
        return KESU_MEMORY_ALLOC_ERROR;
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_SimWrapper::applyIncrements(Kesu_HW_Config_V6 &cfg, uint32_t rep) {
    if (rep == 0) {
        return KESU_SUCCESS;
    }
    auto add = [&cfg, rep](kesu_cfg_field f, uint32_t incr) {
        // Truncated to the field's width by the store.
        const uint64_t sum = kesu_cfg_field_get_bits(&cfg, f) + static_cast<uint64_t>(incr) * rep;
        kesu_cfg_field_set(&cfg, f, static_cast<int64_t>(sum));
    };
    add(KESU_CFG_inputAddr, field(cfg, KESU_CFG_inp_addr_incr));
    add(KESU_CFG_outputAddr, field(cfg, KESU_CFG_out_addr_incr));
    if (field(cfg, KESU_CFG_rpt_wgt_reuse) == 0) {
        const int64_t biasOrig = field(cfg, KESU_CFG_biasAddr);
        const int64_t offset = kesu_cfg_field_get(&cfg, KESU_CFG_scaleBufOffset);
        const uint32_t biasIncr = field(cfg, KESU_CFG_bias_addr_incr);
        add(KESU_CFG_weightAddr, field(cfg, KESU_CFG_wgt_addr_incr));
        add(KESU_CFG_biasAddr, biasIncr);
        const uint32_t actv = field(cfg, KESU_CFG_actv_sel);
        const uint32_t bnMode = field(cfg, KESU_CFG_BN_Scaling_mode);
        if (actv == 12 || actv == 13 || bnMode == 1 || bnMode == 3) {
            // The scales keep their own increment: half, one, two or four times
            // the bias increment.
            int64_t step;
            switch (field(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale)) {
            case 0: step = biasIncr / 2; break;
            case 1: step = biasIncr; break;
            case 2: step = 2 * static_cast<int64_t>(biasIncr); break;
            default: step = 4 * static_cast<int64_t>(biasIncr); break;
            }
            const int64_t bnUnits = biasOrig + offset + step * rep;
            const int64_t newOffset = bnUnits - field(cfg, KESU_CFG_biasAddr);
            if (!kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, newOffset)) {
                zudeError("offload_job", __LINE__, "Repeated batch-norm offset does not fit 24 bits\n");
                return KESU_UNSUPPORTED_PARAMETER;
            }
            kesu_cfg_field_set(&cfg, KESU_CFG_scaleBufOffset, newOffset);
        }
    }
    add(KESU_CFG_jobCompCoProcTcmAddr, field(cfg, KESU_CFG_coproc_add_incr));
    return KESU_SUCCESS;
}

int Kesu_SimWrapper::loadProgLut(const Kesu_HW_Config_V6 &cfg, int16_t *lut) {
    const uint32_t actv = field(cfg, KESU_CFG_actv_sel);
    const bool progLut = actv == 4 || (actv == 14 && field(cfg, KESU_CFG_lut_sel) == 4);
    if (!progLut || (reg(HW_DEBUG_CTRL) & HW_DEBUG_CTRL_NO_LUT_FETCH_MASK) != 0) {
        return 0;
    }
    const uint32_t id = field(cfg, KESU_CFG_loadable_LUT_id);
    const uint32_t status = reg(LUT_STATUS);
    if ((status & LUT_STATUS_LOADED_MASK) != 0 && regFile->regFieldRead(LUT_STATUS, LUT_STATUS_ID_MASK) == id) {
        return 0;
    }
    const uint64_t addr = unitsToAddr64(reg(LUT_ADDR_0 + 8 * id));
    if (!transferInRange(static_cast<int64_t>(addr), kProgLutBytes, "activation table")) {
        return KESU_MEMORY_BOUND_ERROR;
    }
    const ubuf_result_t r = m_ubuf->memRead(sbId(), addr, reinterpret_cast<uint8_t *>(lut), kProgLutBytes,
                                            static_cast<uint8_t>(field(cfg, KESU_CFG_clientID)), false);
    if (r != UBUF_SUCCESS) {
        // Not marked loaded: the next node that needs the table reads it again.
        return r;
    }
    regFile->regFieldWrite(LUT_STATUS, LUT_STATUS_ID_MASK, id);
    regFile->regFieldWrite(LUT_STATUS, LUT_STATUS_LOADED_MASK, 1);
    return 0;
}

void Kesu_SimWrapper::coprocWrite(const Kesu_HW_Config_V6 *pHwCfg, uint8_t nodeRptId) {
    const Kesu_HW_Config_V6 &cfg = *pHwCfg;
    const uint64_t base = static_cast<uint64_t>(field(cfg, KESU_CFG_jobCompCoProcTcmAddr)) * 32;
    if (field(cfg, KESU_CFG_jobCompCoProcWrEnable) == 0 || base == 0) {
        return;
    }
    const int32_t N = jobCallBackFuncId;
    const uint32_t nodeID = field(cfg, KESU_CFG_nodeID);
    const uint32_t clientID = field(cfg, KESU_CFG_clientID);
    auto put = [this, base](uint32_t offset, uint32_t value) {
        int8_t b = static_cast<int8_t>(value & 0xFF);
        memWrite(base + offset, 1, &b);
    };
    put(0, (1u << (N + 3)) + 1);
    put(1, nodeRptId);
    put(25, (nodeID & 0xF) << 4);
    put(26, ((nodeID >> 4) & 0x3F) | ((clientID & 0x3) << 6));
    put(27, (clientID >> 2) & 0xF);
    put(31, (core_ID & 0x3) << 6);
    if ((reg(HW_DEBUG_CTRL) & HW_DEBUG_CTRL_COPROC_EXTRA_MASK) != 0) {
        put(2, 0x0A);
        put(5, 0x01);
    }
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<AUDIO_NN_HW_V6> CoProc Bytes for job" << N << " are written back! \n";
}

Kesu_RESULT Kesu_SimWrapper::processNode(WalkState &st, Kesu_HW_Config_V6 &cfg, uint64_t cfgAddr, int16_t *lut) {
    // Test vectors and text dumps, only while their files are open.
    CFF_UTIL *cff = CFF_UTIL::getInstance();
    const int nodeIndex = static_cast<int>(st.index++);
    const int opType = static_cast<int>(field(cfg, KESU_CFG_operationType));
    if (cff->txt_files_open()) {
        cff->file_write_txt_fmt("\n======== Start of processing of node id %d op Type %d", nodeIndex, opType);
    }
    tensor_sizes_bytes_t sizes;
    Kesu_RESULT result = m_runner->opMemSizes(cfg, st.havePrev ? &st.prev : nullptr, &sizes);
    // The previous node, for the input test vectors written once the operands are in.
    const Kesu_HW_Config_V6 prevCfg = st.prev;
    const bool hadPrev = st.havePrev;
    st.prev = cfg;
    st.havePrev = true;
    if (result != KESU_SUCCESS) {
        return result;
    }
    const uint8_t clientID = static_cast<uint8_t>(field(cfg, KESU_CFG_clientID));
    const bool reuse = field(cfg, KESU_CFG_reuse_wgts) != 0;
    const bool loopback = field(cfg, KESU_CFG_loopback_en) != 0;
    const bool outputEn = field(cfg, KESU_CFG_output_en) != 0;
    const bool sbRd = field(cfg, KESU_CFG_scratch_buf_rd_en) != 0;
    const bool sbWgt = field(cfg, KESU_CFG_scratch_buf_wgt_rd_en) != 0;
    const bool sbWr = field(cfg, KESU_CFG_scratch_buf_wr_en) != 0;
    const uint64_t inAddr = static_cast<uint64_t>(field(cfg, KESU_CFG_inputAddr)) * 16;
    const uint64_t outAddr = static_cast<uint64_t>(field(cfg, KESU_CFG_outputAddr)) * 16;
    const uint64_t wgtAddr = static_cast<uint64_t>(field(cfg, KESU_CFG_weightAddr)) * 16;
    const int64_t biasUnits = field(cfg, KESU_CFG_biasAddr);
    const int64_t bnUnits = biasUnits + kesu_cfg_field_get(&cfg, KESU_CFG_scaleBufOffset);
    // The completion record is written after the node has run: its place is
    // checked before anything moves.
    const uint64_t coprocAddr = static_cast<uint64_t>(field(cfg, KESU_CFG_jobCompCoProcTcmAddr)) * 32;
    if (field(cfg, KESU_CFG_jobCompCoProcWrEnable) != 0 && coprocAddr != 0 &&
        !transferInRange(static_cast<int64_t>(coprocAddr), kCoprocRecordBytes, "completion record", true)) {
        return KESU_MEMORY_BOUND_ERROR;
    }

    // Operand copies, zero-filled; at least one byte so that every pointer
    // handed to the core model is valid.
    std::vector<uint8_t> in, wgt, out, bias, bn;
    Kesu_NodeOperands ops;
    // `written`: the copy goes back to memory when the node has run. Only
    // bytes [first, end) of the copy are moved (the rest stay 0): those
    // the node may touch.
    auto read = [&](std::vector<uint8_t> &buf, uint8_t *&ptr, int64_t addr, uint32_t size, bool sb,
                    const char *what, bool written = false, uint32_t first = 0,
                    uint32_t end = UINT32_MAX) -> Kesu_RESULT {
        end = std::min(end, size);
        first = std::min(first, end);
        const uint32_t moved = end - first;
        if (!transferInRange(addr + first, moved, what, written)) {
            return KESU_MEMORY_BOUND_ERROR;
        }
        buf.assign(size != 0 ? size : 1, 0);
        ptr = buf.data();
        if (moved != 0 && m_ubuf->memRead(sbId(), static_cast<uint64_t>(addr) + first, buf.data() + first, moved,
                                          clientID, sb) != UBUF_SUCCESS) {
            std::printf("ZUDE: ERROR: %s:%d Ubuf %s read failed \n", "offload_job", __LINE__, what);
            std::fflush(stdout);
            return KESU_MEMORY_ALLOC_ERROR;
        }
        return KESU_SUCCESS;
    };
    if (sizes.inSize != 0 && !m_prev_node_loopback_en) {
        result = read(in, ops.inPtr, static_cast<int64_t>(inAddr), sizes.inSize, sbRd, "input");
    }
    if (result == KESU_SUCCESS && sizes.wgtSize != 0 && !reuse && field(cfg, KESU_CFG_elementwise_const_enable) == 0) {
        result = read(wgt, ops.wgtPtr, static_cast<int64_t>(wgtAddr), sizes.wgtSize, sbWgt, "weight");
    }
    const bool outputRead = !loopback || outputEn;
    // The output is staged whole, as its writers address it, but only the
    // bytes the node may store into are read and put back: a byte of the
    // footprint outside them (the skipped samples that pad an element-wise
    // node's last row to its 16-byte unit) may lie past the caller's tensor.
    uint32_t outFirst = 0, outEnd = 0;
    m_runner->outWindow(cfg, sizes.outSize, &outFirst, &outEnd);
    if (result == KESU_SUCCESS && outputRead) {
        result = read(out, ops.outPtr, static_cast<int64_t>(outAddr), sizes.outSize, sbWr, "output", true, outFirst,
                      outEnd);
    }
    if (result == KESU_SUCCESS && sizes.biasSize != 0 && !reuse) {
        result = read(bias, ops.biasPtr, biasUnits * 32, sizes.biasSize, sbWgt, "bias");
    }
    if (result == KESU_SUCCESS && sizes.bnSize != 0 && !reuse) {
        result = read(bn, ops.bnPtr, bnUnits * 32, sizes.bnSize, sbWgt, "BN");
    }
    if (result != KESU_SUCCESS) {
        return result;
    }

    int bufStatus = loadProgLut(cfg, lut);
    // Test vectors read the node's operands as the node does: through the
    // transfer checks and the scratch-buffer window, never from the
    // configuration's addresses taken for host pointers. (A plain closure:
    // the writers' reader is made from it only while their files are open.)
    const auto vectorRead = [&](Kesu_CffOperand which, uint64_t addr, uint64_t size,
                                std::vector<uint8_t> *bytes) -> bool {
        const bool sb = which == CFF_OPERAND_INPUT ? sbRd : which == CFF_OPERAND_OUTPUT ? sbWr : sbWgt;
        if (size > UINT32_MAX || !transferInRange(static_cast<int64_t>(addr), size, "test-vector")) {
            return false;
        }
        bytes->assign(size, 0);
        return size == 0 || m_ubuf->memRead(sbId(), addr, bytes->data(), static_cast<uint32_t>(size), clientID,
                                            sb) == UBUF_SUCCESS;
    };
    if (cff->cff_files_open()) {
        cff->file_write_test_inputs_CFF_fmt(&cfg, lut, hadPrev ? &prevCfg : nullptr, st.rep == 0, cfgAddr,
                                            static_cast<uint16_t>(st.rep), vectorRead);
    }
    const uint32_t nodeID = field(cfg, KESU_CFG_nodeID);
    regFile->regFieldWrite(CUR_NODE, NODE_ID_MASK, nodeID);
    uint32_t *savedEntry = st.savedArr != nullptr ? st.savedArr + 2 * st.cur : nullptr;
    result = m_runner->runNode(cfg, lut, savedEntry, ops);

    if (outputRead && outEnd > outFirst) {
        bufStatus = m_ubuf->memWrite(sbId(), outAddr + outFirst, ops.outPtr + outFirst, outEnd - outFirst, clientID,
                                     sbWr);
    }
    m_prev_node_loopback_en = loopback && field(cfg, KESU_CFG_arb_lock_en) != 0;
    if (cff->txt_files_open()) {
        cff->file_write_txt_fmt("\n======== End of processing of node id %d op Type %d", nodeIndex, opType);
    }
    coprocWrite(&cfg, static_cast<uint8_t>(st.rep & 0xFF));

    if (result != KESU_SUCCESS || bufStatus != 0) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_FATAL, __func__, __LINE__)
            << "<KESU6_HW>Failed Offload job return value: " << result << " ubuf_ret is " << bufStatus;
        // A failed transfer alone is still a failure of the job.
        return result != KESU_SUCCESS ? result : KESU_FAIL;
    }
    if (cff->cff_files_open()) {
        cff->file_write_test_outputs_CFF_fmt(&cfg, 0, nodeIndex == 0, savedEntry, static_cast<uint16_t>(st.rep),
                                             vectorRead);
    }

    ubuf_tag_t tag{};
    m_ubuf->get_tag(sbId(), &tag);
    regFile->regWrite(UBUF_TAG_START, tag.start_addr_bit33_6);
    regFile->regWrite(UBUF_TAG_END, tag.end_addr_bit33_6);
    regFile->regFieldWrite(UBUF_TAG_INFO, UBUF_TAG_INFO_VALID_MASK, tag.valid);
    regFile->regFieldWrite(UBUF_TAG_INFO, UBUF_TAG_INFO_CLIENT_MASK, tag.client_id);
    if (field(cfg, KESU_CFG_scratch_buf_clear) != 0) {
        m_ubuf->clear(sbId(), clientID);
    }
    regFile->regFieldWrite(jobSlotReg(JOB_LAST_NODE, static_cast<uint32_t>(st.job - 1)), NODE_ID_MASK, nodeID);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_SimWrapper::offload_job(void *pCfg, void *progActLutPtr, void *saved_param_reg) {
    if (m_ubuf->setIOHelper(sbId(), memRead_callback, memWrite_callback, this) != UBUF_SUCCESS) {
        return KESU_FAIL;
    }
    return walk(reinterpret_cast<uintptr_t>(pCfg), static_cast<int16_t *>(progActLutPtr),
                static_cast<uint32_t *>(saved_param_reg));
}

Kesu_RESULT Kesu_SimWrapper::walk(uint64_t firstCfg, int16_t *lut, uint32_t *savedArr) {
    const JobScopeHold scope(firstCfg);
    WalkState st;
    st.job = jobCallBackFuncId;
    st.savedArr = savedArr;
    m_runner->beginJob();
    // Loopback hands a node's output to the next node of its own job: the
    // first node of a job reads its input from memory, whatever the last
    // node walked before (another job's, one that failed) asked for.
    m_prev_node_loopback_en = false;
    const uint32_t slot = static_cast<uint32_t>(st.job - 1);

    Kesu_HW_Config_V6 cfg;
    uint64_t addr = firstCfg;
    Kesu_RESULT r = readCfg(addr, &cfg);
    if (r != KESU_SUCCESS) {
        return r;
    }
    // A scratch configuration refused for this job's client keeps its jobs off.
    if (m_ubuf->admitJob(sbId(), static_cast<uint8_t>(field(cfg, KESU_CFG_clientID))) != UBUF_SUCCESS) {
        return KESU_FAIL;
    }
    for (uint64_t executed = 0;; ++executed) {
        if (executed == KESU_MAX_NODES_PER_JOB) {
            std::printf("ZUDE: ERROR: %s:%d Job %d walked %" PRIu64 " nodes without reaching its end\n",
                        "offload_job", __LINE__, st.job, executed);
            std::fflush(stdout);
            return KESU_FAIL;
        }
        const bool wantsSaved =
            field(cfg, KESU_CFG_enable_out_min) != 0 || field(cfg, KESU_CFG_enable_out_max_or_sum) != 0;
        if (st.savedArr == nullptr && wantsSaved) {
            // The slot's own array, cleared for this job.
            std::unique_ptr<uint32_t[]> &arr = m_savedParams[slot];
            if (!arr) {
                arr = std::make_unique<uint32_t[]>(2 * KESU_SAVED_PARAM_ENTRIES);
            }
            std::memset(arr.get(), 0, 2 * KESU_SAVED_PARAM_ENTRIES * sizeof(uint32_t));
            st.savedArr = arr.get();
            st.cur = 0;
        }
        if (st.savedArr != nullptr && st.cur >= KESU_SAVED_PARAM_ENTRIES) {
            zudeError("offload_job", __LINE__, "Saved-parameter array exhausted\n");
            return KESU_MEMORY_BOUND_ERROR;
        }

        r = processNode(st, cfg, addr, lut);
        if (r != KESU_SUCCESS) {
            return r;
        }

        const uint64_t next = unitsToAddr64(field(cfg, KESU_CFG_nextCfgPtr));
        const bool rptEnd = field(cfg, KESU_CFG_rpt_list_end) != 0;
        const uint32_t rptCnt = field(cfg, KESU_CFG_job_rpt_cnt);
        if (rptCnt != 0 && !st.inRepeat) {
            st.inList = st.inList || field(cfg, KESU_CFG_rpt_list_start) != 0;
            st.total = static_cast<uint8_t>(rptCnt);
            st.rep = 0;
            st.listStart = addr;
            st.inRepeat = true;
        } else if (field(cfg, KESU_CFG_IRQ_enable) != 0 && (!st.inRepeat || st.rep == st.total)) {
            raiseJobDone(st.job);
        }
        st.savedInList = st.inList;
        if (next != 0 && rptEnd && st.rep == 0) {
            st.cont = next;
        }
        if (st.savedArr != nullptr) {
            regFile->regWrite(jobSlotReg(JOB_SAVED_PARAM_0, slot), st.savedArr[2 * st.cur]);
            regFile->regWrite(jobSlotReg(JOB_SAVED_PARAM_1, slot), st.savedArr[2 * st.cur + 1]);
            ++st.cur;
        }

        st.inList = st.inList && !rptEnd && next != 0;
        if (st.inList) {
            addr = next;
            r = readCfg(addr, &cfg);
            if (r == KESU_SUCCESS && st.inRepeat) {
                r = applyIncrements(cfg, st.rep);
            }
            if (r != KESU_SUCCESS) {
                return r;
            }
            continue;
        }
        if (st.inRepeat) {
            ++st.rep;
            if (st.rep <= st.total) {
                addr = st.listStart;
                st.cur = 0;
                st.inList = st.savedInList;
                r = readCfg(addr, &cfg);
                if (r == KESU_SUCCESS) {
                    r = applyIncrements(cfg, st.rep);
                }
                if (r != KESU_SUCCESS) {
                    return r;
                }
                continue;
            }
            st.cur = 0;
        }
        if (st.cont != 0) {
            addr = st.cont;
        } else if (next == 0) {
            return KESU_SUCCESS;
        } else {
            addr = next;
        }
        st.resetRepeat();
        r = readCfg(addr, &cfg);
        if (r != KESU_SUCCESS) {
            return r;
        }
    }
}
