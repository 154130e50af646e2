// The core model as the node walker sees it.
//
// No core model is linked into the simulator yet: every node is refused, so a
// job that reaches the walker ends as a failed job (its waiter still gets the
// done interrupt with the failure bit). The core model replaces this file's
// runner with one that sizes the node's operands and runs Process_job.
#include <cstdio>

#include "Kesu_NodeRunner.h"

namespace {

class Kesu_NoCoreRunner final : public Kesu_NodeRunner {
public:
    Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &, const Kesu_HW_Config_V6 *,
                           Kesu_NodeSizes *sizes) override {
        *sizes = Kesu_NodeSizes{};
        return KESU_SUCCESS;
    }
    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *, uint32_t *, const Kesu_NodeOperands &) override {
        std::printf("ZUDE: ERROR: %s:%d Unsupported Op %u: no core model\n", "runNode", __LINE__,
                    kesu_cfg_field_get_bits(&cfg, KESU_CFG_operationType));
        std::fflush(stdout);
        return KESU_UNSUPPORTED_OP;
    }
};

} // namespace

std::unique_ptr<Kesu_NodeRunner> Kesu_makeCoreNodeRunner(uint32_t /*coreId*/) {
    return std::make_unique<Kesu_NoCoreRunner>();
}
