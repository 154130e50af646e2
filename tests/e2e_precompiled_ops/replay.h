// A legacy plan replayed as a precompiled model.
//
// The one offloaded layer of a model runs on the legacy path (the adaptor's
// translation and the online HAL plan its nodes) while every job set handed
// to the driver is captured: each node's configuration, its buffer addresses
// and the bytes it reads from memory other than the model's ports. The
// capture is then written back by the model writer as a precompiled model:
// the same tensors, the layer replaced by one HW_JOB layer whose op carries
// the captured configurations, the HAL records that make the precompiled
// path's walk place every node where the legacy plan placed it, and the bytes
// the nodes read as constants (weights, bias, post-processing parameters).
// A plan the precompiled records cannot express (nodes placed off the walk,
// operands written by the op itself) is reported, not replayed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_hal_node_spans.h"
#include "legacy_diff.h"
#include "oru_model_writer.h"

namespace replay {

namespace mw = oru_model_writer;

// One node as the driver received it.
struct Node {
    Kesu_HW_Config_V6 cfg;
    uint64_t addr[KESU_HAL_NUM_BUFS] = {};   // KESU_HAL_BUF_ order
    uint64_t span[KESU_HAL_NUM_BUFS] = {};   // bytes each access reaches
    std::vector<uint8_t> bytes[KESU_HAL_NUM_BUFS];  // what it reads, at capture time
};
struct Capture {
    std::vector<std::vector<Node>> sets;  // job sets in submission order
    bool spans_known = true;              // every node's reach is known
};

// A model port buffer of one run (model input or output `index`).
struct Port {
    bool input;
    uint32_t index;
    uint64_t addr, size;
};

// A run as legacy_diff gives it, and what it printed.
struct Run : legacy_diff::Run {
    std::string console;
};

// Init, buffers below 4 GB, apply, `executions` runs, deinit. Every port
// buffer has exactly the size the tensor information gives, followed by a
// canary; each execution first fills the output buffers with a pattern of its
// own (0xC3, then 0x3C, ...), so an output byte left unwritten shows. With
// `capture`, the job sets of the first execution are captured and `ports`
// receives that execution's port buffers. `init_flags` go to init.
Run run(const std::vector<uint8_t> &model, const std::vector<std::vector<uint8_t>> &inputs, int executions,
        Capture *capture = nullptr, std::vector<Port> *ports = nullptr, uint32_t init_flags = 0);

// A captured node as a compiled configuration, node `index` of its op: the
// driver's addresses go (the weight field of a node whose second operand is
// the element-wise constant holds the constant and stays). With
// `clear_scale_offset`, so does the post-processing offset of a node with a
// post-processing buffer (without one the field holds a scale).
mw::HwCfgSpec compiled(const Kesu_HW_Config_V6 &cfg, bool clear_scale_offset);

// The voting cycles a replayed op carries (one figure for any core).
mw::VotingCycles voting_cycles();

// The op family a HAL layer type's walk belongs to.
enum class Family { kGemm, kElemwise, kConv, kSoftmax, kLayerNorm };
Family family_of(uint8_t hal_layer_type);

struct Replayed {
    bool ok = false;
    std::string why;        // when not
    mw::ModelDesc desc;
    uint32_t nodes = 0;
    uint32_t node_type = 0;  // operation type of the first node
};

// The precompiled form of `offload` (the model whose one flagged layer was
// captured), its op of HAL layer type `hal_layer_type`.
Replayed replay(const mw::ModelDesc &offload, const Capture &cap, const std::vector<Port> &ports,
                uint8_t hal_layer_type);

}  // namespace replay
