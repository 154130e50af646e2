// The core model as the node walker sees it: each node runs through the
// core's Process_job on the walker's local operand copies.
#include <memory>

#include "Kesu_NodeRunner.h"
#include "kesu_core.h"

namespace {

class Kesu_CoreRunner final : public Kesu_NodeRunner {
public:
    explicit Kesu_CoreRunner(uint32_t coreId) : m_core(coreId) {}

    Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &cfg, const Kesu_HW_Config_V6 *prev,
                           tensor_sizes_bytes_t *sizes) override {
        // Turns the utility's integer status, where 0 is success, into a Kesu_RESULT. The previous
        // configuration moves to the last argument.
        return Kesu_Util::opMemSizes(&cfg, sizes, prev) == 0 ? KESU_SUCCESS : KESU_FAIL;
    }
    void outWindow(const Kesu_HW_Config_V6 &cfg, uint32_t outSize, uint32_t *first, uint32_t *end) override {
        Kesu_Util::opOutWindow(&cfg, outSize, first, end);
    }
    void beginJob() override { m_core.begin_job(); }
    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *progActLut, uint32_t *savedParam,
                        const Kesu_NodeOperands &operands) override {
        // Only pointers are copied, so the operands stay the walker's. This struct ends with the
        // call, and Process_job must not keep its address.
        localTensorPtrs local;
        local.inPtr = operands.inPtr;
        local.outPtr = operands.outPtr;
        local.biasPtr = operands.biasPtr;
        local.wgtPtr = operands.wgtPtr;
        local.bnPtr = operands.bnPtr;
        return m_core.Process_job(&cfg, progActLut, savedParam, &local);
    }

private:
    // One core per runner: beginJob and the runNode calls after it act on this same object, so a
    // runner should not be swapped in the middle of a job.
    Kesu_Core m_core;
};

} // namespace

std::unique_ptr<Kesu_NodeRunner> Kesu_makeCoreNodeRunner(uint32_t coreId) {
    return std::make_unique<Kesu_CoreRunner>(coreId);
}
