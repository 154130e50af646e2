// Relocation entries that patch a 32-bit word (the address of a buffer) into
// a buffer, on the host, precompiled and legacy paths. The table is applied
// at apply and again at every execution that binds new caller buffers, with
// the instance's own addresses: a word patched into bytes a layer reads as
// data (a weight in the model's constant data, which every instance on one
// model buffer shares) made the output follow where the caller's buffers
// lie, and one instance's binding change another's output. Such a model is
// refused at oru_init with its line; a word patched where no layer reads
// loads, and two instances on one model buffer each give the bytes of an
// instance alone whatever buffers the other binds. (Files in the fuzz
// target's regression inputs, named words_*.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_filled_runs.h"
#include "oru_model_format.h"
#include "oru_model_writer.h"
#include "oru_property.h"
#include "regression_files.h"

namespace relocation_words {
namespace {

using oru_test::expect_sound;
using oru_test::Filled;
using oru_test::occurrences;
using oru_test::run_filled;

using regression_files::get32;
using regression_files::put32;

size_t relocation_at(const std::vector<uint8_t> &b)
{
    return regression_files::section_at(b, ORU_SECTION_TYPE_RELOCATION);
}

// The model with entry `e` of its table replaced by {loc id, loc offset,
// value id, value offset}.
std::vector<uint8_t> with_entry(std::vector<uint8_t> b, uint32_t e, const std::array<uint32_t, 4> &entry)
{
    const size_t at = relocation_at(b);
    EXPECT_NE(at, 0u);
    const size_t item = at + sizeof(oru_section_relocation) + sizeof(oru_relocation_table) +
                        e * sizeof(oru_relocation_entry);
    for (size_t i = 0; i < 4; ++i) {
        put32(b, item + 4 * i, entry[i]);
    }
    return b;
}

// The model with an empty relocation table: the twin of a file whose only
// entry patches a word.
std::vector<uint8_t> without_entries(std::vector<uint8_t> b)
{
    const size_t at = relocation_at(b);
    EXPECT_NE(at, 0u);
    put32(b, at + sizeof(oru_section_relocation), 0);
    return b;
}

// A model without RELOCATION given one with ports from ids 5 and 6 and the
// one entry `entry`: the section header goes into the room before the first
// section's data, the section after the model's last byte.
std::vector<uint8_t> with_relocation(std::vector<uint8_t> b, const std::array<uint32_t, 4> &entry)
{
    const uint32_t sections = get32(b, offsetof(oru_model_header, section_num));
    uint32_t first = UINT32_MAX;
    for (uint32_t k = 0; k < sections; ++k) {
        const size_t h = sizeof(oru_model_header) + k * sizeof(oru_section_header);
        first = std::min(first, get32(b, h + offsetof(oru_section_header, data_offset)));
    }
    const size_t header = sizeof(oru_model_header) + sections * sizeof(oru_section_header);
    EXPECT_LE(header + sizeof(oru_section_header), first);
    const auto at = static_cast<uint32_t>((b.size() + 63) / 64 * 64);
    const uint32_t words[] = {1, 5, 6, 1, entry[0], entry[1], entry[2], entry[3]};
    b.resize(at + sizeof(words));
    memcpy(b.data() + at, words, sizeof(words));
    const oru_section_header s = {ORU_SECTION_TYPE_RELOCATION, static_cast<uint32_t>(sizeof(words)), at, 0};
    memcpy(b.data() + header, &s, sizeof(s));
    put32(b, offsetof(oru_model_header, section_num), sections + 1);
    put32(b, offsetof(oru_model_header, model_size), static_cast<uint32_t>(b.size()));
    return b;
}

// The three paths' models: a host dense pair, the legacy chain and a
// precompiled pair. Each file's word patch goes into weights a layer reads.
struct Path {
    const char *name;
    std::vector<uint8_t> patched;    // a word into weights: refused
    const char *line;                // its line
    std::vector<uint8_t> harmless;   // a word where no layer reads: loads
    std::vector<uint8_t> twin;       // no word at all
};

std::vector<Path> paths()
{
    const std::vector<uint8_t> host = regression_files::read("words_host_into_constants.oru");
    const std::vector<uint8_t> legacy = regression_files::read("words_legacy_into_constants.oru");
    const std::vector<uint8_t> accel = regression_files::read("unjudged_accel_relocmid_base.oru");
    EXPECT_FALSE(host.empty() || legacy.empty() || accel.empty());
    return {
        {"host", host,
         "Relocation entry 0 patches a word into bytes 0 to 3 of the model's constant data, which layer 0 reads as "
         "data (tensor 1)\n",
         // Constant bytes 60 to 63 lie between t1 (0 to 55) and t2 (64 to 71).
         with_entry(host, 0, {4, 60, 6, 0}), regression_files::read("words_host_empty_table.oru")},
        {"legacy", legacy,
         "Relocation entry 0 patches a word into bytes 3712 to 3715 of the model's constant data, which layer 2 "
         "reads as data (tensor 7)\n",
         // The caller's output buffer, which the last layer writes whole.
         with_entry(legacy, 0, {6, 0, 0, 0}), without_entries(legacy)},
        {"precompiled", with_relocation(accel, {4, 0x5A40, 6, 0}),
         "Relocation entry 0 patches a word into bytes 23104 to 23107 of the model's constant data, which layer 2 "
         "reads as data (tensor 6)\n",
         // Persistent bytes past the framer's history (0 to 4895).
         with_relocation(accel, {1, 4900, 0, 0}), accel},
    };
}

TEST(RelocationWords, WordsPatchedIntoWeightsAreRefusedAtInitOnEveryPath)
{
    for (const Path &p : paths()) {
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(p.name) + ", init flags " + std::to_string(flags));
            const Filled f = run_filled(p.patched, flags, 0x5A, 0x11);
            EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
            EXPECT_EQ(occurrences(f.printed, p.line), 1u) << f.printed;
        }
    }
}

TEST(RelocationWords, WordsWhereNoLayerReadsLoadAndGiveTheTwinsBytes)
{
    for (const Path &p : paths()) {
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(p.name) + ", init flags " + std::to_string(flags));
            const Filled twin = expect_sound(p.twin, flags);
            EXPECT_EQ(expect_sound(p.harmless, flags).outputs, twin.outputs);
        }
    }
}

// One instance on a model buffer it may share: its own scratch and
// persistent buffers, and two sets of port buffers holding the same inputs
// at other addresses.
struct Live {
    oruh_t h = nullptr;
    std::vector<std::unique_ptr<model_ports::LowBuffer>> mem;
    model_ports::Ports ports[2];
    int next = 0;

    ~Live()
    {
        if (h != nullptr) oru_deinit(h);
    }

    ORU_RESULT start(oru_model_writer::ModelBuffer &model, uint32_t flags)
    {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        ORU_RESULT r = oru_init(&h, &info, flags);
        for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
            oru_memory_info_t m{};
            if (r == ORU_SUCCESS) r = oru_get_property(h, id, &m);
            if (r != ORU_SUCCESS) return r;
            mem.push_back(std::make_unique<model_ports::LowBuffer>(m.memory_size));
            memset(mem.back()->p, 0x11, m.memory_size);
            m = {mem.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
            r = oru_set_property(h, id, &m);
        }
        if (r == ORU_SUCCESS) r = oru_apply(h);
        for (model_ports::Ports &p : ports) {
            if (r == ORU_SUCCESS && !model_ports::bind(h, p, 20261217)) r = ORU_FAIL;
        }
        return r;
    }

    // One execution on the next set of port buffers (so every run binds
    // new buffers); the output bytes.
    std::vector<uint8_t> run()
    {
        model_ports::Ports &p = ports[next];
        next ^= 1;
        for (const oru_buffer_info_t &o : p.outputs) memset(o.addr, 0x5A, o.buffer_size);
        oru_batch_info_t batch{p.inputs.data(), static_cast<uint32_t>(p.inputs.size()), p.outputs.data(),
                               static_cast<uint32_t>(p.outputs.size())};
        EXPECT_EQ(oru_execute(h, &batch, 1), ORU_SUCCESS);
        return model_ports::output_bytes(p);
    }
};

// Instances A and B on one model buffer, their runs interleaved, each run on
// new port buffers (the table applied anew): A's and B's k-th outputs are the
// k-th outputs of an instance alone on a copy of the model.
TEST(RelocationWords, TwoInstancesOnOneModelBufferEachGiveTheirLoneBytes)
{
    for (const Path &p : paths()) {
        for (const auto *bytes : {&p.harmless, &p.twin}) {
            for (uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE(std::string(p.name) + (bytes == &p.twin ? ", twin" : ", harmless word") +
                             ", init flags " + std::to_string(flags));
                testing::internal::CaptureStdout();
                // The lone instance stays alive, so that no buffer of A or B
                // takes an address it had.
                std::vector<std::vector<uint8_t>> lone;
                oru_model_writer::ModelBuffer copy(*bytes, 0, 256);
                Live alone;
                ASSERT_EQ(alone.start(copy, flags), ORU_SUCCESS) << testing::internal::GetCapturedStdout();
                for (int k = 0; k < 3; ++k) lone.push_back(alone.run());
                oru_model_writer::ModelBuffer shared(*bytes, 0, 256);
                Live a, b;
                ASSERT_EQ(a.start(shared, flags), ORU_SUCCESS) << testing::internal::GetCapturedStdout();
                const std::vector<uint8_t> a0 = a.run();
                ASSERT_EQ(b.start(shared, flags), ORU_SUCCESS) << testing::internal::GetCapturedStdout();
                const std::vector<uint8_t> b0 = b.run();
                const std::vector<uint8_t> a1 = a.run();
                const std::vector<uint8_t> b1 = b.run();
                const std::vector<uint8_t> b2 = b.run();
                const std::vector<uint8_t> a2 = a.run();
                testing::internal::GetCapturedStdout();
                EXPECT_EQ(a0, lone[0]);
                EXPECT_EQ(b0, lone[0]);
                EXPECT_EQ(a1, lone[1]);
                EXPECT_EQ(b1, lone[1]);
                EXPECT_EQ(b2, lone[2]);
                EXPECT_EQ(a2, lone[2]);
            }
        }
    }
}

}  // namespace
}  // namespace relocation_words
