// Model files that name offsets, sizes, types and layer flags the runtime
// must not take on trust, through the public API with every caller buffer
// (model, scratch, persistent, each port) exactly its size and ending at a
// no-access page (ASan also poisons the alignment slack behind it): init,
// buffers, apply, two executions, a reset of all layers, a third. Each file
// is refused at init or apply with its line, or runs inside its buffers and
// gives after the reset the bytes of its first run.
//   - a stateful recurrent op whose state slot (record's batch count, or a
//     mutated record) reaches past its output: the copy of the carried state
//     read and wrote caller memory behind the port;
//   - a reset that worked on the output buffer of an earlier execution, which
//     the caller may have released since;
//   - an LSTM node of no rows: the run after a reset gave other bytes than
//     the first;
//   - a model input of an element type the runtime does not know (element
//     size 0): the port was sized from it;
//   - a NO_OP carrying the layer flags of an adaptor-run accelerator layer:
//     apply committed a HAL op that was never made;
//   - a recurrent op whose initialisation node writes compressed streams,
//     and a skippable NO_OP's output flagged compressed with a recorded size
//     of 0, both accepted while the checks took the first as passing and the
//     second as taking no bytes.
// A model input or output is moreover held to the bytes of its dims on every
// path, the size the caller's buffer is checked against.
// (Files in the fuzz target's regression inputs.)
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "accmem.h"
#include "e2e_harness.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

namespace mw = oru_model_writer;

constexpr size_t kPage = 4096;

// A caller buffer of exactly `size` bytes below 4 GB whose end meets a
// no-access page; the start is aligned to `align`, and the bytes between the
// end and that page (when `size` is no multiple of `align`) are poisoned.
// release() makes the whole block no-access, as a caller that freed it.
class Guarded {
public:
    Guarded(size_t size, size_t align) : size_(size)
    {
        const size_t span = (std::max<size_t>(size, 1) + align - 1) / align * align;
        data_pages_ = (span + kPage - 1) / kPage * kPage;
        map_ = static_cast<uint8_t *>(accmem_alloc(data_pages_ + kPage, kPage));
        if (map_ == nullptr) return;
        p_ = map_ + data_pages_ - span;
        EXPECT_EQ(mprotect(map_ + data_pages_, kPage, PROT_NONE), 0);
        ASAN_POISON_MEMORY_REGION(map_, p_ - map_);
        ASAN_POISON_MEMORY_REGION(p_ + size_, span - size_);
    }
    ~Guarded()
    {
        if (map_ == nullptr) return;
        mprotect(map_, data_pages_ + kPage, PROT_READ | PROT_WRITE);
        ASAN_UNPOISON_MEMORY_REGION(map_, data_pages_);
        accmem_free(map_);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    uint8_t *data() const { return p_; }
    size_t size() const { return size_; }
    void release() { EXPECT_EQ(mprotect(map_, data_pages_, PROT_NONE), 0); }

private:
    uint8_t *map_ = nullptr, *p_ = nullptr;
    size_t size_ = 0, data_pages_ = 0;
};

std::vector<uint8_t> regression(const std::string &file)
{
    std::ifstream in(std::string(ORU_SOURCE_DIR) + "/tests/fuzz/accel_models/regressions/" + file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The calls of one instance and what they gave.
struct Session {
    ORU_RESULT init = ORU_FAIL, apply = ORU_FAIL;
    std::vector<ORU_RESULT> runs;               // executions, in order
    std::vector<std::vector<uint8_t>> outputs;  // per execution: every output port's tensor bytes
    ORU_RESULT reset = ORU_FAIL;
    std::string printed;
};

// One guarded instance of `bytes`: init with `flags`, buffers, apply; then
// executions over ports of exactly the tensor size the tensor information
// gives (the least the runtime accepts),
// seeded inputs, outputs filled before each run with `fill`. `plan` holds one
// letter per step: 'x' an execution over the current ports, 'n' new output
// ports (the old ones released, i.e. made no-access), 'r' a reset of all
// layers.
Session run_guarded(const std::vector<uint8_t> &bytes, uint32_t flags, const std::string &plan, uint8_t fill = 0x5A,
                    uint8_t buffers = 0xC3)
{
    Session s;
    Guarded model(bytes.size(), 256);
    std::memcpy(model.data(), bytes.data(), bytes.size());
    oru_memory_info_t info{model.data(), static_cast<uint32_t>(bytes.size()), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    testing::internal::CaptureStdout();
    s.init = oru_init(&h, &info, flags);
    std::vector<std::unique_ptr<Guarded>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (s.init != ORU_SUCCESS || oru_get_property(h, id, &m) != ORU_SUCCESS || m.memory_size == 0) continue;
        owned.push_back(std::make_unique<Guarded>(m.memory_size, 64));
        std::memset(owned.back()->data(), buffers, m.memory_size);
        m = {owned.back()->data(), m.memory_size, ORU_MEM_TYPE_DDR};
        EXPECT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
    }
    if (s.init == ORU_SUCCESS) s.apply = oru_apply(h);
    std::vector<oru_buffer_info_t> ports[2];
    std::vector<uint32_t> sizes;
    std::mt19937 g(20261217);
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    std::vector<std::unique_ptr<Guarded>> outs;
    auto new_outputs = [&] {
        for (std::unique_ptr<Guarded> &o : outs) o->release();
        for (oru_buffer_info_t &p : ports[1]) {
            outs.push_back(std::make_unique<Guarded>(p.buffer_size, 64));
            p.addr = outs.back()->data();
        }
    };
    for (int side = 0; s.apply == ORU_SUCCESS && side < 2; ++side) {
        oru_ports_info_t count{directions[side], 0};
        EXPECT_EQ(oru_get_property(h, ORU_PROP_PORTS_NUM, &count), ORU_SUCCESS);
        for (uint32_t i = 0; i < count.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            EXPECT_EQ(oru_get_property(h, ORU_PROP_TENSOR_INFO, &t), ORU_SUCCESS);
            // The least the runtime accepts for a port: the tensor's bytes.
            if (side == 1) {
                sizes.push_back(t.tensor_size);
                ports[1].push_back({i, nullptr, t.tensor_size, t.element_type, ORU_MEM_TYPE_DDR});
                continue;
            }
            owned.push_back(std::make_unique<Guarded>(t.tensor_size, 64));
            for (uint32_t k = 0; k < t.tensor_size; ++k) owned.back()->data()[k] = static_cast<uint8_t>(g() & 0x3F);
            ports[0].push_back({i, owned.back()->data(), t.tensor_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    new_outputs();
    for (size_t step = 0; s.apply == ORU_SUCCESS && step < plan.size(); ++step) {
        if (plan[step] == 'n') {
            new_outputs();
            continue;
        }
        if (plan[step] == 'r') {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            s.reset = oru_reset(h, &all);
            continue;
        }
        for (const oru_buffer_info_t &p : ports[1]) std::memset(p.addr, fill, p.buffer_size);
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        s.runs.push_back(oru_execute(h, &batch, 1));
        std::vector<uint8_t> out;
        for (size_t i = 0; i < ports[1].size(); ++i) {
            const auto *p = static_cast<const uint8_t *>(ports[1][i].addr);
            out.insert(out.end(), p, p + sizes[i]);
        }
        s.outputs.push_back(std::move(out));
    }
    if (h != nullptr) oru_deinit(h);
    s.printed = testing::internal::GetCapturedStdout();
    return s;
}

// The README's sequence: two executions, a reset of all layers, a third.
Session run_readme(const std::vector<uint8_t> &bytes, uint32_t flags = 0, uint8_t fill = 0x5A,
                   uint8_t buffers = 0xC3)
{
    return run_guarded(bytes, flags, "xxrx", fill, buffers);
}

std::string text(const Session &s)
{
    std::string t = "init " + std::to_string(s.init) + " apply " + std::to_string(s.apply) + " reset " +
                    std::to_string(s.reset) + " runs";
    for (ORU_RESULT r : s.runs) t += " " + std::to_string(r);
    return t + "\n" + s.printed;
}

// The model's descriptor with `flags` among its flags (the first), its byte offset.
uint32_t descriptor_with(const mw::ModelImage &img, uint32_t flags)
{
    for (uint32_t off : img.descriptor_offsets) {
        if ((img.get_u32(off + 8) & flags) == flags) return off;
    }
    ADD_FAILURE() << "no descriptor with flags " << flags;
    return 0;
}

void put_u32(std::vector<uint8_t> &bytes, uint32_t off, uint32_t v) { std::memcpy(bytes.data() + off, &v, 4); }

constexpr uint32_t kModelInput = 0x4 | 0x40000000u, kModelOutput = 0x4 | 0x80000000u;

// A dense network's three model forms: host, precompiled, legacy.
struct Forms {
    vadmodel::DenseNet net;
    mw::ModelImage image[3];
};
const char *const kFormName[3] = {"host", "precompiled", "legacy"};

Forms forms(uint64_t seed)
{
    Forms f;
    std::mt19937_64 g(seed);
    f.net = e2e::random_net({8, 48, vadmodel::kElemS16, {32, 16}, {vadmodel::kElemS8, vadmodel::kElemS8},
                             {vadmodel::kElemS16, vadmodel::kElemS8}},
                            g);
    mw::ModelDesc d[3];
    std::string why;
    EXPECT_EQ(vadmodel::host_model_desc(f.net, &d[0], &why), 0) << why;
    EXPECT_EQ(vadmodel::accel_model_desc(f.net, &d[1], &why), 0) << why;
    EXPECT_EQ(vadmodel::legacy_model_desc(f.net, &d[2], &why), 0) << why;
    for (int k = 0; k < 3; ++k) f.image[k] = mw::write_model(d[k]);
    return f;
}

}  // namespace

// Each file is refused at init or at apply with the line that names its
// fault, and nothing is read or written outside a caller's buffer.
TEST(HostileModels, RefusedAtLoadWithTheirLine)
{
    const struct {
        const char *file;
        uint32_t flags;
        bool at_init;
        const char *line;
    } cases[] = {
        // A NO_OP with the adaptor's mark (and the linking's group marks):
        // apply committed an op the adaptor never made for it.
        {"noop_with_runtime_flags.oru", 0, true,
         "Layer 2 (type 20, flags 0x3a2f3cba) is marked to run on the offload adaptor, but the adaptor prepares no op "
         "for it"},
        {"input_element_size_zero.oru", 0x40, true, "Tensor 0 is a model input of element type 10, which has no element size"},
        {"input_element_size_zero.oru", 0, true, "Tensor 0 is a model input of element type 10, which has no element size"},
        // The initialisation jobs leave the cell state as the last run left it.
        {"lstm_node_rows_zero_reset.oru", 0, false,
         "LSTM op of layer 0: its initialisation jobs leave byte 0 of the cell state unwritten"},
        // A record whose batch count puts the state slot past Y.
        {"lstm_state_slot_past_output.oru", 0, false,
         "LSTM op of layer 0: its initialisation jobs leave byte 16 of Y's state slot unwritten"},
        // Mutated further: its node 2 also names its input past the 4 GB
        // the cores are given (address-space bits 2), judged first.
        {"recurrent_reset_reads_past_output.oru", 0, false,
         "Layer 0: node 2 names its input at address-space bits 2, past the 4 GB the accelerator is given"},
        // The refused reset file with its cell-state initialisation node
        // writing compressed streams: the reset check passed it, and the run
        // after a reset differed from the first.
        {"cmpr_lstm_node_rows_zero_reset_compressed_init_node.oru", 0, false,
         "LSTM op of layer 0: its initialisation node 1 writes the cell state as compressed streams"},
        {"cmpr_lstm_node_rows_zero_reset_compressed_init_node.oru", 0x8, false,
         "LSTM op of layer 0: its initialisation node 1 writes the cell state as compressed streams"},
        // A skippable NO_OP's output flagged compressed with a recorded size
        // of 0: its extent was 0, so no check saw the output unwritten.
        {"cmpr_noopview_host_compressed_size0.oru", 0, true,
         "Model output 0 (tensor 5) is written only by layer 1, a NO_OP marked skippable"},
        {"cmpr_noopview_host_compressed_size0.oru", 0x8, true,
         "Model output 0 (tensor 5) is written only by layer 1, a NO_OP marked skippable"},
        {"cmpr_noopview_accel_compressed_size0.oru", 0, true,
         "Model output 0 (tensor 4) is written only by layer 1, a NO_OP marked skippable"},
        {"cmpr_noopview_accel_compressed_size0.oru", 0x8, true,
         "Model output 0 (tensor 4) is written only by layer 1, a NO_OP marked skippable"},
        {"cmpr_noopview_legacy_compressed_size0.oru", 0, true,
         "Model output 0 (tensor 5) is written only by layer 1, a NO_OP marked skippable"},
        {"cmpr_noopview_legacy_compressed_size0.oru", 0x8, true,
         "Model output 0 (tensor 5) is written only by layer 1, a NO_OP marked skippable"},
        // A host deconvolution whose 32-bit work tensor has no data: its first
        // run wrote through a null pointer.
        {"superdeconv_work_tensor_without_data.oru", 0, true,
         "Layer 0 (type 80) names tensor 3 as its input 6, which has no data to bind"},
        {"superdeconv_work_tensor_without_data.oru", 0x8, true,
         "Layer 0 (type 80) names tensor 3 as its input 6, which has no data to bind"},
        // Its row map in scratch: checked at apply against whatever the
        // scratch held then, and trusted at every run.
        {"superdeconv_row_index_from_scratch.oru", 0, false,
         "SUPERDECONV index maps must be constant data (tensors 9 and 10)"},
        {"superdeconv_row_index_from_scratch.oru", 0x8, false,
         "SUPERDECONV index maps must be constant data (tensors 9 and 10)"},
        // Host outputs larger than what their layers compute: the rest kept
        // the caller's bytes.
        {"host_matmul_input_rows_17_output_rows_35.oru", 0, false,
         "MATMUL output holds 560 values per batch entry, the product N 17 x M 16."},
        {"host_matmul_input_rows_17_output_rows_35.oru", 0x8, false,
         "MATMUL output holds 560 values per batch entry, the product N 17 x M 16."},
        {"host_softmax_output_one_column_more.oru", 0, false, "Softmax output holds 123 elements, input 120"},
        {"host_softmax_output_one_column_more.oru", 0x8, false, "Softmax output holds 123 elements, input 120"},
        {"host_gru_stateful_s3_y_one_column_more.oru", 0, false,
         "GRU layer 0: Y of 51 elements is not 3 steps of 1 direction(s) of batch 1, 16 nodes laid end to end"},
        {"host_gru_stateful_s3_y_one_column_more.oru", 0x8, false,
         "GRU layer 0: Y of 51 elements is not 3 steps of 1 direction(s) of batch 1, 16 nodes laid end to end"},
    };
    for (const auto &c : cases) {
        // Both fills of the output ports, each with another fill of the
        // scratch and persistent buffers.
        for (uint8_t fill : {uint8_t{0x5A}, uint8_t{0xA5}}) {
            const uint8_t buffers = fill == 0x5A ? 0x3C : 0xA5;
            SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags) + " fill " + std::to_string(fill));
            const std::vector<uint8_t> bytes = regression(c.file);
            ASSERT_FALSE(bytes.empty());
            const Session s = run_readme(bytes, c.flags, fill, buffers);
            if (c.at_init) {
                EXPECT_NE(s.init, ORU_SUCCESS) << text(s);
            } else {
                EXPECT_EQ(s.init, ORU_SUCCESS) << text(s);
                EXPECT_NE(s.apply, ORU_SUCCESS) << text(s);
            }
            EXPECT_TRUE(s.runs.empty()) << text(s);
            EXPECT_NE(s.printed.find(c.line), std::string::npos) << text(s);
        }
    }
}

// The sound stateful LSTM the reset file was cut from: its run after a reset
// of all layers gives its first run's bytes, whether the caller keeps its
// output buffer, binds a new one after the reset, or released the one of the
// run before the reset (made no-access) and binds a new one: the reset does
// its work on the buffers of the next run, never on those of the last.
TEST(HostileModels, ResetBringsBackTheFirstRunOverWhateverBuffersFollow)
{
    const std::vector<uint8_t> bytes = regression("lstm_stateful_fwd_s1.oru");
    ASSERT_FALSE(bytes.empty());
    const struct {
        const char *plan;
        size_t after_reset;  // the execution after the reset
    } plans[] = {{"xxrxx", 2}, {"xxnrxx", 2}, {"xxrnxx", 2}, {"xrnxx", 1}, {"xnrnxx", 1}};
    for (const auto &p : plans) {
        for (uint8_t fill : {uint8_t(0x5A), uint8_t(0xA5)}) {
            SCOPED_TRACE(std::string("plan ") + p.plan + " fill " + std::to_string(fill));
            const Session s = run_guarded(bytes, 0, p.plan, fill);
            ASSERT_EQ(s.init, ORU_SUCCESS) << text(s);
            ASSERT_EQ(s.apply, ORU_SUCCESS) << text(s);
            EXPECT_EQ(s.reset, ORU_SUCCESS) << text(s);
            EXPECT_EQ(s.runs, std::vector<ORU_RESULT>(s.outputs.size(), ORU_SUCCESS)) << text(s);
            ASSERT_GT(s.outputs.size(), p.after_reset);
            EXPECT_EQ(s.outputs[p.after_reset], s.outputs[0]);
            // The layer is stateful: the run after that differs from it.
            ASSERT_GT(s.outputs.size(), p.after_reset + 1);
            EXPECT_NE(s.outputs[p.after_reset + 1], s.outputs[p.after_reset]);
        }
    }
}

// A model input or output of an element type the runtime does not know (the
// type is the only source of the element size) is refused at init in all
// three forms, before a port could be sized 0 for it.
TEST(HostileModels, ModelPortOfUnknownElementTypeRefusedInEveryForm)
{
    const Forms f = forms(31);
    for (int k = 0; k < 3; ++k) {
        const mw::ModelImage &img = f.image[k];
        ASSERT_FALSE(img.bytes.empty()) << img.error;
        ASSERT_EQ(run_readme(img.bytes).runs, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << kFormName[k];
        for (uint32_t port : {kModelInput, kModelOutput}) {
            for (uint32_t type : {0u, 8u, 10u, 11u, 16u, 255u}) {
                SCOPED_TRACE(std::string(kFormName[k]) + (port == kModelInput ? " input" : " output") + " type " +
                             std::to_string(type));
                std::vector<uint8_t> bytes = img.bytes;
                const uint32_t off = descriptor_with(img, port);
                put_u32(bytes, off + 60, (img.get_u32(off + 60) & ~0xFF0u) | (type << 4));
                const Session s = run_readme(bytes, 0x40);
                EXPECT_NE(s.init, ORU_SUCCESS) << text(s);
                EXPECT_NE(s.printed.find(std::string(port == kModelInput ? "is a model input" : "is a model output") +
                                         " of element type " + std::to_string(type) + ", which has no element size"),
                          std::string::npos)
                    << text(s);
            }
        }
    }
}

// A model input whose dims lost a row while its recorded size (the bytes the
// nodes were cut for) stays within the alignment its descriptor names: the
// runtime holds the caller's buffer to the dims' bytes only, so the
// precompiled nodes would read the last row past it. They are refused at
// apply with the line of the reach check. (The host and legacy forms refuse
// the rows their accumulator does not hold.)
TEST(HostileModels, AcceleratorNodesHeldToTheBytesOfAModelInputsDims)
{
    const Forms f = forms(47);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(kFormName[k]);
        const mw::ModelImage &img = f.image[k];
        ASSERT_FALSE(img.bytes.empty()) << img.error;
        std::vector<uint8_t> bytes = img.bytes;
        const uint32_t off = descriptor_with(img, kModelInput);
        ASSERT_EQ(img.get_u32(off + 56), 8u * 48u * 2u);  // 8 rows of 48 16-bit elements
        uint32_t rows_at = 0;
        for (uint32_t d = 0; d < 5 && rows_at == 0; ++d) {
            if (img.get_u32(off + 24 + 4 * d) == 8) rows_at = off + 24 + 4 * d;
        }
        ASSERT_NE(rows_at, 0u);
        put_u32(bytes, rows_at, 7);
        put_u32(bytes, off + 60, (img.get_u32(off + 60) & ~0xFFFF000u) | (256u << 12));
        const Session s = run_readme(bytes);
        EXPECT_TRUE(s.init != ORU_SUCCESS || s.apply != ORU_SUCCESS) << text(s);
        EXPECT_TRUE(s.runs.empty()) << text(s);
        if (k == 1) {
            EXPECT_NE(s.printed.find("Layer 0 reaches 768 bytes into its input buffer of 672 bytes"), std::string::npos)
                << text(s);
        }
    }
}
