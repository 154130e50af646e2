// What the node walker needs of a core model.
//
// The walker of a simulated core (Kesu_SimWrapper) reads each node configuration
// of a job, brings the node's operands in from accelerator memory, hands the node
// to the core model, writes the output back and follows the chain. The core model
// is reached only through this interface: one node in, a result and the node's
// saved-parameter words out. The real core model plugs in behind it through
// Kesu_makeCoreNodeRunner; tests give the wrapper a small fake.
#pragma once

#include <cstdint>
#include <memory>

#include "DazevADOd_V6_config.h"
#include "kesu_result.h"
#include "kesu_util.h"

// The walker's local copies of a node's operands; a pointer is null when its
// operand was not read. The output copy holds the previous contents of the
// output range and is written back after the node.
struct Kesu_NodeOperands {
    uint8_t *inPtr = nullptr;
    uint8_t *outPtr = nullptr;
    uint8_t *biasPtr = nullptr;
    uint8_t *wgtPtr = nullptr;
    uint8_t *bnPtr = nullptr;
};

class Kesu_NodeRunner {
public:
    virtual ~Kesu_NodeRunner() = default;

    // Bytes each operand of `cfg` occupies in accelerator memory; `prev` is the
    // node walked before it in the same walk, or null for the first. A non-zero
    // result fails the node.
    virtual Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &cfg, const Kesu_HW_Config_V6 *prev,
                                   tensor_sizes_bytes_t *sizes) = 0;

    // The bytes [*first, *end) of the node's output footprint (`outSize` bytes,
    // from opMemSizes) that the node may store into: all that is read into
    // the staged output and written back. Default: the whole footprint.
    virtual void outWindow(const Kesu_HW_Config_V6 &cfg, uint32_t outSize, uint32_t *first, uint32_t *end) {
        (void)cfg;
        *first = 0;
        *end = outSize;
    }

    // A new job starts on the core (nothing a node staged before is the job's).
    virtual void beginJob() {}

    // Runs one node. `progActLut` is the core's programmable activation table
    // (256 entries); `savedParam` the node's two saved-parameter words (read and
    // written by the node) or null when the job has no saved-parameter array.
    virtual Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *progActLut, uint32_t *savedParam,
                                const Kesu_NodeOperands &operands) = 0;
};

// The core model of core `coreId` behind the interface above; every wrapper
// starts with it. Its sizes are the per-node footprints (Kesu_Util::opMemSizes);
// until the core model is linked in, it refuses every node it is asked to run.
std::unique_ptr<Kesu_NodeRunner> Kesu_makeCoreNodeRunner(uint32_t coreId);
