// What a precompiled op's nodes write against its output tensor, through the
// public API on whole models: a node that stores elements of another width
// than the tensor's, or nodes that leave element bytes of the output
// unwritten, are refused at apply with one line naming the layer; the sound
// model runs and gives its host twin's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "e2e_harness.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_api.h"

namespace {

namespace mw = oru_model_writer;
using namespace vadmodel;

struct CoverNet {
    DenseNet net;
    mw::ModelImage image;
    std::vector<uint8_t> host;
};

CoverNet cover_net(const e2e::NetShape &shape, uint64_t seed)
{
    CoverNet c;
    std::mt19937_64 g(seed);
    c.net = e2e::random_net(shape, g);
    mw::ModelDesc d;
    std::string why;
    EXPECT_EQ(accel_model_desc(c.net, &d, &why), 0) << why;
    c.image = mw::write_model(d);
    c.host = mw::write_model(host_model_desc(c.net)).bytes;
    return c;
}

size_t cover_node_at(const mw::ModelImage &img, size_t op, uint32_t node)
{
    return img.find(mw::kHwCfgs)->data_offset + img.hal_ops.at(op).cfg_offset + 128 * size_t(node);
}

std::vector<uint8_t> cover_edit(const mw::ModelImage &img, size_t op, uint32_t node, kesu_cfg_field f, uint32_t v)
{
    std::vector<uint8_t> bytes = img.bytes;
    Kesu_HW_Config_V6 c;
    std::memcpy(&c, bytes.data() + cover_node_at(img, op, node), sizeof c);
    kesu_cfg_field_set(&c, f, v);
    std::memcpy(bytes.data() + cover_node_at(img, op, node), &c, sizeof c);
    return bytes;
}

// Init and apply through the public API; the log the HAL printed.
int apply_logged(const std::vector<uint8_t> &model, std::string *log)
{
    e2e::RuntimeRunner r;
    testing::internal::CaptureStdout();
    const int rc = r.init(model);
    *log = testing::internal::GetCapturedStdout();
    r.deinit();
    return rc;
}

// A model file of the fuzz target's regression inputs (empty if missing).
std::vector<uint8_t> regression_model(const char *file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Widths a node's output width code stands for.
const uint32_t kWidthOfCode[8] = {3, 6, 4, 8, 16, 32, 10, 12};

// Every node's output width set to each other code, on library nets of one
// op per layer and of ops cut into row blocks: no other width writes the
// output tensor's elements, so each is refused at apply with the line naming
// the layer, the node and both widths; the sound model gives its host twin's
// bytes.
TEST(OutputCover, NodeOutputWidthOtherThanTheTensorsIsRefused)
{
    const e2e::NetShape shapes[] = {
        {8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemU8}},
        {128, 400, kElemS16, {32}, {kElemS8}, {kElemS8}},  // three row blocks
    };
    for (const e2e::NetShape &shape : shapes) {
        const CoverNet c = cover_net(shape, 93);
        ASSERT_FALSE(c.image.bytes.empty());
        std::mt19937_64 g(7);
        const std::vector<uint8_t> input = e2e::random_input(c.net, g);
        std::vector<uint8_t> host, accel;
        ASSERT_EQ(e2e::run_runtime(c.host, input, &host), 0);
        ASSERT_EQ(e2e::run_runtime(c.image.bytes, input, &accel), 0);
        ASSERT_TRUE(host == accel);
        for (size_t op = 0; op < c.image.hal_ops.size(); ++op) {
            const uint32_t out_type = c.net.layers[op].out_type;
            const uint32_t tensor_bits = 8 * elem_bytes(out_type);
            const bool is_signed = out_type == kElemS8 || out_type == kElemS16;
            for (uint32_t node = 0; node < c.image.hal_ops[op].num_hw_cfgs; ++node) {
                Kesu_HW_Config_V6 cfg;
                std::memcpy(&cfg, c.image.bytes.data() + cover_node_at(c.image, op, node), sizeof cfg);
                const uint32_t own = kesu_cfg_field_get_bits(&cfg, KESU_CFG_outputBitWidth);
                ASSERT_EQ(kWidthOfCode[own], tensor_bits);
                for (uint32_t code = 0; code < 8; ++code) {
                    if (code == own) continue;
                    SCOPED_TRACE("op " + std::to_string(op) + " node " + std::to_string(node) + " width code " +
                                 std::to_string(code));
                    std::string log;
                    EXPECT_NE(apply_logged(cover_edit(c.image, op, node, KESU_CFG_outputBitWidth, code), &log), 0);
                    const std::string line = "Layer " + std::to_string(op) + ": node " + std::to_string(node) +
                                             " stores " + std::to_string(kWidthOfCode[code]) + "-bit " +
                                             (is_signed ? "signed" : "unsigned") + " elements into its output of " +
                                             std::to_string(tensor_bits) + "-bit " +
                                             (is_signed ? "signed" : "unsigned") + " elements";
                    // A wider element may first reach past the buffer, and
                    // the first node of several sets the op's row layout,
                    // which the others then leave: the checks before refuse
                    // those with their own lines.
                    if (kWidthOfCode[code] < tensor_bits && c.image.hal_ops[op].num_hw_cfgs == 1) {
                        EXPECT_NE(log.find(line), std::string::npos) << log;
                    } else {
                        EXPECT_NE(log.find("ERR "), std::string::npos) << log;
                    }
                }
            }
        }
    }
}

// The model output's descriptor flagged compressed (tensor flag 0x20000).
std::vector<uint8_t> flag_output_compressed(const mw::ModelImage &img, std::vector<uint8_t> bytes)
{
    for (uint32_t off : img.descriptor_offsets) {
        if ((img.get_u32(off + 8) & 0x80000000u) == 0) continue;  // not the model output port
        uint32_t flags = 0;
        std::memcpy(&flags, bytes.data() + off + 8, 4);
        flags |= 0x20000u;
        std::memcpy(bytes.data() + off + 8, &flags, 4);
    }
    return bytes;
}

// The model output flagged compressed on library nets whose GEMM nodes store
// plain elements: the flag changes nothing the nodes do, so the flagged model
// runs and gives the bytes it gives without the flag, and every node's output
// width set to another code, or rows that leave part of the output unwritten,
// are refused at apply as they are without the flag. The flag used to switch
// the output check off: such edits returned 0 with output bytes never written.
TEST(OutputCover, ACompressedFlagOnAnOutputOfPlainElementsSwitchesNoCheckOff)
{
    const e2e::NetShape shapes[] = {
        {8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemU8}},
        {128, 400, kElemS16, {32}, {kElemS8}, {kElemS8}},  // three row blocks
    };
    int refused = 0;
    for (const e2e::NetShape &shape : shapes) {
        const CoverNet c = cover_net(shape, 93);
        ASSERT_FALSE(c.image.bytes.empty());
        std::mt19937_64 g(7);
        const std::vector<uint8_t> input = e2e::random_input(c.net, g);
        std::vector<uint8_t> want, got;
        ASSERT_EQ(e2e::run_runtime(c.image.bytes, input, &want), 0);
        const std::vector<uint8_t> flagged = flag_output_compressed(c.image, c.image.bytes);
        ASSERT_NE(flagged, c.image.bytes);
        ASSERT_EQ(e2e::run_runtime(flagged, input, &got), 0);
        EXPECT_TRUE(got == want);
        // The last op writes the model output.
        const size_t op = c.image.hal_ops.size() - 1;
        for (uint32_t node = 0; node < c.image.hal_ops[op].num_hw_cfgs; ++node) {
            Kesu_HW_Config_V6 cfg;
            std::memcpy(&cfg, c.image.bytes.data() + cover_node_at(c.image, op, node), sizeof cfg);
            const uint32_t own = kesu_cfg_field_get_bits(&cfg, KESU_CFG_outputBitWidth);
            for (uint32_t code = 0; code < 8; ++code) {
                if (code == own) continue;
                SCOPED_TRACE("op " + std::to_string(op) + " node " + std::to_string(node) + " width code " +
                             std::to_string(code));
                std::string log;
                const std::vector<uint8_t> edited = cover_edit(c.image, op, node, KESU_CFG_outputBitWidth, code);
                EXPECT_NE(apply_logged(flag_output_compressed(c.image, edited), &log), 0);
                EXPECT_NE(log.find("ERR "), std::string::npos) << log;
                ++refused;
            }
        }
    }
    EXPECT_EQ(refused, 7 * 4);  // one node of the first net, three of the second
    // The model output: 8 rows of 24 16-bit outputs (48 bytes each); rows
    // 40 bytes apart leave its last 384 - (7 x 40 + 48) = 56 bytes unwritten.
    const CoverNet c = cover_net({8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}, 93);
    std::string log;
    const std::vector<uint8_t> strided = cover_edit(c.image, 1, 0, KESU_CFG_row_stride_out, 5);
    EXPECT_NE(apply_logged(flag_output_compressed(c.image, strided), &log), 0);
    EXPECT_NE(log.find("Layer 1: its nodes leave byte 328 of its 384-byte output unwritten"), std::string::npos)
        << log;
}

// Nodes of the right width whose rows leave part of the output unwritten:
// refused with the first byte left unwritten (worked by hand from the tensor:
// 8 rows of 40 16-bit outputs, 80 bytes each, back to back). Fewer rows or
// columns than the op's record are refused by the record checks.
TEST(OutputCover, NodesLeavingOutputBytesUnwrittenAreRefusedAtTheFirstGap)
{
    const CoverNet c = cover_net({8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}, 93);
    ASSERT_FALSE(c.image.bytes.empty());
    ASSERT_EQ(c.image.hal_ops.at(0).num_hw_cfgs, 1u);
    std::string log;
    ASSERT_EQ(apply_logged(c.image.bytes, &log), 0) << log;
    const struct {
        const char *name;
        kesu_cfg_field field;
        uint32_t value;
        const char *line;
    } cases[] = {
        // Rows 64 bytes apart (the stride field counts 8-byte units): the
        // last row ends at 7 x 64 + 80 bytes, within the tensor.
        {"output row stride 64", KESU_CFG_row_stride_out, 8,
         "Layer 0: its nodes leave byte 528 of its 640-byte output unwritten"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_NE(apply_logged(cover_edit(c.image, 0, 0, k.field, k.value), &log), 0);
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
    }
}

// The unified-buffer flags of an op's common record (output_ubuf_en: 8 bits
// at bit 4 of byte 13, ubuf_layer_type: bits 4-5 of byte 14) and of its output
// tensor (0x8). Only output bit 0 of a record whose unified buffer is in use
// makes the nodes keep the output on the core instead of storing it: every
// other combination leaves what the nodes store to memory, and the output is
// judged on it. The direct post-processing regression model writes 66 of its
// 4,096 output bytes: with any other flag it is refused with the coverage
// line, and with output bit 0 in use by the unified-buffer chain check (no
// later op of its job reads what it keeps there). Before, any output bit, or
// the tensor's flag, let it return 0 with the 4,030 bytes never written.
TEST(OutputCover, UnifiedBufferFlagsExemptOnlyAnOutputTheNodesKeepOnTheCore)
{
    const std::vector<uint8_t> base = regression_model("directpp_output_past_footprint.oru");
    ASSERT_EQ(base.size(), 6144u);
    // HAL_META's op 0 starts at byte 5824 (a common record of a direct
    // post-processing op, type 10); the output tensor's descriptor at 432.
    const size_t meta = 5824, out_desc = 432;
    ASSERT_EQ(base[meta], 0u);
    ASSERT_EQ(base[meta + 2], 10u);
    ASSERT_EQ(base[out_desc + 11] & 0x80u, 0x80u);  // the model output port
    const char *const kCover = "Layer 0: its nodes leave byte 66 of its 4096-byte output unwritten";
    const char *const kKept = "Layer 0 keeps its output in the unified buffer";
    for (uint32_t bit = 0; bit < 8; ++bit) {
        for (uint32_t type = 0; type < 4; ++type) {
            SCOPED_TRACE("output bit " + std::to_string(bit) + ", unified-buffer layer type " + std::to_string(type));
            std::vector<uint8_t> m = base;
            const uint32_t word = ((1u << bit) << 12) | (type << 20);  // bits 12-19 and 20-21 of the flag word
            for (uint32_t k = 0; k < 4; ++k) m[meta + 12 + k] = static_cast<uint8_t>(word >> (8 * k));
            std::string log;
            EXPECT_NE(apply_logged(m, &log), 0);
            EXPECT_NE(log.find(bit == 0 && type != 0 ? kKept : kCover), std::string::npos) << log;
        }
    }
    std::vector<uint8_t> flagged = base;
    flagged[out_desc + 8] |= 0x8u;
    std::string log;
    EXPECT_NE(apply_logged(flagged, &log), 0);
    EXPECT_NE(log.find(kCover), std::string::npos) << log;
    // The legacy path: the softmax regression model (output rows laid over
    // each other, 48 of 128 bytes never written) with its output tensor
    // flagged. Outside a unified-buffer session its nodes store to memory, and
    // it is refused as without the flag (it returned 0 before). Its output's
    // dims form, which puts both dims in one slot and is refused when the
    // model is loaded, is set to the plain one: the rows still overlap.
    std::vector<uint8_t> legacy = regression_model("softmax_output_rows_laid_over_each_other.oru");
    ASSERT_EQ(legacy.size(), 7470u);
    const size_t legacy_out = 368;  // its output tensor's descriptor
    ASSERT_EQ(legacy[legacy_out + 11] & 0x80u, 0x80u);
    legacy[legacy_out + 8] |= 0x8u;
    ASSERT_EQ(legacy[legacy_out + 20], 0x1u);
    legacy[legacy_out + 20] = 0x10;
    legacy[legacy_out + 21] = 0x32;
    legacy[legacy_out + 22] = 0x04;
    EXPECT_NE(apply_logged(legacy, &log), 0);
    EXPECT_NE(log.find("Layer 0: its nodes leave byte 80 of its output 0 (128 bytes) unwritten"), std::string::npos)
        << log;
}

// The same flags on a sound library net (three row blocks of one op): its
// nodes store the whole output whichever of them is set, so it runs and gives
// the bytes it gives without them.
TEST(OutputCover, UnifiedBufferFlagsTheNodesIgnoreLeaveASoundModelRunning)
{
    const CoverNet c = cover_net({128, 400, kElemS16, {32}, {kElemS8}, {kElemS8}}, 93);
    ASSERT_FALSE(c.image.bytes.empty());
    std::mt19937_64 g(7);
    const std::vector<uint8_t> input = e2e::random_input(c.net, g);
    std::vector<uint8_t> want;
    ASSERT_EQ(e2e::run_runtime(c.image.bytes, input, &want), 0);
    const size_t meta = c.image.section_offset(mw::kHalMeta) + c.image.hal_ops.at(0).meta_offset;
    std::vector<std::vector<uint8_t>> variants;
    for (uint32_t bit = 1; bit < 8; ++bit) {  // an output the op does not have, unified buffer in use
        std::vector<uint8_t> m = c.image.bytes;
        const uint32_t word = ((1u << bit) << 12) | (1u << 20);
        for (uint32_t k = 0; k < 4; ++k) m[meta + 12 + k] = static_cast<uint8_t>(word >> (8 * k));
        variants.push_back(m);
    }
    std::vector<uint8_t> m = c.image.bytes;  // output bit 0 while the unified buffer is not in use
    m[meta + 13] = static_cast<uint8_t>(m[meta + 13] | 0x10u);
    variants.push_back(m);
    for (uint32_t off : c.image.descriptor_offsets) {  // the output tensor's own flag
        if ((c.image.get_u32(off + 8) & 0x80000000u) == 0) continue;
        m = c.image.bytes;
        m[off + 8] = static_cast<uint8_t>(m[off + 8] | 0x8u);
        variants.push_back(m);
    }
    ASSERT_EQ(variants.size(), 9u);
    for (size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE("variant " + std::to_string(v));
        std::vector<uint8_t> got;
        EXPECT_EQ(e2e::run_runtime(variants[v], input, &got), 0);
        EXPECT_TRUE(got == want);
    }
}

// The fuzz target's regression models whose nodes write less than their
// output: an LSTM op whose second job set's last node stores 3-bit elements
// into Y where the first job set's stores 8-bit ones (10 of Y's 48 bytes were
// never written), a GRU record of batch 0 whose x and Y went unchecked against
// the nodes' reach (16 of its 48 bytes never written), a deconvolution whose
// record marks its output as kept in the unified buffer while its node
// stores 4-bit elements into the 8-bit output in memory (256 of 512 bytes
// never written), a direct
// post-processing node whose rows end 66 bytes into the
// layer's 4,096-byte output (it used to return 0 with the other 4,030 bytes
// never written), an average-pool node that writes a compressed stream
// into an output of plain s8 elements (the stream ended half-way: 128 of
// 256 bytes never written), a legacy convolution marked incremental
// whose output is the model output: it wrote one 32-byte column of the
// 96-byte output per execution, the other columns never written in that
// execution, a GRU whose element-wise node storing h into Y skips the
// last input sample of each row (a back skip count of 1): it computes and
// stores 15 of each row's 16 bytes (byte 15 of Y's 48 never written), and an
// LSTM whose element-wise nodes read gate products no node of the run wrote
// (its output followed the caller's scratch bytes).
TEST(OutputCover, RegressionModelsWritingLessThanTheirOutputAreRefused)
{
    const char *const kUnwrittenScratch =
        "Layer 0 (execution table entry 0) reads tensor 1, whose byte 0 (the scratch buffer) no layer writes";
    const struct {
        const char *file, *line;
    } cases[] = {
        {"directpp_output_past_footprint.oru", "Layer 0: its nodes leave byte 66 of its 4096-byte output unwritten"},
        // Its node writes a compressed stream per 32-byte slice of rows 32
        // bytes apart (refused when planned, before the output of plain
        // elements it writes them into is judged).
        {"avgpool_compressed_output_staged_alignment.oru",
         "Layer 0: node 0 writes compressed channel slices of 32 bytes 32 bytes apart; a slice's stream may need 33 "
         "bytes, more than its room"},
        // The recurrent files below were written on seeds whose weights and
        // states lay in scratch no layer writes: the execution order check
        // refuses them first now (their own faults have tests of their own).
        {"lstm_last_node_y_width_narrower_than_tensor.oru", kUnwrittenScratch},
        {"gru_batch_zero_y_partly_written.oru", kUnwrittenScratch},
        {"deconv_output_ubuf_flag_4bit_elements.oru",
         "Layer 0: node 0 stores 4-bit signed elements into its output of 8-bit signed elements"},
        // Output rows of 32 bytes 16 apart (and a layout giving both dims
        // one place): the rows overlap, 48 of 128 bytes were never written.
        // The layout is refused when the model is loaded; the overlapping
        // rows alone are refused by the nodes' cover (the test above).
        {"softmax_output_rows_laid_over_each_other.oru",
         "Layer 0 (type 32) writes tensor 1, whose dims form 0x1 puts its dims 0 and 1 (of 4 and 32 elements) in one "
         "slot"},
        {"legacy_incremental_conv_output_in_caller_buffer.oru",
         "Layer 0 writes its output (tensor 4) one window per execution (incremental) into the caller's output "
         "buffer"},
        {"gru_node_back_skip_leaves_y_byte_unwritten.oru", kUnwrittenScratch},
        // The layer-norm node that stores the output has N = 0: it stores
        // nothing, and its empty row grid was taken for an unknown one (all
        // 128 bytes were never written).
        {"layernorm_output_node_of_no_rows.oru", "Layer 0: its nodes leave byte 0 of its 128-byte output unwritten"},
        {"lstm_gate_products_read_before_any_node_writes_them.oru", kUnwrittenScratch},
        // The GRU's initial state and weights lie in scratch no layer writes:
        // its output followed the caller's scratch bytes.
        {"gru_initial_state_in_unwritten_scratch.oru", kUnwrittenScratch},
        // Two of them again, their nodes on a base whose weights and states
        // are model inputs or kept state: their own lines.
        {"lstm_y_nodes_narrower_than_tensor_inputs_as_ports.oru",
         "LSTM op of layer 0: node 19 stores 3-bit unsigned elements into Y, node 9 8-bit signed ones"},
        {"gru_node_back_skip_inputs_as_ports.oru", "Layer 0: its nodes leave byte 15 of its 48-byte output unwritten"},
        // A subtract op whose only node is the record's scratch-buffer clear
        // node, which works in place on the output: it read the caller's
        // output bytes (the output followed the pre-fill); the record's
        // unified-buffer mark on the output, on an op of no session, had
        // exempted the op from the output check.
        {"sub_clear_node_reads_output_nothing_wrote.oru",
         "Layer 0: its clear node (node 0) reads byte 0 of its output before any node writes it"},
        // A legacy transposed convolution whose record asks for inline
        // pooling type 7 (no window): its nodes pooled 2 x 2 into the
        // scratch rows the host copies out whole.
        {"legacy_deconv_inline_pooling_type_7_staged_output.oru",
         "layer 0: inline pooling type 7 names no pooling window"},
        // The direct post-processing model above with its record's output
        // flags 4 and 5 set and the unified buffer marked in use (and node
        // 0's completion-record address bits, which nothing reads with the
        // record off): no node keeps anything on the core, but the flags let
        // it past the cover check.
        {"directpp_ubuf_flags_of_outputs_it_lacks.oru",
         "Layer 0: its nodes leave byte 66 of its 4096-byte output unwritten"},
        // A legacy element-wise max on the accelerator whose 32-bit
        // accumulator slot names the model output and whose output is a
        // scratch tensor: the host operator would write the accumulator, the
        // nodes never do, and the model output kept the caller's bytes.
        {"legacy_max_accumulator_slot_names_model_output.oru",
         "Model output 0 (tensor 3) is written by no layer: its byte 0 is never written"},
        // Two host matrix products; a relocation entry binds the first one's
        // output (10 x 2 s8 elements, flagged compressed, 40 bytes recorded)
        // onto the second model output (10 x 2 s16, 40 bytes). The product
        // writes its 20 bytes of plain elements; the other 20 kept the
        // caller's fill, since the check took the recorded size as written.
        {"host_supergemm_output_port_no_layer_writes.oru",
         "Model output 1 (tensor 9) is written by no layer: its byte 20 is never written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> model = regression_model(c.file);
        ASSERT_FALSE(model.empty());
        std::string log;
        EXPECT_NE(apply_logged(model, &log), 0);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// The LSTM regression model (its inputs as ports) with both nodes that store into Y (node 9 of
// each job set) given one width and signedness: they agree with each other,
// so op init passes them on. Binding refuses unsigned elements stored into
// Y's 8-bit signed ones, and 3-bit elements for the bytes of Y they leave;
// at the sound width and signedness nothing of the output is refused.
TEST(OutputCover, RecurrentNodesStoringOtherElementsThanYAreRefused)
{
    std::vector<uint8_t> model = regression_model("lstm_y_nodes_narrower_than_tensor_inputs_as_ports.oru");
    ASSERT_EQ(model.size(), 5152u);
    // HW_CFGS starts at byte 2560 of this file, 128 bytes a node.
    const auto node = [&](uint32_t i) { return reinterpret_cast<Kesu_HW_Config_V6 *>(model.data() + 2560 + 128 * i); };
    ASSERT_EQ(kesu_cfg_field_get_bits(node(9), KESU_CFG_outputBitWidth), 3u);
    ASSERT_EQ(kesu_cfg_field_get_bits(node(19), KESU_CFG_outputBitWidth), 0u);
    const auto set_y_nodes = [&](uint32_t code, uint32_t is_signed) {
        for (uint32_t i : {9u, 19u}) {
            kesu_cfg_field_set(node(i), KESU_CFG_outputBitWidth, code);
            kesu_cfg_field_set(node(i), KESU_CFG_outputType, is_signed);
        }
    };
    const struct {
        uint32_t code, is_signed;
        const char *line;
    } cases[] = {
        {3, 0, "Layer 0: node 9 stores 8-bit unsigned elements into its output of 8-bit signed elements"},
        {0, 0, "LSTM layer 0: its record's steps, batch and hidden size give 38 bytes of Y, its tensor has 48"},
    };
    std::string log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        set_y_nodes(c.code, c.is_signed);
        EXPECT_NE(apply_logged(model, &log), 0);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    set_y_nodes(3, 1);
    EXPECT_EQ(apply_logged(model, &log), 0) << log;
    EXPECT_EQ(log.find("elements into"), std::string::npos) << log;
    EXPECT_EQ(log.find("bytes of Y"), std::string::npos) << log;
}

// The GRU regression model's (its inputs as ports) node 9 (the element-wise node that stores each
// step's h into Y) with its input skip counts: the node computes and stores
// only the samples the counts keep, so a count leaves bytes of every row of Y
// it stores unwritten; binding refuses the op with the first. Without the
// counts (the capture's seed) the model applies and runs, the same bytes on
// each execution; the fuzz target's oracle, which runs it from different
// output fills, finds every byte of Y written.
TEST(OutputCover, RecurrentNodesStoringFewerBytesOfYAreRefused)
{
    std::vector<uint8_t> model = regression_model("gru_node_back_skip_inputs_as_ports.oru");
    ASSERT_EQ(model.size(), 4000u);
    // HW_CFGS starts at byte 2432 of this file, 128 bytes a node.
    auto *y_node = reinterpret_cast<Kesu_HW_Config_V6 *>(model.data() + 2432 + 128 * 9);
    ASSERT_EQ(kesu_cfg_field_get_bits(y_node, KESU_CFG_back_skip_cnt_in), 1u);
    const struct {
        uint32_t front, back;
        const char *line;
    } cases[] = {
        {0, 1, "Layer 0: its nodes leave byte 15 of its 48-byte output unwritten"},
        {1, 0, "Layer 0: its nodes leave byte 0 of its 48-byte output unwritten"},
        {2, 3, "Layer 0: its nodes leave byte 0 of its 48-byte output unwritten"},
    };
    std::string log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        kesu_cfg_field_set(y_node, KESU_CFG_front_skip_cnt_in, c.front);
        kesu_cfg_field_set(y_node, KESU_CFG_back_skip_cnt_in, c.back);
        EXPECT_NE(apply_logged(model, &log), 0);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    kesu_cfg_field_set(y_node, KESU_CFG_front_skip_cnt_in, 0);
    kesu_cfg_field_set(y_node, KESU_CFG_back_skip_cnt_in, 0);
    EXPECT_EQ(apply_logged(model, &log), 0) << log;
    EXPECT_EQ(log.find("unwritten"), std::string::npos) << log;
    e2e::RuntimeRunner r;
    ASSERT_EQ(r.init(model), 0);
    const std::vector<uint8_t> x(8, 0x21);
    std::vector<uint8_t> first, second;
    ASSERT_EQ(r.run(x, &first), 0);
    ASSERT_EQ(first.size(), 48u);
    ASSERT_EQ(r.run(x, &second), 0);
    EXPECT_EQ(first, second);
}

// Two runs, the second from an output buffer filled with `fill` (and no
// reset between them): the second run's bytes.
std::vector<uint8_t> second_run(const std::vector<uint8_t> &model, uint8_t fill)
{
    e2e::RuntimeRunner r;
    std::vector<uint8_t> first, second;
    EXPECT_EQ(r.init(model), 0);
    const std::vector<uint8_t> x(16, 0x21);
    r.fill_output(static_cast<uint8_t>(~fill));
    EXPECT_EQ(r.run(x, &first), 0);
    r.fill_output(fill);
    EXPECT_EQ(r.run(x, &second), 0);
    return second;
}

// The fuzz target's stateful recurrent models whose runs between resets
// followed the caller's output bytes. The GRU (2 steps, 16 hidden units,
// batch 1) carries 16 bytes of h in Y's state slot (bytes 16 to 31), but its
// state product reads two rows of 16 bytes from there (bytes 16 to 47), and
// its initialisation jobs store bytes 32 to 47 of its 48-byte Y, which no
// step stores: a run after a reset wrote them, a run without one left the
// caller's bytes there. The LSTM's record gives batch 0, so no h is carried
// (0 bytes), while its one step reads 16 bytes of h from the slot: the
// caller's output bytes. The LSTM is refused at apply with the line, the GRU
// at init, since it keeps its 32-bit state in scratch. The same
// files made sound run, and a run without a reset gives the same bytes
// whatever the output buffer held: the GRU's record not stateful (its
// initialisation jobs load the state at every run and are counted towards
// Y), the LSTM's record of batch 1 (16 bytes carried, those its step reads).
TEST(OutputCover, StatefulRecurrentStateReadPastTheCarriedBytesIsRefused)
{
    std::vector<uint8_t> gru = regression_model("gru_stateful_init_jobs_write_past_the_steps.oru");
    std::vector<uint8_t> lstm = regression_model("lstm_stateful_batch_zero_reads_uncarried_state.oru");
    ASSERT_EQ(gru.size(), 5280u);
    ASSERT_EQ(lstm.size(), 12768u);
    // The GRU record lies at byte 2384 (its flags at 14: bit 1 stateful),
    // the LSTM record at byte 11244 (its batch word at 8).
    ASSERT_EQ(gru[2384], 6);
    ASSERT_EQ(gru[2384 + 14], 2);
    ASSERT_EQ(lstm[11244], 5);
    ASSERT_EQ(lstm[11244 + 8], 0);
    const struct {
        const char *name;
        std::vector<uint8_t> *model;
        size_t at;
        uint8_t value;
        const char *line;  // null: runs
    } cases[] = {
        // Its 32-bit state (output 3, tensor 10) lies in scratch, which keeps
        // nothing from one run to the next: refused at init for that first.
        {"GRU as found", &gru, 2384 + 14, 2,
         "Layer 0 (type 72) is stateful and keeps its state in tensor 10, its output 3, from one execution to the "
         "next, but that tensor lies in the scratch buffer"},
        {"GRU not stateful", &gru, 2384 + 14, 0, nullptr},
        {"LSTM as found", &lstm, 11244 + 8, 0,
         "LSTM op of layer 0: its first step reads byte 0 of Y's state slot, past the 0 bytes of h carried from one "
         "run to the next"},
        {"LSTM of batch 1", &lstm, 11244 + 8, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> model = *c.model;
        model[c.at] = c.value;
        std::string log;
        if (c.line != nullptr) {
            EXPECT_NE(apply_logged(model, &log), 0);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(apply_logged(model, &log), 0) << log;
        const std::vector<uint8_t> a = second_run(model, 0x5A), b = second_run(model, 0xA5);
        ASSERT_EQ(a.size(), c.model == &gru ? 48u : 16u);
        EXPECT_EQ(a, b);
    }
}

}  // namespace

namespace {

// Two library layers linked with `link` (2: looped back and written, 3:
// looped back only): layer 0's output reaches layer 1 inside the core.
std::vector<uint8_t> cover_linked_model(const DenseNet &net, uint8_t link)
{
    mw::ModelDesc d;
    EXPECT_EQ(accel_model_desc(net, &d), 0);
    std::vector<mw::HalOpSpec> &ops = d.hal->ops;
    ops[0].link_bits = static_cast<uint8_t>(link << 3);
    ops[1].link_bits = link;
    uint32_t op = 0;
    for (mw::LayerSpec &l : d.layers) {
        if (l.type != kLayerHwJob) continue;
        l.body = mw::hw_job_layer_body(*d.hal, op, kLayerSuperGemmV5, op == 0 ? link : 0);
        ++op;
    }
    return mw::write_model(d).bytes;
}

// A loopback link of type 3 drops layer 0's write to memory: its output is
// handed on inside the core and read from there, so the bytes it leaves in
// memory are not refused; the chain gives the host twin's bytes (type 2
// writes them as well).
TEST(OutputCover, LoopbackLinksAreNotRefusedForTheOutputTheyKeepInTheCore)
{
    std::mt19937_64 g(0x93);
    const DenseNet net = e2e::random_net({8, 48, kElemS16, {40, 24}, {kElemS8, kElemS8}, {kElemS16, kElemS16}}, g);
    const std::vector<uint8_t> input = e2e::random_input(net, g);
    std::vector<uint8_t> host;
    ASSERT_EQ(e2e::run_runtime(mw::write_model(host_model_desc(net)).bytes, input, &host), 0);
    for (uint8_t link : {uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE("link type " + std::to_string(link));
        std::vector<uint8_t> out;
        testing::internal::CaptureStdout();
        const int rc = e2e::run_runtime(cover_linked_model(net, link), input, &out);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << log;
        EXPECT_TRUE(out == host) << log;
    }
}

}  // namespace
