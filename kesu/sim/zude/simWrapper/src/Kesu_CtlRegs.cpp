/*
 * Describes the control register space of a simulated core as compact tables of register runs and
 * loads it into a register file. The tables hold each run once, and the job slot table once for
 * all slots; buildMap expands them into one flat list of single registers with absolute offsets.
 * That list is built on first use and then shared by every later call. Kesu_createCtlRegs walks it
 * to add each register, then swaps in the version and core number its caller gives.
 */
#include "Kesu_CtlRegs.h"

#include <cstddef>

namespace {

// A run of `count` consecutive registers, 4 bytes apart, sharing access and
// power-on value. A named run of more than one register numbers its names
// (CFG_DATA_0 ...); an unnamed run stands for registers the system does not use.
struct RegRun {
    // Added to the base passed to appendRuns: absolute where that base is 0, slot-relative in
    // kJobSlot.
    uint32_t offset;
    uint32_t count;
    // Null marks an unnamed run, whose registers get an empty name in the map.
    const char *name;
    const char *access;
    // Given to every register of the run, so neighbours that power on with different values need
    // separate runs.
    uint32_t porVal;
};

// Core identification (3) and the two interrupt blocks (8).
constexpr RegRun kIdentAndInterrupts[] = {
    {0x0000, 1, "HW_VERSION", "R", 0x60000000},
    {0x0004, 1, "CORE_ID", "R", 0},
    {0x0008, 1, "SUBSYS_CFG", "R", 0x612},
    {0x1000, 1, "INTR_EN", "RW", 0},
    {0x1004, 1, "INTR_STATUS", "R", 0},
    {0x1008, 1, nullptr, "RW", 0},
    {0x100C, 1, "INTR_CLEAR", "RW", 0},
    {0x2000, 1, "INTR2_EN", "RW", 0},
    {0x2004, 1, "INTR2_STATUS", "R", 0},
    {0x2008, 1, nullptr, "RW", 0},
    {0x200C, 1, "INTR2_CLEAR", "RW", 0},
};

// One job slot (9), offsets relative to the slot base.
constexpr RegRun kJobSlot[] = {
    {0x00, 1, "JOB_CTRL", "RW", 1},
    {0x04, 1, "JOB_GO", "RW", 0},
    {0x08, 1, "JOB_PRIORITY", "RW", 0},
    {0x0C, 1, "JOB_STATUS", "R", 0},
    {0x10, 1, "JOB_LAST_NODE", "R", 0},
    {0x14, 1, "JOB_CFG_ADDR", "RW", 0},
    {0x18, 1, "JOB_CFG_ACCESS_ID", "RW", 0},
    {0x1C, 1, "JOB_SAVED_PARAM_0", "R", 0},
    {0x20, 1, "JOB_SAVED_PARAM_1", "R", 0},
};

// Global control, 0x4024-0x40BC (39).
constexpr RegRun kGlobalControl[] = {
    {0x4024, 1, "QUEUE_ALLOC", "RW", 0xFF},
    {0x4028, 1, "JOBS_RESET", "RW", 0},
    {0x402C, 1, nullptr, "RW", 0x2200},
    {0x4030, 1, nullptr, "RW", 3},
    {0x4034, 1, nullptr, "R", 3},
    {0x4038, 1, nullptr, "RW", 0x88},
    {0x403C, 5, nullptr, "RW", 0x300},
    {0x4050, 1, nullptr, "RW", 1},
    {0x4054, 1, "AHB_LUT_LOAD_EN", "RW", 0},
    {0x4058, 1, "AHB_LUT_DATA", "RW", 0},
    {0x405C, 1, "AHB_LUT_STATUS", "R", 0},
    {0x4060, 1, "LUT_ADDR_0", "RW", 0},
    {0x4064, 1, "LUT_ACCESS_ID_0", "RW", 0},
    {0x4068, 1, "LUT_ADDR_1", "RW", 0},
    {0x406C, 1, "LUT_ACCESS_ID_1", "RW", 0},
    {0x4070, 1, "LUT_ADDR_2", "RW", 0},
    {0x4074, 1, "LUT_ACCESS_ID_2", "RW", 0},
    {0x4078, 1, "LUT_ADDR_3", "RW", 0},
    {0x407C, 1, "LUT_ACCESS_ID_3", "RW", 0},
    {0x4080, 1, "LUT_STATUS", "R", 0},
    {0x4084, 1, "LUT_STATUS_CLR", "RW", 0},
    {0x4088, 1, "SCRATCH_BUF_CTL", "RW", 0},
    {0x408C, 1, "SCRATCH_BUF_ADDR", "RW", 0},
    {0x4090, 1, nullptr, "RW", 0},
    {0x4094, 1, "LLC_CFG_0", "RW", 0},
    {0x4098, 1, "LLC_CFG_1", "RW", 0},
    {0x409C, 1, "LLC_CFG_2", "RW", 0},
    {0x40A0, 3, nullptr, "RW", 0},
    {0x40AC, 1, nullptr, "RW", 0x7610},
    {0x40B0, 1, "LLC_CFG_3", "RW", 0},
    {0x40B4, 1, "LLC_CFG_4", "RW", 0},
    {0x40B8, 1, nullptr, "RW", 0},
    {0x40BC, 1, nullptr, "R", 0},
};

// Debug and status block, 0x8000-0x812C (76).
constexpr RegRun kDebugAndStatus[] = {
    {0x8000, 1, nullptr, "R", 0xFF},
    {0x8004, 1, "HW_DEBUG_CTRL", "RW", 0},
    {0x8008, 2, nullptr, "R", 1},
    {0x8010, 1, nullptr, "R", 0},
    {0x8014, 1, nullptr, "R", 1},
    {0x8018, 32, "CFG_DATA_", "R", 0},
    {0x8098, 5, nullptr, "R", 0},
    {0x80AC, 1, nullptr, "RW", 0},
    {0x80B0, 1, nullptr, "R", 0},
    {0x80B4, 1, nullptr, "RW", 0xF},
    {0x80B8, 4, nullptr, "RW", 0},
    {0x80C8, 2, nullptr, "R", 0},
    {0x80D0, 1, nullptr, "RW", 0},
    {0x80D4, 2, nullptr, "R", 0},
    {0x80DC, 1, nullptr, "RW", 0},
    {0x80E0, 3, nullptr, "R", 0},
    {0x80EC, 1, nullptr, "RW", 0},
    {0x80F0, 2, nullptr, "R", 0},
    {0x80F8, 1, "UBUF_TAG_INFO", "R", 0},
    {0x80FC, 1, "UBUF_TAG_START", "R", 0},
    {0x8100, 1, "UBUF_TAG_END", "R", 0},
    {0x8104, 4, nullptr, "R", 0},
    {0x8114, 1, nullptr, "RW", 0},
    {0x8118, 3, nullptr, "R", 0},
    {0x8124, 1, "CUR_NODE", "R", 0},
    {0x8128, 1, nullptr, "RW", 0},
    {0x812C, 1, nullptr, "R", 0},
};

// Expands each run into single registers and appends them to out in table order. N is deduced from
// the array, so a table can gain or lose rows without a length to keep in step.
template <std::size_t N>
void appendRuns(std::vector<Kesu_CtlRegDef> &out, const RegRun (&runs)[N], uint32_t base) {
    for (const RegRun &run : runs) {
        for (uint32_t i = 0; i < run.count; ++i) {
            std::string name;
            if (run.name != nullptr) {
                name = run.name;
                // A run of one keeps its bare name; only longer runs get an index.
                if (run.count > 1) {
                    name += std::to_string(i);
                }
            }
            // For the CFG_DATA_ run (0x8018, 32 registers) with base 0, i = 0 gives CFG_DATA_0 at
            // 0x8018 and i = 31 gives CFG_DATA_31 at 0x8018 + 124 = 0x8094, just below the next
            // run at 0x8098.
            out.push_back({base + run.offset + 4 * i, name, run.access, run.porVal});
        }
    }
}

// Lays the tables out one after another. The job slot names repeat for each slot, so an entry is
// identified by its offset and not by its name.
std::vector<Kesu_CtlRegDef> buildMap() {
    using namespace Kesu_Regs;
    std::vector<Kesu_CtlRegDef> map;
    // Only avoids reallocation: the number of entries comes from the tables, so a change to them
    // has to be matched in this constant by hand.
    map.reserve(KESU_CTL_REG_COUNT);
    appendRuns(map, kIdentAndInterrupts, 0);
    // Slot 0 lies below the global control block, slots 1-3 above it.
    appendRuns(map, kJobSlot, JOB_SLOT_BASE);
    appendRuns(map, kGlobalControl, 0);
    // Starts at 1 because slot 0 has already been appended ahead of the global control block.
    for (uint32_t slot = 1; slot < NUM_JOB_SLOTS; ++slot) {
        appendRuns(map, kJobSlot, JOB_SLOT_BASE + slot * JOB_SLOT_STRIDE);
    }
    appendRuns(map, kDebugAndStatus, 0);
    return map;
}

} // namespace

// The static is initialised once, even when several threads make the first call together, and
// lives until the program ends, so callers may keep the reference.
const std::vector<Kesu_CtlRegDef> &Kesu_ctlRegMap() {
    static const std::vector<Kesu_CtlRegDef> map = buildMap();
    return map;
}

// Adds the whole map first and replaces the two identification registers afterwards. Zero for
// either argument means "keep the table's value": 0x60000000 for the version, 0 for the core
// number.
void Kesu_createCtlRegs(RegisterFile<unsigned int> &regFile, uint32_t hwVersion, uint32_t coreId) {
    for (const Kesu_CtlRegDef &reg : Kesu_ctlRegMap()) {
        regFile.addReg(reg.offset, reg.access, reg.porVal);
    }
    // A replaced register takes the new value as its power-on value, so a reset
    // keeps the version and the core number.
    if (hwVersion != 0) {
        regFile.removeReg(Kesu_Regs::HW_VERSION);
        regFile.addReg(Kesu_Regs::HW_VERSION, "R", hwVersion);
    }
    // The table already holds 0 for CORE_ID, so core 0 needs no replacement.
    if (coreId != 0) {
        regFile.removeReg(Kesu_Regs::CORE_ID);
        regFile.addReg(Kesu_Regs::CORE_ID, "R", coreId);
    }
}
