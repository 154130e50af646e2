// The bundled models (the accelerator model, the legacy model and the host
// twin) with a change that would make a layer compute something else or write
// where it must not: each is refused at oru_init with the line that names the
// cause, before any buffer is planned or any layer runs.
//   - layer 0's output named as a constant tensor (2 bytes of LAYER_IO): its
//     own weights or the last layer's;
//   - the header's accelerator version set to 0 in a model whose layers are
//     marked for the accelerator.
// The fields are found by reading the file's section table and records here,
// independently of the runtime's parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oru_api.h"
#include "oru_model_writer.h"

namespace {

namespace mw = oru_model_writer;

std::vector<uint8_t> refusal_read_bundled(const char *name)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/models/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t refusal_u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

uint16_t refusal_u16(const std::vector<uint8_t> &b, size_t at)
{
    uint16_t v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

// Data offset of the section of `type` (0 when the file has none).
uint32_t refusal_section(const std::vector<uint8_t> &b, uint32_t type)
{
    const uint32_t n = refusal_u32(b, 28);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t h = 40 + 16 * static_cast<size_t>(i);
        if (refusal_u32(b, h) == type) {
            return refusal_u32(b, h + 8);
        }
    }
    return 0;
}

// Byte offset of the tensor id at `position` (inputs first) in the LAYER_IO
// entry of layer `layer`.
size_t refusal_layer_io_id(const std::vector<uint8_t> &b, uint32_t layer, uint32_t position)
{
    const uint32_t io = refusal_section(b, mw::kLayerIo);
    const uint32_t entry = io + refusal_u32(b, io + 4 + 4 * (layer + 1));
    return entry + 4 + 2 * static_cast<size_t>(position);
}

uint16_t refusal_input_count(const std::vector<uint8_t> &b, uint32_t layer)
{
    return refusal_u16(b, refusal_layer_io_id(b, layer, 0) - 4);
}

// The result of oru_init on `bytes` and what it printed; the instance, if
// one was made, is released.
ORU_RESULT refusal_init_model(const std::vector<uint8_t> &bytes, std::string *printed)
{
    mw::ModelBuffer buffer(bytes, 0, 256);
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    testing::internal::CaptureStdout();
    const ORU_RESULT ret = oru_init(&h, &info, 0);
    *printed = testing::internal::GetCapturedStdout();
    if (h != nullptr) {
        oru_deinit(h);
    }
    return ret;
}

size_t refusal_occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct RefusalModel {
    const char *file;
    uint32_t layer_type;   // of the encoder's products (HW_JOB or SUPERGEMM_v5)
    bool accelerator;
};

const RefusalModel kRefusalModels[] = {
    {"vad_encoder_oru.oru", 72, true},
    {"vad_encoder_legacy.oru", 76, true},
    {"vad_encoder_host.oru", 76, false},
};

TEST(BundledModelRefusal, UnchangedModelsInitialise)
{
    for (const RefusalModel &m : kRefusalModels) {
        SCOPED_TRACE(m.file);
        const std::vector<uint8_t> bytes = refusal_read_bundled(m.file);
        ASSERT_FALSE(bytes.empty());
        std::string out;
        EXPECT_EQ(refusal_init_model(bytes, &out), ORU_SUCCESS) << out;
    }
}

TEST(BundledModelRefusal, LayerOutputNamedAsAConstantTensor)
{
    for (const RefusalModel &m : kRefusalModels) {
        const std::vector<uint8_t> bytes = refusal_read_bundled(m.file);
        ASSERT_FALSE(bytes.empty());
        // Layer 0's own weights (its input 1) and the last layer's (layer 3's input 1).
        const uint16_t own = refusal_u16(bytes, refusal_layer_io_id(bytes, 0, 1));
        const uint16_t last = refusal_u16(bytes, refusal_layer_io_id(bytes, 3, 1));
        for (uint16_t constant : {own, last}) {
            SCOPED_TRACE(std::string(m.file) + ", tensor " + std::to_string(constant));
            std::vector<uint8_t> changed = bytes;
            const size_t at = refusal_layer_io_id(changed, 0, refusal_input_count(changed, 0));
            memcpy(changed.data() + at, &constant, 2);
            std::string out;
            EXPECT_EQ(refusal_init_model(changed, &out), ORU_INVALID_MODEL) << out;
            const std::string line = "Layer 0 (type " + std::to_string(m.layer_type) + ") writes tensor " +
                                     std::to_string(constant) + ", its output 0, which is constant data of the model";
            EXPECT_EQ(refusal_occurrences(out, line), 1u) << out;
            EXPECT_EQ(refusal_occurrences(out, "which is constant data"), 1u) << out;
        }
    }
}

TEST(BundledModelRefusal, AcceleratorLayersInAModelThatDeclaresNoAccelerator)
{
    for (const RefusalModel &m : kRefusalModels) {
        if (!m.accelerator) {
            continue;
        }
        SCOPED_TRACE(m.file);
        std::vector<uint8_t> changed = refusal_read_bundled(m.file);
        ASSERT_FALSE(changed.empty());
        changed[33] = 0;  // kesu_version
        std::string out;
        EXPECT_EQ(refusal_init_model(changed, &out), ORU_INVALID_MODEL) << out;
        const std::string line = "Layer 0 (type " + std::to_string(m.layer_type) +
                                 ", flags 0x80) runs on the accelerator, but the model header declares no "
                                 "accelerator (kesu version 0)";
        EXPECT_EQ(refusal_occurrences(out, line), 1u) << out;
    }
}

// An execution table that never runs the layer a needed tensor comes from:
// one u32 or one i16 of EXEC_TABLE changed (its count 4 -> 3 or 0, the last
// entry replaced by an earlier layer, an entry replaced by the layer after
// it). init, apply and execute would return 0 with the model output left as
// the caller gave it (or a layer reading what no run layer wrote); the model
// is refused at oru_init with one line naming the layer and the tensor.
TEST(BundledModelRefusal, ExecutionTableThatNeverRunsANeededLayer)
{
    for (const RefusalModel &m : kRefusalModels) {
        const std::vector<uint8_t> bytes = refusal_read_bundled(m.file);
        ASSERT_FALSE(bytes.empty());
        const uint32_t exec = refusal_section(bytes, 0);
        ASSERT_NE(exec, 0u);
        ASSERT_EQ(refusal_u32(bytes, exec), 4u);
        struct Change {
            const char *what;
            size_t at;          // byte offset in the table
            uint32_t value;
            uint32_t width;     // bytes
            const char *line;   // what the refusal says
        } changes[] = {
            {"count 3", 0, 3, 4, "is written only by layer 3, which the execution table never runs"},
            {"count 0", 0, 0, 4, "is written only by layer 3, which the execution table never runs"},
            {"last entry layer 0", 4 + 2 * 3, 0, 2, "is written only by layer 3, which the execution table never runs"},
            {"last entry layer 2", 4 + 2 * 3, 2, 2, "is written only by layer 3, which the execution table never runs"},
            {"entry 2 layer 3", 4 + 2 * 2, 3, 2,
             "which only layer 2 writes, and the execution table never runs layer 2"},
        };
        for (const Change &c : changes) {
            SCOPED_TRACE(std::string(m.file) + ", " + c.what);
            std::vector<uint8_t> changed = bytes;
            memcpy(changed.data() + exec + c.at, &c.value, c.width);
            std::string out;
            EXPECT_EQ(refusal_init_model(changed, &out), ORU_INVALID_MODEL) << out;
            EXPECT_EQ(refusal_occurrences(out, c.line), 1u) << out;
            EXPECT_EQ(refusal_occurrences(out, "never runs"), 1u) << out;
        }
    }
}

}  // namespace
