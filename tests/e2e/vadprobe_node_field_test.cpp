// vadprobe as a process on the bundled recording with the bundled accelerator
// model, one node field changed: it refuses the model with a line and a
// non-zero exit, or it runs to the end; never a signal. Each run works in a
// temporary folder of its own (the recording, the CMVN statistics, the
// changed model and a build/ folder for the segment file), so nothing is
// written into the project's tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../support/run_process.h"
#include "DazevADOd_V6_config.h"
#include "kesu_hw_cfg_intf.h"
#include "vad_model_file.h"

namespace {

namespace fs = std::filesystem;
namespace mw = oru_model_writer;
using namespace vadmodel;

struct VpModel {
    mw::ModelImage image;  // the writer's places of the sections and ops
    std::vector<uint8_t> file;
};

const VpModel &vp_model() {
    static const VpModel m = [] {
        VpModel r;
        FloatNet f;
        QuantNet q;
        mw::ModelDesc d;
        if (load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f) != 0 ||
            quantise_net(f, &q) != 0 || accel_model_desc(dense_net(q), &d) != 0)
            return r;
        r.image = mw::write_model(d);
        std::ifstream in(std::string(ORU_SOURCE_DIR) + "/models/vad_encoder_oru.oru", std::ios::binary);
        r.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }();
    return m;
}

// A temporary working folder laid out as the program expects, removed at the end.
class VpRunFolder {
public:
    VpRunFolder() {
        char tmpl[] = "/tmp/vadprobe_nf_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    }
    ~VpRunFolder() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    VpRunFolder(const VpRunFolder &) = delete;
    VpRunFolder &operator=(const VpRunFolder &) = delete;

    bool prepare(const std::vector<uint8_t> &model) const {
        std::error_code ec;
        for (const char *d : {"testsrc", "models", "build", "logs"}) fs::create_directories(root_ / d, ec);
        for (const char *f : {"testsrc/sa1.wav", "models/am.mvn"})
            fs::copy_file(fs::path(ORU_SOURCE_DIR) / f, root_ / f, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
        std::ofstream out(root_ / "models/changed.oru", std::ios::binary);
        out.write(reinterpret_cast<const char *>(model.data()), static_cast<std::streamsize>(model.size()));
        return static_cast<bool>(out);
    }
    const fs::path &root() const { return root_; }

private:
    fs::path root_;
};

TEST(VadprobeNodeField, OneChangedFieldIsRefusedWithALineOrRunsNeverASignal) {
#ifndef VADPROBE_BIN
    GTEST_SKIP() << "vadprobe is not built";
#else
    const VpModel &m = vp_model();
    ASSERT_FALSE(m.image.bytes.empty());
    ASSERT_TRUE(m.file == m.image.bytes) << "models/vad_encoder_oru.oru differs from the written model";
    struct Case {
        const char *name;
        std::function<void(Kesu_HW_Config_V6 *)> edit;
        const char *line;      // nullptr: the program runs to the end
        int op = 0, node = 0;  // the node changed
    };
    auto set = [](kesu_cfg_field f, int64_t v) {
        return [f, v](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, f, v); };
    };
    const Case cases[] = {
        {"bias_en cleared on node 0", [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_bias_en, 0); },
         nullptr},
        {"elementwise_const_enable set",
         [](Kesu_HW_Config_V6 *c) {
             const uint8_t on = 1;
             hw_cfg_set_elem_const_enable(c, &on);
         },
         "has elementwise_const_enable set"},
        {"wgt_compress_mode 1", [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 1); },
         "compressed weights (mode 1) of 0 bytes"},
        {"wgt_compress_mode 3", [](Kesu_HW_Config_V6 *c) { kesu_cfg_field_set(c, KESU_CFG_wgt_compress_mode, 3); },
         "weight compression mode 3"},
        {"weight width doubled",
         [](Kesu_HW_Config_V6 *c) {
             const uint32_t w = hw_cfg_get_wgt_bw(c);
             EXPECT_EQ(hw_cfg_set_wgt_bw(c, 2 * w, 1), HAL_SUCCESS);
         },
         "reach"},
        // The node's product against the op's record, and flags it cannot
        // honour (the lines as the public API's table has them).
        {"K field 0", set(KESU_CFG_K, 0), "computes an empty product (N 48, M 64, K 0)"},
        {"K field 1", set(KESU_CFG_K, 1), "computes over 2 of its 2 row samples, the op's K is 400"},
        {"M field 0", set(KESU_CFG_M, 0), "computes an empty product (N 48, M 0, K 400)"},
        {"N 1", set(KESU_CFG_N, 1), "GEMM nodes of a weight split cover 81 rows, the op has 128"},
        {"num_kernels 0", set(KESU_CFG_num_kernels, 0), "computes an empty product (N 48, M 0, K 400)"},
        {"in_x 0", set(KESU_CFG_in_x, 0), "computes over 256 of its 256 row samples, the op's K is 400"},
        {"row_stride_in 0", set(KESU_CFG_row_stride_in, 0), "node 1 has input row stride field 100"},
        {"weight width code 0", set(KESU_CFG_weightBitWidth, 0), "weights take 25350 bytes of its split's tile"},
        {"weight width code 1", set(KESU_CFG_weightBitWidth, 1), "weights take 25500 bytes of its split's tile"},
        {"skip counts 15 and 15", [](Kesu_HW_Config_V6 *c) { hw_cfg_set_skip_cnt_in(c, 15, 15); },
         "computes over 370 of its 400 row samples"},
        {"output back skip past the row", set(KESU_CFG_back_skip_mode_out, 1), "skips bytes of its output rows", 2},
        {"reuse_wgts on the first node", set(KESU_CFG_reuse_wgts, 1), "reuses weights, but it starts its job"},
        {"act_decmprs_en on an input that is not compressed", set(KESU_CFG_act_decmprs_en, 1),
         "decompresses its input, but the op's input is not compressed"},
        {"loopback_en without a loop-back partner", set(KESU_CFG_loopback_en, 1),
         "loops its output back, but no node after it in its job takes it as input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = m.file;
        const size_t at = m.image.find(mw::kHwCfgs)->data_offset + m.image.hal_ops.at(c.op).cfg_offset +
                          sizeof(Kesu_HW_Config_V6) * size_t(c.node);
        ASSERT_LE(at + sizeof(Kesu_HW_Config_V6), bytes.size());
        Kesu_HW_Config_V6 cfg;
        std::memcpy(&cfg, bytes.data() + at, sizeof cfg);
        c.edit(&cfg);
        std::memcpy(bytes.data() + at, &cfg, sizeof cfg);

        VpRunFolder folder;
        ASSERT_FALSE(folder.root().empty());
        ASSERT_TRUE(folder.prepare(bytes));
        const test_support::ProcessResult r =
            test_support::run_process(VADPROBE_BIN, {"testsrc/sa1.wav", "models/changed.oru"}, folder.root(),
                                      folder.root() / "logs/stdout.log");
        // -1: the program did not exit (a signal ended it).
        ASSERT_NE(r.status, -1) << r.out;
        if (c.line == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(fs::exists(folder.root() / "build/vad_segments.txt")) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        }
    }
#endif
}

}  // namespace
