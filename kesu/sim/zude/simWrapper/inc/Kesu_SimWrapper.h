// The simulator of one accelerator core as the outside sees it.
//
// Kesu_SimWrapper owns the core's register file (the control register map), the
// state of its four job slots, its programmable activation table, its share of
// the unified buffer and the core model behind the node walker. Register reads
// and writes arrive from the host adapter under the core mutex; every accepted
// write first runs the write hooks, which turn control-register writes into
// actions (interrupt-status clearing, job start and clearing, reset, table
// loading, scratch-buffer configuration), and then stores the value. Starting a
// job queues the scheduler's timed task on the core's worker (through `master`);
// the task walks the job's chain of node configurations and raises the job's
// done interrupt.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "DazevADOd_V6_config.h"
#include "KesuUbuf.h"
#include "Kesu_CtlRegs.h"
#include "Kesu_NodeRunner.h"
#include "Kesu_WrapperAPI.h"
#include "RegisterFile.h"
#include "kesu_result.h"

// Optional construction parameters; absent in the system (every member zero).
struct kesuParam {
    int32_t traceLevel = 0;       // 0-5
    bool traceRegReads = false;   // trace every register read
    bool traceRegWrites = false;  // trace every register write
    uint32_t jobDelayUs = 0;      // delay of the scheduler's timed task
    uint32_t kesuVer = 0;         // hardware version given to the register map
};

// One job slot.
struct kesu_sim_job_t {
    bool jobEnabled = false;    // dispatched since its last completion
    bool jobPending = false;    // a go was written and the job waits
    bool jobProgress = false;   // started by the scheduler
    bool jobDoneStatus = false; // done (true after reset)
    bool nodesPending = false;  // nodes left to execute
    bool advEnable = false;     // bit 0 of the slot's JOB_CTRL (true after reset)
    bool runJobAgain = false;   // a go arrived while the job was in progress
    uint64_t nextNodePtr = 0;
    uint64_t cfgAddrPtr = 0;    // first node configuration: JOB_CFG_ADDR * 64
    int32_t jobPriorityId = 0;  // priority computed by the scheduler
};

// Access modes of regRead and regWrite: these two are accesses from outside the
// core and are checked against the register's access; any other mode is not.
inline constexpr uint32_t KESU_REG_READ_EXTERNAL = 1;
inline constexpr uint32_t KESU_REG_WRITE_EXTERNAL = 3;
inline constexpr uint32_t KESU_REG_INTERNAL = 0;

inline constexpr uint32_t KESU_PROG_LUT_ENTRIES = 256;
// Saved-parameter array of a job: entries of two words, one per walked node.
inline constexpr uint32_t KESU_SAVED_PARAM_ENTRIES = 4096;
// Node executions (repetitions included) one job may take; a longer walk is a
// cyclic or runaway chain and fails the job.
inline constexpr uint64_t KESU_MAX_NODES_PER_JOB = 1u << 18;
// Accelerator addresses are 32-bit: every transfer lies below 4 GB.
inline constexpr uint64_t KESU_ACC_ADDR_LIMIT = 1ull << 32;

class Kesu_SimWrapper {
public:
    // `paramStructPtr` may be null (all parameters zero).
    Kesu_SimWrapper(Kesu_WrapperAPI *wrapperApiPtr, const kesuParam *paramStructPtr, uint32_t core_id);
    Kesu_SimWrapper(const Kesu_SimWrapper &) = delete;
    Kesu_SimWrapper &operator=(const Kesu_SimWrapper &) = delete;
    ~Kesu_SimWrapper();

    // Register access; false when refused (no register, or an external access
    // the register does not allow). A refused read gives 0.
    bool regRead(uint32_t addr, uint32_t *pRegValue, uint32_t readMode);
    bool regWrite(uint32_t addr, uint32_t regValue, uint32_t writeMode);

    // Back to power-on state (registers, slots, table, unified-buffer settings).
    void modelReset();
    void createCtlRegs(uint32_t hwVersion);

    // Write hooks, each acting only on its own addresses.
    void checkIntrClear(uint32_t addr, uint32_t newRegVal);
    void checkJobCtl(uint32_t addr, uint32_t newRegVal);
    void checkJobGoAdvEn(uint32_t addr, uint32_t newRegVal);
    void checkJobClear(uint32_t addr, uint32_t newRegVal);
    void checkJobsReset(uint32_t addr, uint32_t newRegVal);
    void checkAhbLutLoadEn(uint32_t addr, uint32_t newRegVal);
    void checkAhbLutData(uint32_t addr, uint32_t newRegVal);
    void checkScratchBufCtl(uint32_t addr, uint32_t newRegVal);
    void checkLUTStausClr(uint32_t addr, uint32_t newRegVal);

    // Host memory through the adapter. memRead returns the bytes read (size, or
    // 0 on failure); memWrite whether the write succeeded.
    uint32_t memRead(uint64_t addr, uint32_t size, int8_t *bufPtr);
    bool memWrite(uint64_t addr, uint32_t size, int8_t *bufPtr);

    // The scheduler's timed task and its static entry (handle = the wrapper).
    static void hwJobCbFuncSt(void *handle);
    void hwJobCbFunc();

    // Walks the chain that starts at accelerator address pCfg. saved_param_reg:
    // the job's saved-parameter array (KESU_SAVED_PARAM_ENTRIES x 2 words), or
    // null to use the running slot's own array, cleared when first needed.
    Kesu_RESULT offload_job(void *pCfg, void *progActLutPtr, void *saved_param_reg);
    // Writes the completion record of a node.
    void coprocWrite(const Kesu_HW_Config_V6 *pHwCfg, uint8_t nodeRptId);

    // The core model behind the walker (Kesu_makeCoreNodeRunner by default).
    void setNodeRunner(std::unique_ptr<Kesu_NodeRunner> runner) { m_runner = std::move(runner); }
    // The unified buffer (the process-wide one by default).
    void setUbuf(KesuUbuf *ubuf) { m_ubuf = ubuf; }

    // State, for the adapter and for tests.
    uint32_t coreId() const { return core_ID; }
    int32_t traceLevelValue() const { return traceLevel; }
    const kesu_sim_job_t &jobSlot(uint32_t slot) const { return KesuJobStruct[slot]; }
    int32_t nextJobValue() const { return nextJob; }
    int32_t jobCallBackFuncIdValue() const { return jobCallBackFuncId; }
    bool jobsQueueRunningValue() const { return jobsQueueRunning; }
    const std::array<int16_t, KESU_PROG_LUT_ENTRIES> &progLut() const { return prog_lut; }
    const ubuf_config_t &ubufConfig() const { return ubuf_cfg_struct; }
    RegisterFile<unsigned int> &registers() { return *regFile; }

private:
    struct WalkState;

    // Slot of a slot register (given by its slot-0 offset), or -1.
    static int slotOf(uint32_t addr, uint32_t reg);
    uint32_t reg(uint32_t addr) { return regFile->regRead(addr); }
    void setRegBits(uint32_t addr, uint32_t mask, bool on);
    // Raises the running job's done interrupt, at most once per job: a chain
    // with several interrupt-enabled nodes (or a cyclic one, or a failure after
    // an interrupt-enabled node) still completes its job exactly once.
    void raiseJobDone(int32_t job);
    void raiseJobFailure(int32_t job);
    void startNextJob(int32_t job);

    // Node walker helpers (Kesu_NodeWalker.cpp).
    Kesu_RESULT walk(uint64_t firstCfg, int16_t *lut, uint32_t *savedArr);
    Kesu_RESULT processNode(WalkState &st, Kesu_HW_Config_V6 &cfg, uint64_t cfgAddr, int16_t *lut);
    Kesu_RESULT readCfg(uint64_t addr, Kesu_HW_Config_V6 *cfg);
    bool transferInRange(int64_t addr, uint64_t size, const char *what, bool write = false);
    Kesu_RESULT applyIncrements(Kesu_HW_Config_V6 &cfg, uint32_t rep);
    int loadProgLut(const Kesu_HW_Config_V6 &cfg, int16_t *lut);
    ScratchBufId_t sbId() const { return static_cast<ScratchBufId_t>(core_ID); }

    std::unique_ptr<Kesu_NodeRunner> m_runner;
    KesuUbuf *m_ubuf = nullptr;
    // One saved-parameter array per job slot, cleared when a job first needs it.
    std::array<std::unique_ptr<uint32_t[]>, Kesu_Regs::NUM_JOB_SLOTS> m_savedParams;

    int32_t jobCallBackFuncId = 1;
    uint32_t core_ID = 0;
    int32_t traceLevel = 0;
    bool traceRegReads = false;
    bool traceRegWrites = false;
    uint32_t jobDelayUs = 0;
    Kesu_WrapperAPI *master = nullptr;
    std::unique_ptr<RegisterFile<unsigned int>> regFile;
    bool jobsQueueRunning = false;
    // The job being run has raised its done interrupt; cleared when the
    // scheduler's task starts a job.
    bool m_jobDoneRaised = false;
    std::array<bool, Kesu_Regs::NUM_JOB_SLOTS> advEnChange{};
    std::array<kesu_sim_job_t, Kesu_Regs::NUM_JOB_SLOTS> KesuJobStruct{};
    int32_t nextJob = 1;
    std::array<int16_t, KESU_PROG_LUT_ENTRIES> prog_lut{};
    uint16_t prog_lut_cntr_index = 0;
    ubuf_config_t ubuf_cfg_struct{};
    bool m_prev_node_loopback_en = false;
};

// Host-memory functions of the core's scratch buffer: `client_ptr` is the
// Kesu_SimWrapper whose memRead or memWrite serves the copy.
bool memRead_callback(uint64_t paddr, uint32_t sz, void *dst, void *client_ptr);
bool memWrite_callback(uint64_t paddr, uint32_t sz, void *src, void *client_ptr);
