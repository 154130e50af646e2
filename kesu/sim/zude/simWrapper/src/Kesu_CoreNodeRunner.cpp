// The core model as the node walker sees it.
//
// No core model is linked into the simulator yet: every node is refused, so a
// job that reaches the walker ends as a failed job (its waiter still gets the
// done interrupt with the failure bit). The core model replaces runNode with
// Process_job.
#include <cstdio>

#include "Kesu_NodeRunner.h"

namespace {

class Kesu_NoCoreRunner final : public Kesu_NodeRunner {
public:
    Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &cfg, const Kesu_HW_Config_V6 *prev,
                           tensor_sizes_bytes_t *sizes) override {
        return Kesu_Util::opMemSizes(&cfg, sizes, prev) == 0 ? KESU_SUCCESS : KESU_FAIL;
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
