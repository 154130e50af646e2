// Models that returned 0 with output bytes never written or written by the
// wrong layer, because a check that could not judge them let them pass:
//   - a node of the convolution walker (direct post-processing) that stores
//     the rows of a circular buffer into an output it does not write one
//     window of per execution: which bytes it writes cannot be placed;
//   - a NO_OP's output of an element type without an element size, which
//     the NO_OP copies none of while the accelerator layer after it reads it;
//   - two HW_JOB layers naming the nodes of one op, each with its own
//     output: the second binding redirects the nodes of the first;
//   - a read through another descriptor of the bytes of a linked pair's first
//     output (a view), where some layer also writes that descriptor: before
//     the pair, after the reader, or in a layer the table never runs. The
//     linked pair never stores the output, so the pair must stay unlinked;
//     and a view of a place another layer wrote after the pair, where the
//     pair may stay linked;
//   - an output whose dims form gives two dims one place, judged for each of
//     many ops.
// Each runs three times with a reset before the third, with its output ports
// and its scratch and persistent buffers filled with one byte, then in a new
// instance with another, under init flags 0 and 0x8. (Files in the fuzz
// target's regression inputs, named unjudged_*.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_mutator.h"
#include "oru_filled_runs.h"
#include "oru_model_format.h"
#include "oru_model_writer.h"
#include "oru_tensor.h"

namespace {

std::vector<uint8_t> regression(const std::string &file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each refused under both init flags, at init or at apply, its line printed
// once (per instance), and nothing run.
TEST(UnjudgedLayers, ModelsNoCheckCouldJudgeAreRefusedWithTheirLine)
{
    const struct {
        const char *file;
        bool at_init;
        const char *line;
    } cases[] = {
        {"unjudged_direct_postproc_output_66_of_4096.oru", false,
         "ERR Layer 0: node 0 stores the rows of a circular buffer, whose bytes the output check cannot place"},
        {"unjudged_noopmidplain_accel_unknown_type.oru", true,
         "Layer 2 names tensor 9 as its output 0, whose element type 30 has no element size\n"},
        {"unjudged_accel_two_layers_one_op.oru", true,
         "Layers 2 and 3 both name the node configuration at HW_CFGS byte 128: each would bind that op's nodes to "
         "its own tensors\n"},
        // The first of a loopback pair, its stored last node looping its
        // output back, its output a model port of 32-bit elements (found by
        // the fuzz target): the link stores the output for the port, 8-bit
        // elements into 32-bit ones; judged as the node that stores it.
        {"lt3_looped_back_node_into_wider_port.oru", false,
         "ERR Layer 1: node 0 stores 8-bit signed elements into its output of 32-bit unsigned elements"},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> bytes = regression(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        for (uint32_t flags : {0u, 0x8u}) {
            SCOPED_TRACE(std::string(c.file) + ", init flags " + std::to_string(flags));
            const oru_test::Filled f = oru_test::run_filled(bytes, flags, 0x5A, 0x11);
            if (c.at_init) {
                EXPECT_EQ(f.init, ORU_INVALID_MODEL) << f.printed;
            } else {
                EXPECT_EQ(f.init, ORU_SUCCESS) << f.printed;
                EXPECT_NE(f.apply, ORU_SUCCESS) << f.printed;
            }
            EXPECT_EQ(oru_test::occurrences(f.printed, c.line), 1u) << f.printed;
            EXPECT_TRUE(f.results.empty());
        }
    }
}

// A NO_OP between two precompiled ops copies its output's dims' 856 bytes
// (107 x 16 4-bit values), while the second op reads the output's recorded
// 1712 bytes, which the execution-order check took as written (found by the
// fuzz target: the runs followed the scratch bytes). Its load refuses it
// under both init flags, with its line, and nothing runs.
TEST(UnjudgedLayers, ANoOpOutputRecordedLargerThanItCopiesIsRefusedAtLoad)
{
    const std::vector<uint8_t> bytes = regression("noop_output_recorded_larger_than_it_copies.oru");
    ASSERT_FALSE(bytes.empty());
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        const oru_test::Filled f = oru_test::run_filled(bytes, flags, 0x5A, 0x11);
        EXPECT_NE(f.init, ORU_SUCCESS) << f.printed;
        EXPECT_EQ(oru_test::occurrences(f.printed,
                                        "No-op layer 2: output records 1712 bytes, more than the 856 bytes it copies\n"),
                  1u)
            << f.printed;
        EXPECT_TRUE(f.results.empty());
    }
}

// A host NO_OP copies a view z of a linked pair's first output x to a model
// output; z is also written by a host copy of a constant placed before the
// pair, after the reader, or in a layer the table never runs. The pair is
// the last writer of the bytes the reader reads, so it is left unlinked with
// a line, and every port carries the bytes of the twin whose NO_OP reads x
// alone, under both init flags and both fills. Legacy path, and precompiled
// with link type 3.
TEST(UnjudgedLayers, AViewOfALinkedOutputReadsThePairsBytesWhoeverElseWritesIt)
{
    for (const char *path : {"legacy_view", "accel_lt3_view"}) {
        const std::vector<uint8_t> twin_bytes = regression(std::string("unjudged_") + path + "_pure_twin.oru");
        ASSERT_FALSE(twin_bytes.empty()) << path;
        const oru_test::Filled twin = oru_test::expect_sound(twin_bytes, 0x8);
        for (const char *form : {"written_before_pair", "written_after_reader", "writer_never_runs"}) {
            const std::string file = std::string("unjudged_") + path + "_" + form + ".oru";
            const std::vector<uint8_t> bytes = regression(file);
            ASSERT_FALSE(bytes.empty()) << file;
            for (uint32_t flags : {0u, 0x8u}) {
                SCOPED_TRACE(file + ", init flags " + std::to_string(flags));
                const oru_test::Filled f = oru_test::expect_sound(bytes, flags);
                EXPECT_TRUE(f.outputs == twin.outputs);
                EXPECT_EQ(oru_test::occurrences(f.printed, "is not linked to layer"), flags == 0 ? 1u : 0u) << f.printed;
            }
        }
    }
}

// A framer's history carried from one execution to the next, and a linked
// pair of precompiled ops whose middle tensor lies inside that history (a
// persistent place, found by the fuzz target): the first op's output is
// read back by the framer in the next execution, so the pair is left
// unlinked with a line, and every run gives the bytes of the unlinked
// instance under both init flags and both fills.
TEST(UnjudgedLayers, ALinkedOutputInsideAFramersHistoryLeavesThePairUnlinked)
{
    const std::vector<uint8_t> bytes = regression("linked_middle_tensor_over_framer_history.oru");
    ASSERT_FALSE(bytes.empty());
    const oru_test::Filled unlinked = oru_test::expect_sound(bytes, 0x8);
    const oru_test::Filled linked = oru_test::expect_sound(bytes, 0);
    EXPECT_TRUE(linked.outputs == unlinked.outputs);
    EXPECT_EQ(oru_test::occurrences(linked.printed, "Layer 2 is not linked to layer 3"), 1u) << linked.printed;
}

// A legacy pair, a host copy written onto the first output's place after it,
// then a host layer reading that place through a view: the reader reads the
// copy's bytes, not the pair's, so the pair stays linked, and the ports
// carry the twin's bytes under both init flags and both fills.
TEST(UnjudgedLayers, AViewOfAPlaceWrittenAgainAfterThePairLeavesThePairLinked)
{
    const oru_test::Filled twin = oru_test::expect_sound(regression("unjudged_view_of_a_reused_place_twin.oru"), 0x8);
    const std::vector<uint8_t> bytes = regression("unjudged_view_of_a_reused_place.oru");
    ASSERT_FALSE(bytes.empty());
    for (uint32_t flags : {0u, 0x8u}) {
        SCOPED_TRACE("init flags " + std::to_string(flags));
        const oru_test::Filled f = oru_test::expect_sound(bytes, flags);
        EXPECT_TRUE(f.outputs == twin.outputs);
        EXPECT_EQ(oru_test::occurrences(f.printed, "is not linked"), 0u) << f.printed;
    }
}

// The first of a pair linked with loopback (link type 3) whose stored last
// node already loops its output back without storing it: linked, the next
// op takes the output inside the core and the model runs as its base does;
// left unlinked (init flag 0x8, or a view of the output read elsewhere) the
// output would never be stored, and the model is refused at apply.
TEST(UnjudgedLayers, AnOutputLoopedBackIsKeptOnlyByALoopbackLink)
{
    const char *const kLine = "ERR Layer 1: its last node loops its output back into the core, but no op of its job "
                              "takes it from there: the output is never stored";
    const oru_test::Filled base = oru_test::expect_sound(regression("unjudged_accel_lt3_view_base.oru"), 0);
    const std::vector<uint8_t> looped = regression("lt3_first_node_loops_back.oru");
    const std::vector<uint8_t> viewed = regression("lt3_first_node_loops_back_view_reader.oru");
    ASSERT_FALSE(looped.empty());
    ASSERT_FALSE(viewed.empty());
    const oru_test::Filled linked = oru_test::expect_sound(looped, 0);
    EXPECT_TRUE(linked.outputs == base.outputs);
    EXPECT_EQ(oru_test::occurrences(linked.printed, kLine), 0u) << linked.printed;
    const struct {
        const std::vector<uint8_t> *bytes;
        uint32_t flags;
    } refused[] = {{&looped, 0x8}, {&viewed, 0}, {&viewed, 0x8}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.bytes == &looped ? "no view" : "a view read") + ", init flags " +
                     std::to_string(c.flags));
        const oru_test::Filled f = oru_test::run_filled(*c.bytes, c.flags, 0x5A, 0x11);
        EXPECT_EQ(f.init, ORU_SUCCESS) << f.printed;
        EXPECT_NE(f.apply, ORU_SUCCESS) << f.printed;
        EXPECT_EQ(oru_test::occurrences(f.printed, kLine), 1u) << f.printed;
    }
}

// Loopback pairs whose consumer cannot take what the producer hands over,
// found by the fuzz target (with other edits that make the output a model
// port): a consumer reading its input at another width than the producer
// writes (looped back, it would take the bytes at another width than from
// memory, so linking would change the bytes), and a producer's last node
// asking its output cast to matrix rows in the form GEMV and the
// element-wise engine take (format 1) in front of a GEMM, which takes the
// other (linked, the core failed the job at every run). Each pair is not
// linked, with a line naming both layers, and the bytes are the same with
// linking and without.
TEST(UnjudgedLayers, LoopbackPairsTheConsumerCannotTakeAreNotLinked)
{
    const struct {
        const char *file, *line;
    } cases[] = {
        {"lt3_consumer_reads_other_width.oru",
         "ERR Layer 2 cannot loop its output back into layer 3: the first node of layer 3 reads 3-bit signed "
         "elements, the last node of layer 2 writes 8-bit signed ones"},
        {"lt3_producer_format_cast.oru",
         "ERR Layer 2 cannot loop its output back into layer 3: the last node of layer 2 (type 2) hands it over cast "
         "(format 1), which the first node of layer 3 (type 2) cannot take"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = regression(c.file);
        ASSERT_FALSE(bytes.empty());
        const oru_test::Filled unlinked = oru_test::expect_sound(bytes, 0x8);
        const oru_test::Filled linked = oru_test::expect_sound(bytes, 0);
        EXPECT_TRUE(linked.outputs == unlinked.outputs);
        EXPECT_EQ(oru_test::occurrences(linked.printed, c.line), 1u) << linked.printed;
    }
}

// The descriptor of `id`'s tensor number in a model file, by the TENSOR_META
// section; 0 when there is none.
size_t descriptor_of(const std::vector<uint8_t> &bytes, uint32_t index)
{
    oru_model_header header;
    memcpy(&header, bytes.data(), sizeof(header));
    for (uint32_t s = 0; s < header.section_num; ++s) {
        oru_section_header sec;
        memcpy(&sec, bytes.data() + sizeof(header) + s * sizeof(sec), sizeof(sec));
        if (sec.type != ORU_SECTION_TYPE_TENSOR_META) {
            continue;
        }
        uint32_t total = 0;
        memcpy(&total, bytes.data() + sec.data_offset, sizeof(total));
        for (uint32_t i = 0; i < total; ++i) {
            const size_t at = sec.data_offset + sizeof(oru_section_tensor_meta) + i * sizeof(oru_tensor_offline);
            uint16_t number = 0;
            memcpy(&number, bytes.data() + at + offsetof(oru_tensor_offline, index), sizeof(number));
            if (number == index) {
                return at;
            }
        }
    }
    return 0;
}

// A 50-node GEMM op writing a model output of 2,048,000 bytes whose dims form
// gives dims 0 and 1 one place and dims 2 and 3 another: judged in about the
// time of the same output laid out row-major (the element grid's overlap is
// found from its strides, not by sorting a million pieces), and whole.
TEST(UnjudgedLayers, AnOutputWhoseDimsShareAPlaceIsJudgedWithoutWalkingItsPieces)
{
    const std::vector<uint8_t> plain = regression("unjudged_gridtied_ops1_form43210_twin.oru");
    ASSERT_FALSE(plain.empty());
    std::vector<uint8_t> tied = plain;
    bool changed = false;
    for (uint32_t id = 0; id < 64; ++id) {
        const size_t at = descriptor_of(tied, id);
        if (at == 0) {
            continue;
        }
        uint32_t flags = 0, form = 0;
        memcpy(&flags, tied.data() + at + offsetof(oru_tensor_offline, flags), sizeof(flags));
        memcpy(&form, tied.data() + at + offsetof(oru_tensor_offline, dims_form), sizeof(form));
        if ((flags & ORU_TENSOR_FLAG_MODEL_IO_B) != 0 && form == 0x43210) {
            const uint32_t tie = 0x44220;
            memcpy(tied.data() + at + offsetof(oru_tensor_offline, dims_form), &tie, sizeof(tie));
            changed = true;
        }
    }
    ASSERT_TRUE(changed);
    double best[2] = {1e9, 1e9};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 2; ++k) {
            const oru_test::Filled f = oru_test::run_filled(k == 0 ? plain : tied, 0, 0x5A, 0x11, false);
            ASSERT_EQ(f.apply, ORU_SUCCESS) << f.printed;
            best[k] = std::min(best[k], f.load_seconds);
        }
    }
    EXPECT_LT(best[1], 2 * best[0] + 0.005) << "form 0x43210: " << best[0] << " s, 0x44220: " << best[1] << " s";
    oru_test::expect_sound(tied, 0);
}

// The fuzz mutator's edits of this kind: an intermediate's element type
// changed, two HW_JOB layers on one op. Each edited model is refused with
// a line (at init or apply), or runs whole under both fills; the edit
// changes only the field it names.
TEST(UnjudgedLayers, MutatorsTypeAndOpEditsAreRefusedOrWhole)
{
    using accel_fuzz::RecordKind;
    for (const char *file : {"unjudged_accel_relocmid_base.oru", "unjudged_accel_lt3_view_base.oru",
                             "unjudged_legacy_view_base.oru", "promise_noopmidplain_accel.oru"}) {
        const std::vector<uint8_t> bytes = regression(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (const RecordKind kind : {RecordKind::kElementType, RecordKind::kSharedOp}) {
            for (uint32_t seed = 0; seed < 6; ++seed) {
                std::vector<uint8_t> changed = bytes;
                if (!accel_fuzz::mutate_record(changed.data(), changed.size(), kind, seed)) {
                    continue;
                }
                size_t differ = 0;
                for (size_t i = 0; i < bytes.size(); ++i) {
                    differ += bytes[i] != changed[i];
                }
                SCOPED_TRACE(std::string(file) + ", kind " + std::to_string(static_cast<int>(kind)) + ", seed " +
                             std::to_string(seed));
                EXPECT_LE(differ, 12u);
                const oru_test::Filled a = oru_test::run_filled(changed, 0, 0x5A, 0x11);
                if (a.init != ORU_SUCCESS || a.apply != ORU_SUCCESS) {
                    EXPECT_NE(a.printed.find('\n'), std::string::npos) << "refused without a line";
                    continue;
                }
                oru_test::expect_sound(changed, 0);
            }
        }
    }
}

// The mutator moves a tensor to another place: one relocation entry's value
// or one descriptor's home changes, nothing else.
TEST(UnjudgedLayers, MutatorMovesOneTensor)
{
    for (const char *file : {"unjudged_accel_relocmid_base.oru", "unjudged_legacy_view_base.oru"}) {
        const std::vector<uint8_t> bytes = regression(file);
        ASSERT_FALSE(bytes.empty()) << file;
        size_t moved = 0;
        for (uint32_t seed = 0; seed < 16; ++seed) {
            std::vector<uint8_t> changed = bytes;
            ASSERT_TRUE(accel_fuzz::mutate_record(changed.data(), changed.size(),
                                                  accel_fuzz::RecordKind::kTensorPlace, seed));
            size_t first = bytes.size(), last = 0;
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] != changed[i]) {
                    first = std::min(first, i);
                    last = i;
                }
            }
            moved += first != bytes.size();
            // Within one 80-byte descriptor or one 16-byte entry.
            EXPECT_TRUE(first == bytes.size() || last - first < sizeof(oru_tensor_offline))
                << file << ", seed " << seed;
        }
        EXPECT_GT(moved, 8u) << file;
    }
}

}  // namespace
