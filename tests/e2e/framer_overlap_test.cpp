// The three bundled models with the FRAMER's input descriptor changed so that
// the input lies inside the FRAMER's own output window: the FRAMER would copy
// between overlapping ranges, so the model is refused while it is applied,
// with a line naming the layer and both tensors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dense_model.h"
#include "e2e_harness.h"
#include "oru_tensor.h"
#include "vad_model_file.h"

namespace framer_overlap {

namespace mw = oru_model_writer;
using namespace vadmodel;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Bundled {
    const char *file;
    mw::ModelDesc desc;
};

TEST(FramerOverlap, InputPlacedInsideTheOutputWindowIsRefusedAtApply)
{
    FloatNet f;
    QuantNet q;
    ASSERT_EQ(load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f), 0);
    ASSERT_EQ(quantise_net(f, &q), 0);
    const DenseNet net = dense_net(q);
    mw::ModelDesc accel;
    ASSERT_EQ(accel_model_desc(net, &accel), 0);
    const Bundled models[] = {
        {"vad_encoder_host.oru", host_model_desc(net)},
        {"vad_encoder_oru.oru", accel},
        {"vad_encoder_legacy.oru", legacy_model_desc(net)},
    };
    for (const Bundled &m : models) {
        SCOPED_TRACE(m.file);
        const mw::ModelImage image = mw::write_model(m.desc);
        const std::vector<uint8_t> file = read_file(std::string(ORU_SOURCE_DIR) + "/models/" + m.file);
        // The file is the model the writer makes, so its places locate the descriptors.
        ASSERT_TRUE(file == image.bytes);
        int framer = -1;
        for (size_t i = 0; i < m.desc.layers.size(); ++i)
            if (m.desc.layers[i].type == 23) framer = static_cast<int>(i);
        ASSERT_GE(framer, 0);
        const int32_t in = m.desc.layers[framer].inputs.at(0), out = m.desc.layers[framer].outputs.at(0);
        // The input moved 64 bytes into the output window: its descriptor
        // takes the window's home (the window keeps its rows between calls,
        // so it may live in the persistent tensors) and an offset inside it.
        const mw::TensorSpec &ti = m.desc.tensors.at(in), &to = m.desc.tensors.at(out);
        ASSERT_LE(64 + ti.size, to.size);
        std::vector<uint8_t> bytes = file;
        const size_t at = image.descriptor_of_tensor.at(in);
        const uint32_t moved = to.mem_offset + 64;
        std::memcpy(bytes.data() + at + offsetof(oru_tensor_offline, mem_offset), &moved, sizeof moved);
        uint32_t flags = 0;
        std::memcpy(&flags, bytes.data() + at + offsetof(oru_tensor_offline, flags), sizeof flags);
        flags = (flags & ~0x84u) | (to.flags & 0x84u);
        std::memcpy(bytes.data() + at + offsetof(oru_tensor_offline, flags), &flags, sizeof flags);
        uint16_t in_id = 0, out_id = 0;
        std::memcpy(&in_id, bytes.data() + image.descriptor_of_tensor.at(in) + offsetof(oru_tensor_offline, index),
                    sizeof in_id);
        std::memcpy(&out_id,
                    bytes.data() + image.descriptor_of_tensor.at(out) + offsetof(oru_tensor_offline, index),
                    sizeof out_id);
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(bytes);
        std::vector<uint8_t> output;
        if (rc == 0) r.run(std::vector<uint8_t>(64, 1), &output);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0) << log;
        EXPECT_STREQ(r.failed_call(), "oru_apply");
        const std::string line = "Layer " + std::to_string(framer) + " (type 23): its input 0 (tensor " +
                                 std::to_string(in_id) + ") and its output 0 (tensor " + std::to_string(out_id) +
                                 ") share bytes";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

}  // namespace framer_overlap
