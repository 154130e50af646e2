// The unified scratch buffer of the two cores: each core's share is a window
// of the buffer given by its size and offset.
#include "kesu_driver.h"
#include "kesu_driver_platform.h"

namespace {
constexpr uint32_t kScratchBufBase = 0x1F8000;  // in 64-byte units
constexpr uint32_t kScratchBufEnable = 0x80000000u;
}  // namespace

kesu_sts_t kesu_mem_set_ubuf(uint32_t core, uint32_t size_kb, uint32_t offset)
{
    if (size_kb != 0) {
        kesu_reg_write32(core, KESU_REG_SCRATCH_BUF_ADDR, kScratchBufBase + offset / 64);
        kesu_reg_write32(core, KESU_REG_SCRATCH_BUF_CTL, kScratchBufEnable + size_kb * 4);
    } else {
        kesu_reg_write32(core, KESU_REG_SCRATCH_BUF_CTL, 0);
    }
    return kesu_sts_success;
}
