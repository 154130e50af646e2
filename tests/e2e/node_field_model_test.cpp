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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = with_node_edit(m, 0, 0, c.edit);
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
        }
    }
}

}  // namespace
