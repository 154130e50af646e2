// The bundled accelerator model with one node field changed, through the
// public API on the whole model: it is refused with one line and a non-zero
// result, or it runs (the same output on every run); never a signal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "e2e_harness.h"
#include "kesu_hw_cfg_intf.h"
#include "vad_model_file.h"

namespace {

namespace mw = oru_model_writer;
using namespace vadmodel;

struct NfModel {
    DenseNet net;
    mw::ModelImage image;
    std::vector<uint8_t> file;
    std::vector<uint8_t> host;  // the host twin
};

const NfModel &nf_model() {
    static const NfModel m = [] {
        NfModel r;
        FloatNet f;
        QuantNet q;
        mw::ModelDesc d;
        if (load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f) != 0 ||
            quantise_net(f, &q) != 0 || accel_model_desc(dense_net(q), &d) != 0)
            return r;
        r.net = dense_net(q);
        r.image = mw::write_model(d);
        r.host = mw::write_model(host_model_desc(r.net)).bytes;
        std::ifstream in(std::string(ORU_SOURCE_DIR) + "/models/vad_encoder_oru.oru", std::ios::binary);
        r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }();
    return m;
}

// Applies `edit` to node `node` of op `op` in a copy of the model bytes,
// located through the writer's section and op places.
std::vector<uint8_t> with_node_edit(const NfModel &m, int op, int node,
                                    const std::function<void(Kesu_HW_Config_V6 *)> &edit) {
    std::vector<uint8_t> bytes = m.file;
    if (node < 0) node += static_cast<int>(m.image.hal_ops.at(op).num_hw_cfgs);  // counted from the op's end
    const size_t at = m.image.find(mw::kHwCfgs)->data_offset + m.image.hal_ops.at(op).cfg_offset + 128 * size_t(node);
    Kesu_HW_Config_V6 c;
    std::memcpy(&c, bytes.data() + at, sizeof c);
    edit(&c);
    std::memcpy(bytes.data() + at, &c, sizeof c);
    return bytes;
}

TEST(NodeFieldModel, OneChangedFieldIsRefusedWithALineOrRunsTheSameEveryTime) {
    const NfModel &m = nf_model();
    ASSERT_FALSE(m.image.bytes.empty());
    // The file is the model the writer makes, so its places locate the nodes.
    ASSERT_TRUE(m.file == m.image.bytes) << "models/vad_encoder_oru.oru differs from the written model";
    std::mt19937_64 g(5);
    const std::vector<uint8_t> input = e2e::random_input(m.net, g);
    struct Case {
        const char *name;
        std::function<void(Kesu_HW_Config_V6 *)> edit;
        bool refused;
        const char *line;
        int op = 0, node = 0;  // the node changed
        bool twin = false;     // accepted: each run gives the host twin's bytes
    };
    auto set = [](kesu_cfg_field f, int64_t v) {
        return [f, v](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, f, v); };
    };
    const Case cases[] = {
        {"bias_en cleared on node 0", [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_bias_en, 0); },
         false, nullptr},
        {"elementwise_const_enable set",
         [](Kesu_HW_Config_V6 *c) {
             const uint8_t on = 1;
             hw_cfg_set_elem_const_enable(c, &on);
         },
         true, "has elementwise_const_enable set"},
        {"wgt_compress_mode 1",
         [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 1); }, true,
         "compressed weights (mode 1) of 0 bytes"},
        {"wgt_compress_mode 3",
         [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 3); }, true,
         "weight compression mode 3"},
        {"weight width doubled",
         [](Kesu_HW_Config_V6 *c) {
             const uint32_t w = hw_cfg_get_wgt_bw(c);
             EXPECT_EQ(hw_cfg_set_wgt_bw(c, 2 * w, 1), HAL_SUCCESS);
         },
         true, "reach"},
        // The node's product against the op's record (layer 0: 128 rows of K
        // 400 in three row blocks of 48, 48 and 32 rows, M 64).
        {"K field 0", set(KESU_CFG_K, 0), true, "computes an empty product (N 48, M 64, K 0)"},
        {"K field 1", set(KESU_CFG_K, 1), true, "computes over 2 of its 2 row samples, the op's K is 400"},
        {"M field 0", set(KESU_CFG_M, 0), true, "computes an empty product (N 48, M 0, K 400)"},
        {"N 1", set(KESU_CFG_N, 1), true, "GEMM nodes of a weight split cover 81 rows, the op has 128"},
        {"num_kernels 0", set(KESU_CFG_num_kernels, 0), true, "computes an empty product (N 48, M 0, K 400)"},
        {"in_x 0", set(KESU_CFG_in_x, 0), true, "computes over 256 of its 256 row samples, the op's K is 400"},
        {"row_stride_in 0", set(KESU_CFG_row_stride_in, 0), true,
         "node 1 has input row stride field 100, the op's first node 0"},
        // 64 weight rows of 400 samples 400 bytes apart fill the split's tile
        // of 25,600 bytes at 8 bits; at 3 or 6 bits the last row ends early.
        {"weight width code 0", set(KESU_CFG_weightBitWidth, 0), true,
         "GEMM node's weights take 25350 bytes of its split's tile of 25600 bytes"},
        {"weight width code 1", set(KESU_CFG_weightBitWidth, 1), true,
         "GEMM node's weights take 25500 bytes of its split's tile of 25600 bytes"},
        {"skip counts 15 and 15", [](Kesu_HW_Config_V6 *c) { hw_cfg_set_skip_cnt_in(c, 15, 15); }, true,
         "computes over 370 of its 400 row samples, the op's K is 400"},
        // Layer 2 writes rows of two 16-bit outputs: an output skip of 8
        // bytes lies past the row.
        {"output back skip past the row", set(KESU_CFG_back_skip_mode_out, 1), true,
         "node 0 skips bytes of its output rows", 2, 0},
        // Flags a node cannot honour, and one it can: the second row block
        // of layer 0 computes with the weights the first staged in its job.
        {"reuse_wgts on the second node", set(KESU_CFG_reuse_wgts, 1), false, nullptr, 0, 1, true},
        {"reuse_wgts on the first node", set(KESU_CFG_reuse_wgts, 1), true,
         "node 0 reuses weights, but it starts its job"},
        {"act_decmprs_en on an input that is not compressed", set(KESU_CFG_act_decmprs_en, 1), true,
         "node 0 decompresses its input, but the op's input is not compressed"},
        {"loopback_en without a loop-back partner", set(KESU_CFG_loopback_en, 1), true,
         "node 0 loops its output back, but no node after it in its job takes it as input"},
        {"loopback_en on layer 2's last node", set(KESU_CFG_loopback_en, 1), true,
         "loops its output back, but no node after it in its job takes it as input", 2, -1},
    };
    // The host twin's output, run by run.
    std::vector<std::vector<uint8_t>> host_outs;
    {
        e2e::RuntimeRunner h;
        ASSERT_EQ(h.init(m.host), 0);
        for (int run = 0; run < 3; ++run) {
            host_outs.emplace_back();
            ASSERT_EQ(h.run(input, &host_outs.back()), 0);
        }
        h.deinit();
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = with_node_edit(m, c.op, c.node, c.edit);
        // Two instances, three runs each (the network keeps past rows, so
        // runs differ from one another; the instances must agree run by run).
        std::vector<std::vector<uint8_t>> outs[2];
        int rc = 0;
        testing::internal::CaptureStdout();
        for (int inst = 0; inst < 2 && rc == 0; ++inst) {
            e2e::RuntimeRunner r;
            rc = r.init(bytes);
            for (int run = 0; rc == 0 && run < 3; ++run) {
                outs[inst].emplace_back();
                rc = r.run(input, &outs[inst].back());
            }
            r.deinit();
        }
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.refused) {
            EXPECT_NE(rc, 0) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(rc, 0) << log;
            EXPECT_TRUE(outs[0] == outs[1]) << log;
            if (c.twin) {
                EXPECT_TRUE(outs[0] == host_outs) << log;
            }
        }
    }
}

}  // namespace

namespace {

// The weight storage flag read per node: every GEMM node of an op stores its
// weights as the op's first node does, so a node that flips it (the core would
// read plainly stored rows as interleaved groups) is refused at load.
TEST(NodeFieldModel, WeightInterleaveFlippedOnAnyGemmNodeIsRefused) {
    const NfModel &m = nf_model();
    ASSERT_FALSE(m.image.bytes.empty());
    int flipped = 0;
    for (size_t op = 0; op < m.image.hal_ops.size(); ++op) {
        for (uint32_t node = 0; node < m.image.hal_ops[op].num_hw_cfgs; ++node) {
            SCOPED_TRACE("op " + std::to_string(op) + " node " + std::to_string(node));
            const std::vector<uint8_t> bytes =
                with_node_edit(m, static_cast<int>(op), static_cast<int>(node), [](Kesu_HW_Config_V6 *c) {
                    kesu_cfg_field_set(c, KESU_CFG_weight_interleave_dis,
                                       1 - kesu_cfg_field_get_bits(c, KESU_CFG_weight_interleave_dis));
                });
            flipped++;
            e2e::RuntimeRunner r;
            testing::internal::CaptureStdout();
            const int rc = r.init(bytes);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_NE(rc, 0) << log;
            EXPECT_NE(log.find("weight interleave disable field"), std::string::npos) << log;
        }
    }
    EXPECT_EQ(flipped, 12);
}

}  // namespace

namespace {

// Node fields the cores refuse when they run the node: refused while the model
// is applied, not at its first execution.
TEST(NodeFieldModel, FieldsTheCoreRefusesAreRefusedAtApply) {
    const NfModel &m = nf_model();
    ASSERT_FALSE(m.image.bytes.empty());
    struct Case {
        const char *name;
        kesu_cfg_field field;
        int64_t value;
        const char *line;
    };
    const Case cases[] = {
        {"operationType 34", KESU_CFG_operationType, 34, "operation type 34"},
        {"operationType 63", KESU_CFG_operationType, 63, "operation type 63"},
        {"out_cmprs_en 1", KESU_CFG_out_cmprs_en, 1, "compresses its output"},
    };
    for (const Case &c : cases) {
        for (int op = 0; op < static_cast<int>(m.image.hal_ops.size()); ++op) {
            SCOPED_TRACE(std::string(c.name) + " on op " + std::to_string(op));
            const std::vector<uint8_t> bytes =
                with_node_edit(m, op, 0, [&c](Kesu_HW_Config_V6 *cfg) { kesu_cfg_field_set(cfg, c.field, c.value); });
            e2e::RuntimeRunner r;
            testing::internal::CaptureStdout();
            const int rc = r.init(bytes);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_NE(rc, 0) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

}  // namespace
