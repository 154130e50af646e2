// The bundled models (accelerator, legacy and host forms) with their execution
// table or a layer's skippable mark changed, run where users run them (the
// adaptor, the HAL, the driver and the simulated cores), with init flags 0
// and 0x8: every change is refused at oru_init with one line, or runs and
// gives, execution after execution, the bytes of the unchanged model, with
// every output byte written (the output is pre-filled with two different
// bytes in two instances).
//   - every single entry of the table replaced by every other layer, and every
//     pair of entries exchanged: a layer then never runs while a later one
//     reads its bytes through another descriptor (the FRAMER writes the
//     history buffer, the next layer reads it as a window of rows), or a
//     layer runs before the one that writes its input;
//   - the skippable mark (layer flag 0x200) on each layer's record: the
//     execution loop skips a layer that carries it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "oru_api.h"
#include "oru_property.h"

namespace exec_order {

namespace mw = oru_model_writer;

std::vector<uint8_t> read_bundled(const char *name)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/models/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

// Data offset of the section of `type`, read from the section table here.
uint32_t section_at(const std::vector<uint8_t> &b, uint32_t type)
{
    for (uint32_t i = 0; i < get_u32(b, 28); ++i) {
        if (get_u32(b, 40 + 16 * i) == type) {
            return get_u32(b, 40 + 16 * i + 8);
        }
    }
    return 0;
}

// Byte offset of the record head of layer `layer` in GRAPH (records in file order).
size_t record_at(const std::vector<uint8_t> &b, uint32_t layer)
{
    size_t at = section_at(b, mw::kGraph) + 8;
    for (uint32_t i = 0; i < layer; ++i) {
        at += get_u32(b, at + 4);
    }
    return at;
}

// What one instance gave: oru_init's result and line, else one output per
// execution (empty when an execution failed) and the executions' results.
struct Outcome {
    ORU_RESULT init = ORU_FAIL;
    std::string printed;
    std::vector<ORU_RESULT> results;
    std::vector<std::vector<uint8_t>> outputs;
};

constexpr int kExecutions = 3;

// The model through the public API with the output pre-filled with `fill`
// before each of kExecutions executions over seeded inputs.
Outcome run_model(const std::vector<uint8_t> &bytes, uint32_t init_flags, uint8_t fill)
{
    Outcome o;
    mw::ModelBuffer model(bytes, 0, 256);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    testing::internal::CaptureStdout();
    o.init = oru_init(&h, &info, init_flags);
    o.printed = testing::internal::GetCapturedStdout();
    if (o.init != ORU_SUCCESS) {
        return o;
    }
    std::vector<std::unique_ptr<e2e::LowMem>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        EXPECT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
        owned.push_back(std::make_unique<e2e::LowMem>(m.memory_size));
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        EXPECT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
    }
    testing::internal::CaptureStdout();
    const ORU_RESULT applied = oru_apply(h);
    o.printed += testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied, ORU_SUCCESS) << o.printed;
    // The encoder's ports: 128 rows of 400 s16 features in, 128 rows of 248 s16 out.
    constexpr uint32_t kIn = 128 * 400 * 2, kOut = 128 * 248 * 2;
    e2e::LowMem in(kIn), out(kOut);
    oru_buffer_info_t ports[2] = {{0, in.p, kIn, 0, ORU_MEM_TYPE_DDR}, {0, out.p, kOut, 0, ORU_MEM_TYPE_DDR}};
    std::mt19937 g(20261216);
    for (int e = 0; applied == ORU_SUCCESS && e < kExecutions; ++e) {
        auto *x = reinterpret_cast<int16_t *>(in.bytes());
        for (uint32_t i = 0; i < kIn / 2; ++i) {
            x[i] = static_cast<int16_t>(static_cast<int32_t>(g() % 4001) - 2000);
        }
        memset(out.p, fill, kOut);
        oru_batch_info_t batch{&ports[0], 1, &ports[1], 1};
        testing::internal::CaptureStdout();
        o.results.push_back(oru_execute(h, &batch, 1));
        o.printed += testing::internal::GetCapturedStdout();
        o.outputs.emplace_back(out.bytes(), out.bytes() + kOut);
    }
    testing::internal::CaptureStdout();
    oru_deinit(h);
    testing::internal::GetCapturedStdout();
    return o;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

const char *const kModels[] = {"vad_encoder_oru.oru", "vad_encoder_legacy.oru", "vad_encoder_host.oru"};

// The changed model is refused at oru_init with one line containing
// `refusal` (when given), or runs and gives `sound` execution after
// execution, with both pre-fills.
void expect_refused_or_sound(const std::vector<uint8_t> &changed, uint32_t flags, const Outcome &sound,
                             const char *refusal)
{
    const Outcome a = run_model(changed, flags, 0x5A);
    if (a.init != ORU_SUCCESS) {
        EXPECT_EQ(a.init, ORU_INVALID_MODEL) << a.printed;
        if (refusal != nullptr) {
            EXPECT_EQ(occurrences(a.printed, refusal), 1u) << a.printed;
        }
        return;
    }
    EXPECT_EQ(refusal, nullptr) << "runs, where it must be refused";
    const Outcome b = run_model(changed, flags, 0xA5);
    ASSERT_EQ(a.results.size(), sound.outputs.size());
    ASSERT_EQ(b.results.size(), sound.outputs.size());
    for (size_t e = 0; e < sound.outputs.size(); ++e) {
        SCOPED_TRACE("execution " + std::to_string(e));
        EXPECT_EQ(a.results[e], ORU_SUCCESS) << a.printed;
        EXPECT_EQ(b.results[e], ORU_SUCCESS) << b.printed;
        size_t unwritten = 0;
        for (size_t i = 0; i < a.outputs[e].size(); ++i) {
            unwritten += a.outputs[e][i] == 0x5A && b.outputs[e][i] == 0xA5;
        }
        EXPECT_EQ(unwritten, 0u);
        EXPECT_TRUE(a.outputs[e] == sound.outputs[e]);
        EXPECT_TRUE(b.outputs[e] == sound.outputs[e]);
    }
}

TEST(ExecutionOrder, EveryEditOfTheBundledTablesIsRefusedOrRunsRight)
{
    for (const char *file : kModels) {
        const std::vector<uint8_t> bytes = read_bundled(file);
        ASSERT_FALSE(bytes.empty()) << file;
        const uint32_t exec = section_at(bytes, mw::kExecTable);
        ASSERT_EQ(get_u32(bytes, exec), 4u);
        std::vector<int16_t> table(4);
        memcpy(table.data(), bytes.data() + exec + 4, 8);
        std::vector<std::vector<int16_t>> edits;
        std::vector<std::string> names;
        for (size_t k = 0; k < 4; ++k) {
            for (int16_t layer = 0; layer < 4; ++layer) {
                if (layer != table[k]) {
                    edits.push_back(table);
                    edits.back()[k] = layer;
                    names.push_back("entry " + std::to_string(k) + " runs layer " + std::to_string(layer));
                }
            }
        }
        for (size_t a = 0; a < 4; ++a) {
            for (size_t b = a + 1; b < 4; ++b) {
                edits.push_back(table);
                std::swap(edits.back()[a], edits.back()[b]);
                names.push_back("entries " + std::to_string(a) + " and " + std::to_string(b) + " exchanged");
            }
        }
        for (uint32_t flags : {0u, 0x8u}) {
            const Outcome sound = run_model(bytes, flags, 0x5A);
            ASSERT_EQ(sound.init, ORU_SUCCESS) << file << sound.printed;
            for (size_t i = 0; i < edits.size(); ++i) {
                SCOPED_TRACE(std::string(file) + ", init flags " + std::to_string(flags) + ", " + names[i]);
                std::vector<uint8_t> changed = bytes;
                memcpy(changed.data() + exec + 4, edits[i].data(), 8);
                expect_refused_or_sound(changed, flags, sound, nullptr);
            }
        }
    }
}

// The two tables of the reproducers, with the lines that refuse them:
// entry 1 running layer 0 (the FRAMER never runs; layer 2 reads the history
// buffer through its window descriptor) and entries 2 and 3 exchanged (layer
// 3 runs before layer 2 writes its input).
TEST(ExecutionOrder, TablesThatSkipOrReorderAWriterAreRefusedWithTheirLine)
{
    struct Form {
        const char *file;
        int window, product;  // tensor numbers: layer 2's window over the FRAMER's output, layer 2's output
    } const forms[] = {
        {"vad_encoder_oru.oru", 5, 8},
        {"vad_encoder_legacy.oru", 6, 10},
        {"vad_encoder_host.oru", 6, 10},
    };
    for (const Form &f : forms) {
        const std::vector<uint8_t> bytes = read_bundled(f.file);
        const uint32_t exec = section_at(bytes, mw::kExecTable);
        std::vector<uint8_t> rep1 = bytes, swap2 = bytes;
        const int16_t zero = 0, two = 2, three = 3;
        memcpy(rep1.data() + exec + 4 + 2, &zero, 2);
        memcpy(swap2.data() + exec + 4 + 4, &three, 2);
        memcpy(swap2.data() + exec + 4 + 6, &two, 2);
        const std::string rep1_line = "Layer 2 (execution table entry 2) reads tensor " + std::to_string(f.window) +
                                      ", which only layer 1 writes, and the execution table never runs layer 1";
        const std::string swap2_line = "Layer 3 (execution table entry 2) reads tensor " +
                                       std::to_string(f.product) + ", whose byte 0 (the scratch buffer) layer 2 "
                                       "writes only at entry 3, after it";
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(f.file) + ", init flags " + std::to_string(flags));
            const Outcome a = run_model(rep1, flags, 0x5A);
            EXPECT_EQ(a.init, ORU_INVALID_MODEL);
            EXPECT_EQ(occurrences(a.printed, rep1_line), 1u) << a.printed;
            const Outcome b = run_model(swap2, flags, 0x5A);
            EXPECT_EQ(b.init, ORU_INVALID_MODEL);
            EXPECT_EQ(occurrences(b.printed, swap2_line), 1u) << b.printed;
        }
    }
}

// The skippable mark on one layer's record: a host layer (the FRAMER, every
// layer of the host form) is refused at oru_init with one line; an
// accelerator layer drops the stored mark, so it runs unless the adaptor's
// linking folds it into the job of the layer before (then that job runs it):
// either way the output is the unchanged model's, written whole.
TEST(ExecutionOrder, SkippableMarkOnALayerRecord)
{
    for (const char *file : kModels) {
        const std::vector<uint8_t> bytes = read_bundled(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (uint32_t flags : {0u, 0x8u}) {
            const Outcome sound = run_model(bytes, flags, 0x5A);
            ASSERT_EQ(sound.init, ORU_SUCCESS) << file << sound.printed;
            for (uint32_t layer = 0; layer < 4; ++layer) {
                SCOPED_TRACE(std::string(file) + ", init flags " + std::to_string(flags) + ", layer " +
                             std::to_string(layer));
                std::vector<uint8_t> changed = bytes;
                const size_t head = record_at(changed, layer);
                const uint32_t type = get_u32(changed, head);
                const uint32_t record_flags = get_u32(changed, head + 8) | 0x200u;
                memcpy(changed.data() + head + 8, &record_flags, 4);
                const bool accelerator = (record_flags & 0x80u) != 0;
                char line[160];
                snprintf(line, sizeof line,
                         "Layer %u (type %u, flags 0x%x) is marked skippable, but only an accelerator layer linked "
                         "into an earlier job may be skipped",
                         layer, type, record_flags);
                expect_refused_or_sound(changed, flags, sound, accelerator ? nullptr : line);
            }
        }
    }
}

}  // namespace exec_order
