// Control register map of a simulated core.
//
// 162 registers of 32 bits at 4-byte aligned byte offsets 0x0000-0x812C of the
// core's 64 KB register window. Access is "R" (the driver may only read) or "RW"
// (the driver may read and write); the simulator's own accesses are not checked.
// Offsets not in the map hold no register.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RegisterFile.h"

namespace Kesu_Regs {

// Core identification.
inline constexpr uint32_t HW_VERSION = 0x0000;
inline constexpr uint32_t CORE_ID = 0x0004;
inline constexpr uint32_t SUBSYS_CFG = 0x0008;

// Interrupt blocks.
inline constexpr uint32_t INTR_EN = 0x1000;
inline constexpr uint32_t INTR_STATUS = 0x1004;
inline constexpr uint32_t INTR_CLEAR = 0x100C;
inline constexpr uint32_t INTR2_EN = 0x2000;
inline constexpr uint32_t INTR2_STATUS = 0x2004;
inline constexpr uint32_t INTR2_CLEAR = 0x200C;

// Job slots: the offsets below are those of slot 0; slot j (0-3) adds
// j * JOB_SLOT_STRIDE (see jobSlotReg). The simulator calls slot j job j + 1.
inline constexpr uint32_t NUM_JOB_SLOTS = 4;
inline constexpr uint32_t JOB_SLOT_BASE = 0x4000;
inline constexpr uint32_t JOB_SLOT_STRIDE = 0x1000;
inline constexpr uint32_t JOB_CTRL = 0x4000;
inline constexpr uint32_t JOB_GO = 0x4004;
inline constexpr uint32_t JOB_PRIORITY = 0x4008;
inline constexpr uint32_t JOB_STATUS = 0x400C;
inline constexpr uint32_t JOB_LAST_NODE = 0x4010;
inline constexpr uint32_t JOB_CFG_ADDR = 0x4014;
inline constexpr uint32_t JOB_CFG_ACCESS_ID = 0x4018;
inline constexpr uint32_t JOB_SAVED_PARAM_0 = 0x401C;
inline constexpr uint32_t JOB_SAVED_PARAM_1 = 0x4020;

// Global control.
inline constexpr uint32_t QUEUE_ALLOC = 0x4024;
inline constexpr uint32_t JOBS_RESET = 0x4028;
inline constexpr uint32_t AHB_LUT_LOAD_EN = 0x4054;
inline constexpr uint32_t AHB_LUT_DATA = 0x4058;
inline constexpr uint32_t AHB_LUT_STATUS = 0x405C;
inline constexpr uint32_t LUT_ADDR_0 = 0x4060;
inline constexpr uint32_t LUT_ACCESS_ID_0 = 0x4064;
inline constexpr uint32_t LUT_ADDR_1 = 0x4068;
inline constexpr uint32_t LUT_ACCESS_ID_1 = 0x406C;
inline constexpr uint32_t LUT_ADDR_2 = 0x4070;
inline constexpr uint32_t LUT_ACCESS_ID_2 = 0x4074;
inline constexpr uint32_t LUT_ADDR_3 = 0x4078;
inline constexpr uint32_t LUT_ACCESS_ID_3 = 0x407C;
inline constexpr uint32_t LUT_STATUS = 0x4080;
inline constexpr uint32_t LUT_STATUS_CLR = 0x4084;
inline constexpr uint32_t SCRATCH_BUF_CTL = 0x4088;
inline constexpr uint32_t SCRATCH_BUF_ADDR = 0x408C;
inline constexpr uint32_t LLC_CFG_0 = 0x4094;
inline constexpr uint32_t LLC_CFG_1 = 0x4098;
inline constexpr uint32_t LLC_CFG_2 = 0x409C;
inline constexpr uint32_t LLC_CFG_3 = 0x40B0;
inline constexpr uint32_t LLC_CFG_4 = 0x40B4;

// Debug and status block.
inline constexpr uint32_t HW_DEBUG_CTRL = 0x8004;
inline constexpr uint32_t CFG_DATA_0 = 0x8018; // CFG_DATA_n = CFG_DATA_0 + 4 n
inline constexpr uint32_t CFG_DATA_COUNT = 32;
inline constexpr uint32_t UBUF_TAG_INFO = 0x80F8;
inline constexpr uint32_t UBUF_TAG_START = 0x80FC;
inline constexpr uint32_t UBUF_TAG_END = 0x8100;
inline constexpr uint32_t CUR_NODE = 0x8124;

// Bit fields the system uses (masks; a field's shift is its mask's lowest set bit).
inline constexpr uint32_t SUBSYS_CFG_NUM_CORES_MASK = 0x00000007;
inline constexpr uint32_t SUBSYS_CFG_NUM_HW_SCHED_MASK = 0x00000030;
inline constexpr uint32_t SUBSYS_CFG_UBUF_SIZE_MASK = 0x0000FF00; // units of 128 KB
inline constexpr uint32_t CORE_ID_MASK = 0x00000003;
inline constexpr uint32_t INTR_JOB_DONE_MASK = 0x0000000F;   // bit j: job j + 1 done
inline constexpr uint32_t INTR_NODE_FAIL_MASK = 0x00000080;  // a node failed
// Bit 12 + j: the last job of slot j ended with a failure (set together with its
// done bit; bits 12-15 stay clear of the static-error bits 0x5E0).
inline constexpr uint32_t INTR_JOB_FAIL_MASK = 0x0000F000;
inline constexpr uint32_t JOB_CTRL_ADV_EN_MASK = 0x00000001;
inline constexpr uint32_t JOB_CTRL_CLEAR_MASK = 0x00000100;
inline constexpr uint32_t JOB_GO_MASK = 0x00000001;
inline constexpr uint32_t JOB_PRIORITY_MASK = 0x0000000F;
inline constexpr uint32_t JOB_STATUS_QUEUED_MASK = 0x0000000F;  // bit k: job k + 1 queued
inline constexpr uint32_t JOB_STATUS_CLEARED_AT_DONE_MASK = 0x000000F0; // cleared at completion and clear
inline constexpr uint32_t JOB_STATUS_RUNNING_MASK = 0x00000F00; // bit 8 + k: job k + 1 running
inline constexpr uint32_t JOB_STATUS_NEXT_MASK = 0x000F0000;    // one-hot slot next in round robin
inline constexpr uint32_t NODE_ID_MASK = 0x00FFFFFF;            // JOB_LAST_NODE, CUR_NODE bits 0-23
inline constexpr uint32_t CUR_NODE_JOB_MASK = 0x0F000000;       // bit 24 + j: job j + 1 runs
inline constexpr uint32_t JOBS_RESET_MASK = 0x00000001;
inline constexpr uint32_t AHB_LUT_LOAD_EN_MASK = 0x00000001;
inline constexpr uint32_t AHB_LUT_DATA_EN_MASK = 0x00000010;
inline constexpr uint32_t AHB_LUT_STATUS_BUSY_MASK = 0x00000001;
inline constexpr uint32_t LUT_STATUS_LOADED_MASK = 0x00000001;
inline constexpr uint32_t LUT_STATUS_ID_MASK = 0x00000030;
inline constexpr uint32_t LUT_STATUS_CLR_MASK = 0x00000001;
inline constexpr uint32_t SCRATCH_BUF_CTL_EN_MASK = 0x80000000;
inline constexpr uint32_t SCRATCH_BUF_CTL_SIZE_MASK = 0x0000FFFF; // units of 256 bytes
inline constexpr uint32_t SCRATCH_BUF_ADDR_MASK = 0x0FFFFFFF;     // units of 64 bytes
inline constexpr uint32_t HW_DEBUG_CTRL_COPROC_EXTRA_MASK = 0x00000002;
inline constexpr uint32_t HW_DEBUG_CTRL_NO_LUT_FETCH_MASK = 0x00020000;
inline constexpr uint32_t UBUF_TAG_INFO_VALID_MASK = 0x00000001;
inline constexpr uint32_t UBUF_TAG_INFO_CLIENT_MASK = 0x000003F0;
inline constexpr uint32_t UBUF_TAG_ADDR_MASK = 0x0FFFFFFF; // address bits 6-33

// Address registers in 64-byte units (JOB_CFG_ADDR, LUT_ADDR_n, SCRATCH_BUF_ADDR):
// the value times 64 gives the low 32 address bits, the value shifted right by
// 26 the bits above.
inline constexpr uint64_t unitsToAddr64(uint32_t units) { return static_cast<uint64_t>(units) << 6; }

// Offset of slot register `reg` (given by its slot-0 offset) in slot `slot`.
inline constexpr uint32_t jobSlotReg(uint32_t reg, uint32_t slot) { return reg + slot * JOB_SLOT_STRIDE; }

} // namespace Kesu_Regs

// One register of the map.
struct Kesu_CtlRegDef {
    uint32_t offset;
    std::string name; // empty for registers the system does not use
    const char *access; // "R" or "RW"
    uint32_t porVal;
};

inline constexpr uint32_t KESU_CTL_REG_COUNT = 162;

// The whole map, 162 registers in ascending offset order.
const std::vector<Kesu_CtlRegDef> &Kesu_ctlRegMap();

// Builds the map into `regFile` (the wrapper's createCtlRegs): every register at
// its power-on value; a non-zero `hwVersion` replaces the power-on value of
// HW_VERSION and a non-zero `coreId` that of CORE_ID, so a reset keeps them.
void Kesu_createCtlRegs(RegisterFile<unsigned int> &regFile, uint32_t hwVersion, uint32_t coreId);
