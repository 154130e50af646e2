// Register access, write hooks, job dispatch and reset of a simulated core.
#include "Kesu_SimWrapper.h"

#include <cstdio>
#include <iomanip>

#include "Kesu_Trace.h"

using namespace Kesu_Regs;

namespace {

// modelReset copies both values into ubuf_cfg_struct, so a reset always returns the buffer window
// to this range.
constexpr uint64_t kUbufStart = 0x07E00000;
constexpr uint32_t kUbufSize = 0xC0000;

} // namespace

// A null paramStructPtr is allowed: the trace switches and jobDelayUs then keep the values the
// class gives them, and the registers are created for hardware version 0.
Kesu_SimWrapper::Kesu_SimWrapper(Kesu_WrapperAPI *wrapperApiPtr, const kesuParam *paramStructPtr,
                                 uint32_t core_id)
    : m_runner(Kesu_makeCoreNodeRunner(core_id)), m_ubuf(KesuUbuf::get_instance()), core_ID(core_id),
      master(wrapperApiPtr), regFile(std::make_unique<RegisterFile<unsigned int>>()) {
    if (paramStructPtr != nullptr) {
        traceLevel = paramStructPtr->traceLevel;
        traceRegReads = paramStructPtr->traceRegReads;
        traceRegWrites = paramStructPtr->traceRegWrites;
        jobDelayUs = paramStructPtr->jobDelayUs;
    }
    modelReset();
    createCtlRegs(paramStructPtr != nullptr ? paramStructPtr->kesuVer : 0);
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Successfully created Kesu register map";
}

Kesu_SimWrapper::~Kesu_SimWrapper() = default;

void Kesu_SimWrapper::createCtlRegs(uint32_t hwVersion) { Kesu_createCtlRegs(*regFile, hwVersion, core_ID); }

// Returns the zero-based slot whose copy of reg sits at addr, or -1 when addr is no such register.
// The job hooks use the -1 to ignore writes that do not concern them.
int Kesu_SimWrapper::slotOf(uint32_t addr, uint32_t reg) {
    for (uint32_t j = 0; j < NUM_JOB_SLOTS; ++j) {
        if (addr == jobSlotReg(reg, j)) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

// Reads, changes and stores through regFile directly, so model updates run no write hooks and skip
// the external access check. Bits outside mask keep their value.
void Kesu_SimWrapper::setRegBits(uint32_t addr, uint32_t mask, bool on) {
    uint32_t v = reg(addr);
    regFile->regWrite(addr, on ? (v | mask) : (v & ~mask));
}

// ---------------------------------------------------------------------------
// Register access

bool Kesu_SimWrapper::regRead(uint32_t addr, uint32_t *pRegValue, uint32_t readMode) {
    // Only external reads are checked. A refused read still sets *pRegValue to 0, so the caller
    // never sees a stale value.
    if (readMode == KESU_REG_READ_EXTERNAL && !regFile->isReadable(addr)) {
        *pRegValue = 0;
        Kesu_TraceLine(traceLevel, KESU_TRACE_ERROR, __func__, __LINE__)
            << "<KESU6_HW> Register Addr 0x" << std::hex << addr << ", not readable";
        return false;
    }
    *pRegValue = regFile->regRead(addr);
    if (traceRegReads) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_NONE, __func__, __LINE__)
            << "<KESU6_HW> READ RegAddr 0x" << std::hex << addr << ", value 0x" << *pRegValue;
    }
    return true;
}

bool Kesu_SimWrapper::regWrite(uint32_t addr, uint32_t regValue, uint32_t writeMode) {
    // A refused write returns before the hooks, so it has no side effects on jobs, tables or
    // interrupts.
    if (writeMode == KESU_REG_WRITE_EXTERNAL && !regFile->isWritable(addr)) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_ERROR, __func__, __LINE__)
            << "<KESU6_HW> Register Addr 0x" << std::hex << addr << ", not writable";
        return false;
    }
    // Each hook gets every write and filters by address. They run before the store, so reg(addr)
    // inside a hook still gives the old value, which checkAhbLutLoadEn needs to detect edges.
    // checkJobCtl must come before checkJobGoAdvEn and checkJobClear, because both read the
    // advEnable it sets.
    checkIntrClear(addr, regValue);
    checkJobCtl(addr, regValue);
    checkJobGoAdvEn(addr, regValue);
    checkJobClear(addr, regValue);
    checkJobsReset(addr, regValue);
    checkAhbLutLoadEn(addr, regValue);
    checkAhbLutData(addr, regValue);
    checkScratchBufCtl(addr, regValue);
    checkLUTStausClr(addr, regValue);
    // Stored after the hooks: a hook that changed this register is overwritten.
    regFile->regWrite(addr, regValue);
    if (traceRegWrites) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_NONE, __func__, __LINE__)
            << "<KESU6_HW> WRITE RegAddr 0x" << std::hex << addr << ", value 0x" << regValue;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Write hooks

void Kesu_SimWrapper::checkIntrClear(uint32_t addr, uint32_t newRegVal) {
    uint32_t status;
    bool hex;
    if (addr == INTR_CLEAR) {
        status = INTR_STATUS;
        hex = true;
    } else if (addr == INTR2_CLEAR) {
        status = INTR2_STATUS;
        hex = false;
    } else {
        return;
    }
    const uint32_t oldVal = reg(status);
    // Written ones clear status bits and written zeros leave them: status 0b1011 with a write of
    // 0b0010 becomes 0b1001.
    const uint32_t newVal = oldVal & ~newRegVal;
    regFile->regWrite(status, newVal);
    const char *x = hex ? "0x" : "";
    auto fmt = hex ? std::hex : std::dec;
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Incoming value = " << x << fmt << newRegVal;
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Old intr status reg value = " << x << fmt << oldVal;
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> New intr status reg value = " << x << fmt << newVal;
}

void Kesu_SimWrapper::checkJobCtl(uint32_t addr, uint32_t newRegVal) {
    const int j = slotOf(addr, JOB_CTRL);
    if (j >= 0) {
        KesuJobStruct[j].advEnable = (newRegVal & JOB_CTRL_ADV_EN_MASK) != 0;
    }
}

// Reacts to writes of JOB_CTRL or JOB_GO in two steps: it updates the pending flags and, if the
// queue is idle, picks nextJob; then it starts that job or leaves it waiting behind the running
// one.
void Kesu_SimWrapper::checkJobGoAdvEn(uint32_t addr, uint32_t newRegVal) {
    const int ctl = slotOf(addr, JOB_CTRL);
    const int go = slotOf(addr, JOB_GO);
    if (ctl < 0 && go < 0) {
        return;
    }
    if (ctl >= 0) {
        // Enabling can release work that was held back: a slot with nodesPending set becomes
        // pending as soon as advEnable is on. All slots are scanned, not just the one written.
        for (kesu_sim_job_t &job : KesuJobStruct) {
            if (job.advEnable && job.nodesPending && !job.jobPending) {
                job.jobPending = true;
                job.jobDoneStatus = false;
            }
        }
        // nextJob is left alone while the queue runs. Otherwise the lowest matching slot wins, and
        // with slots 1 and 3 ready nextJob becomes 2, as it counts from one. With no match it
        // keeps its earlier value.
        if (!jobsQueueRunning) {
            for (uint32_t k = 0; k < NUM_JOB_SLOTS; ++k) {
                const kesu_sim_job_t &job = KesuJobStruct[k];
                if (job.advEnable && (job.nodesPending || job.jobPending)) {
                    nextJob = static_cast<int32_t>(k + 1);
                    break;
                }
            }
        }
    } else {
        kesu_sim_job_t &job = KesuJobStruct[go];
        // A second go for a slot that is already pending changes nothing, and neither does a go
        // value without the JOB_GO_MASK bits.
        if (!job.jobPending) {
            job.jobPending = (newRegVal & JOB_GO_MASK) != 0;
            if (job.jobPending) {
                job.jobDoneStatus = false;
                job.nodesPending = true;
            }
        }
        if (!jobsQueueRunning) {
            // Unlike the control path, this scan ignores advEnable. A pending but disabled slot
            // can be picked here, and the start branch below then declines to run it.
            for (uint32_t k = 0; k < NUM_JOB_SLOTS; ++k) {
                if (KesuJobStruct[k].jobPending) {
                    nextJob = static_cast<int32_t>(k + 1);
                    break;
                }
            }
        }
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
            << "<KESU6_HW>Current job: " << nextJob << " on job control en, state machine state "
            << jobsQueueRunning << "\n";
    }

    bool anyAdv = false;
    for (const kesu_sim_job_t &job : KesuJobStruct) {
        anyAdv = anyAdv || job.advEnable;
    }
    // N counts from one and n from zero. nextJob must stay within 1 to NUM_JOB_SLOTS, since n
    // indexes KesuJobStruct unchecked.
    const int32_t N = nextJob;
    const uint32_t n = static_cast<uint32_t>(N - 1);
    kesu_sim_job_t &job = KesuJobStruct[n];
    if (!anyAdv || !job.jobPending) {
        return;
    }
    // Every other slot that waits is shown in JOB_STATUS, where bit k stands for a pending slot k.
    for (uint32_t k = 0; k < NUM_JOB_SLOTS; ++k) {
        if (k != n && KesuJobStruct[k].jobPending && !KesuJobStruct[k].jobDoneStatus) {
            setRegBits(JOB_STATUS, 1u << k, true);
        }
    }
    // The job was triggered again while still in progress. The request is kept in runJobAgain, and
    // the last step of this function drops jobPending so that it is not recorded twice.
    if (job.jobProgress && !job.jobDoneStatus) {
        job.runJobAgain = true;
    }
    job.jobDoneStatus = false;
    job.jobEnabled = true;
    // No callback is registered while the queue runs. The job only goes back to waiting: its
    // pending bit n is set and its running bit 8 + n is cleared.
    if (jobsQueueRunning) {
        job.jobPending = true;
        job.jobProgress = false;
        setRegBits(JOB_STATUS, 1u << n, true);
        setRegBits(JOB_STATUS, 1u << (8 + n), false);
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
            << "<KESU6_HW> Scheduling Job" << N << " again at the end of round robin \n";
    } else if (job.advEnable) {
        jobsQueueRunning = true;
        job.jobPending = false;
        job.jobProgress = true;
        // The configuration address is taken at the start, so a later write to JOB_CFG_ADDR does
        // not affect this run.
        job.cfgAddrPtr = unitsToAddr64(reg(jobSlotReg(JOB_CFG_ADDR, n)));
        uint32_t s = reg(JOB_STATUS) & ~JOB_STATUS_NEXT_MASK;
        // Marks the slot after this one as next, and N % 4 wraps job 4 back to bit 16. For N = 2,
        // n is 1: bit 18 is set, pending bit 1 is cleared and running bit 9 is set.
        s |= 1u << (16 + (N % 4));
        s &= ~(1u << n);
        s |= 1u << (8 + n);
        regFile->regWrite(JOB_STATUS, s);
        jobCallBackFuncId = N;
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
            << "<KESU6_HW> Scheduling Job" << N << " at the start \n";
        // Registered last in this branch, so the job state, JOB_STATUS and jobCallBackFuncId
        // already describe the running job when hwJobCbFuncSt is called.
        master->AddTimedCallback(this, jobDelayUs, MICROSEC, hwJobCbFuncSt);
    }
    if (job.runJobAgain) {
        job.jobPending = false;
    }
}

// Returns a slot to idle when JOB_CTRL is written with the clear bit. checkJobCtl has already
// applied the same value, so a write carrying both the clear and the enable bit is turned down:
// the enable bit must be off in that very write.
void Kesu_SimWrapper::checkJobClear(uint32_t addr, uint32_t newRegVal) {
    const int j = slotOf(addr, JOB_CTRL);
    if (j < 0 || (newRegVal & JOB_CTRL_CLEAR_MASK) == 0) {
        return;
    }
    kesu_sim_job_t &job = KesuJobStruct[j];
    if (job.advEnable) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
            << "<KESU6_HW>Could not Clear Job " << (j + 1) << "as adv enable is still set \n";
        return;
    }
    job.jobEnabled = false;
    job.jobPending = false;
    job.jobProgress = false;
    job.nodesPending = false;
    job.jobDoneStatus = true;
    job.nextNodePtr = 0;
    // Slot j owns one bit in each of three groups. For j = 2 these are bits 2, 6 and 10, so the
    // mask is 0x444.
    setRegBits(JOB_STATUS, (1u << j) | (1u << (8 + j)) | (1u << (4 + j)), false);
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__) << "<KESU6_HW>Cleared Job" << (j + 1) << "\n";
}

// Resets the whole model from within a register write. The remaining hooks and the final store in
// regWrite then work on the reset state.
void Kesu_SimWrapper::checkJobsReset(uint32_t addr, uint32_t newRegVal) {
    if (addr != JOBS_RESET || (newRegVal & JOBS_RESET_MASK) == 0) {
        return;
    }
    Kesu_TraceLine(traceLevel, KESU_TRACE_INFO, __func__, __LINE__)
        << "<KESU6_HW>HW reset to POR by writing to reset register ";
    modelReset();
}

void Kesu_SimWrapper::checkAhbLutLoadEn(uint32_t addr, uint32_t newRegVal) {
    if (addr != AHB_LUT_LOAD_EN) {
        return;
    }
    const bool wasOn = (reg(AHB_LUT_LOAD_EN) & AHB_LUT_LOAD_EN_MASK) != 0;
    const bool turnsOn = (newRegVal & AHB_LUT_LOAD_EN_MASK) != 0;
    // Only a change of the enable bit acts. Switching on empties the table, rewinds the index and
    // reports busy; writing the same level again leaves a load in progress untouched.
    if (!wasOn && turnsOn) {
        prog_lut.fill(0);
        prog_lut_cntr_index = 0;
        regFile->regFieldWrite(AHB_LUT_STATUS, AHB_LUT_STATUS_BUSY_MASK, 1);
    } else if (wasOn && !turnsOn) {
        prog_lut_cntr_index = 0;
        regFile->regFieldWrite(AHB_LUT_STATUS, AHB_LUT_STATUS_BUSY_MASK, 0);
    }
}

void Kesu_SimWrapper::checkAhbLutData(uint32_t addr, uint32_t newRegVal) {
    if (addr != AHB_LUT_DATA) {
        return;
    }
    // Both enable bits come from the stored AHB_LUT_LOAD_EN, so that register must be written
    // before any data. Data written without them does not reach the table.
    const uint32_t en = reg(AHB_LUT_LOAD_EN);
    if ((en & AHB_LUT_LOAD_EN_MASK) == 0 || (en & AHB_LUT_DATA_EN_MASK) == 0) {
        return;
    }
    // The index is always even and below 256, so both entries lie in the table.
    prog_lut[prog_lut_cntr_index] = static_cast<int16_t>(newRegVal & 0xFFFF);
    // The low half goes first: 0x0002FFFF stores -1 and then 2.
    prog_lut[prog_lut_cntr_index + 1] = static_cast<int16_t>(newRegVal >> 16);
    prog_lut_cntr_index = static_cast<uint16_t>(prog_lut_cntr_index + 2);
    // A full table ends the busy state although the load enable stays on. Further data would start
    // again at entry 0.
    if (prog_lut_cntr_index >= KESU_PROG_LUT_ENTRIES) {
        regFile->regFieldWrite(AHB_LUT_STATUS, AHB_LUT_STATUS_BUSY_MASK, 0);
        prog_lut_cntr_index = 0;
    }
}

void Kesu_SimWrapper::checkScratchBufCtl(uint32_t addr, uint32_t newRegVal) {
    if (addr != SCRATCH_BUF_CTL) {
        return;
    }
    // Disabling keeps the size and address, so enabling again with the same values finds no change
    // and skips setConfig.
    if ((newRegVal & SCRATCH_BUF_CTL_EN_MASK) == 0) {
        ubuf_cfg_struct.sb_config.enable = 0;
        return;
    }
    // The new settings are built in a copy and committed only at the end, so a failed setConfig
    // leaves ubuf_cfg_struct as it was.
    ubuf_config_t next = ubuf_cfg_struct;
    next.sb_config.enable = 1;
    // The size field counts steps of 256, so a field of 4 gives 1024.
    next.sb_config.sb_size = (newRegVal & SCRATCH_BUF_CTL_SIZE_MASK) * 256u;
    // The address is read only here. SCRATCH_BUF_ADDR must therefore be written before
    // SCRATCH_BUF_CTL, and changing it alone reconfigures nothing.
    next.sb_config.sb_start_addr = unitsToAddr64(reg(SCRATCH_BUF_ADDR) & SCRATCH_BUF_ADDR_MASK);
    const bool changed = next.sb_config.sb_size != ubuf_cfg_struct.sb_config.sb_size ||
                         next.sb_config.sb_start_addr != ubuf_cfg_struct.sb_config.sb_start_addr;
    if (changed && m_ubuf->setConfig(sbId(), &next) != UBUF_SUCCESS) {
        // The previous configuration stays, so that a retry reconfigures.
        std::printf("ZUDE: ERROR: %s:%d Ubuf initialization failed \n", __func__, __LINE__);
        std::fflush(stdout);
        return;
    }
    ubuf_cfg_struct = next;
}

void Kesu_SimWrapper::checkLUTStausClr(uint32_t addr, uint32_t newRegVal) {
    // Needs a set clear bit. The loaded table goes together with its status fields, so LUT_STATUS
    // does not report a table that has been emptied.
    if (addr != LUT_STATUS_CLR || (newRegVal & LUT_STATUS_CLR_MASK) == 0) {
        return;
    }
    regFile->regFieldWrite(LUT_STATUS, LUT_STATUS_ID_MASK, 0);
    regFile->regFieldWrite(LUT_STATUS, LUT_STATUS_LOADED_MASK, 0);
    prog_lut.fill(0);
}

// ---------------------------------------------------------------------------
// Reset and host memory

void Kesu_SimWrapper::modelReset() {
    regFile->reset();
    for (kesu_sim_job_t &job : KesuJobStruct) {
        // Drops any progress or rerun request, then marks the slot enabled, done and with nothing
        // pending. As advEnable starts on, a JOB_GO right after reset runs without a prior
        // JOB_CTRL write.
        job = kesu_sim_job_t{};
        job.advEnable = true;
        job.jobDoneStatus = true;
        job.nodesPending = false;
    }
    advEnChange.fill(false);
    prog_lut.fill(0);
    prog_lut_cntr_index = 0;
    jobsQueueRunning = false;
    // Job numbers count from one, so this selects slot 0. Zero would make the index in
    // checkJobGoAdvEn wrap around.
    nextJob = 1;
    jobCallBackFuncId = 1;
    // Clears the scratch buffer size and address as well, so the next enable with a nonzero value
    // for either calls setConfig again.
    ubuf_cfg_struct = ubuf_config_t{};
    ubuf_cfg_struct.ubuf_start_addr = kUbufStart;
    ubuf_cfg_struct.ubuf_size = kUbufSize;
    m_prev_node_loopback_en = false;
}

// Returns size or 0 and never a partial count, so callers compare the result with the size they
// asked for.
uint32_t Kesu_SimWrapper::memRead(uint64_t addr, uint32_t size, int8_t *bufPtr) {
    if (master->ReadMemory(addr, size, bufPtr) == STAT_SUCCESS) {
        return size;
    }
    // Printed whatever the trace level.
    Kesu_TraceLine(KESU_TRACE_FATAL, KESU_TRACE_FATAL, __func__, __LINE__)
        << "<KESU6_HW> Memory read failure, exiting with out reading entire buffer, Bytes read " << 0
        << " Expected data " << size;
    return 0;
}

// Reports failure by its result; unlike in memRead, the message depends on traceLevel.
bool Kesu_SimWrapper::memWrite(uint64_t addr, uint32_t size, int8_t *bufPtr) {
    if (master->WriteMemory(addr, size, bufPtr) == STAT_SUCCESS) {
        return true;
    }
    Kesu_TraceLine(traceLevel, KESU_TRACE_ERROR, __func__, __LINE__)
        << "<KESU6_HW> Mem write failure, unexpected behavior\n";
    return false;
}

// Adapts memRead to a plain function pointer. client_ptr must be a Kesu_SimWrapper pointer passed
// as void, because the cast cannot check it; null gives false.
bool memRead_callback(uint64_t paddr, uint32_t sz, void *dst, void *client_ptr) {
    auto *w = static_cast<Kesu_SimWrapper *>(client_ptr);
    return w != nullptr && w->memRead(paddr, sz, static_cast<int8_t *>(dst)) == sz;
}

// The counterpart for memWrite, with the same rule for client_ptr.
bool memWrite_callback(uint64_t paddr, uint32_t sz, void *src, void *client_ptr) {
    auto *w = static_cast<Kesu_SimWrapper *>(client_ptr);
    return w != nullptr && w->memWrite(paddr, sz, static_cast<int8_t *>(src));
}
