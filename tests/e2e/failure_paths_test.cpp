// Failure paths of the accelerator model end to end, through the public API:
// a node that fails in the simulated core fails oru_execute with a clear line
// and nothing hangs; corrupted HAL_META and HW_CFGS sections are refused before
// anything runs; 200 init/execute/deinit cycles give back what they take.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "e2e_harness.h"
#include "vad_model_file.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define E2E_ASAN 1
#endif
#ifdef E2E_ASAN
// The address sanitizer's count of bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

namespace mw = oru_model_writer;
using namespace vadmodel;

// Ends the process with a message when a step takes longer than `seconds`:
// a hang fails the test instead of stalling the suite.
class Watchdog {
public:
    Watchdog(const char *what, int seconds) : what_(what), thread_([this, seconds] {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "e2e watchdog: %s did not finish within %d s\n", what_, seconds);
            std::abort();
        }
    }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    const char *what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Bundled {
    DenseNet net;
    mw::ModelImage image;
    std::vector<uint8_t> host;   // the host twin's bytes
};

const Bundled &bundled()
{
    static const Bundled b = [] {
        Bundled r;
        FloatNet f;
        QuantNet q;
        mw::ModelDesc d;
        if (load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &f) != 0 ||
            quantise_net(f, &q) != 0 || accel_model_desc(dense_net(q), &d) != 0)
            return r;
        r.net = dense_net(q);
        r.image = mw::write_model(d);
        r.host = mw::write_model(host_model_desc(r.net)).bytes;
        return r;
    }();
    return b;
}

// The model's layer number of accelerator op `op`: a layer over past rows
// has its FRAMER (a host layer) before it.
int layer_of_op(const DenseNet &net, int op)
{
    int layer = op;
    for (int i = 0; i <= op && i < int(net.layers.size()); ++i) layer += net.layers[size_t(i)].past_rows > 1;
    return layer;
}

std::vector<uint8_t> block_input()
{
    std::mt19937_64 g(11);
    return e2e::random_input(bundled().net, g);
}

// Offset in the model bytes of node `node` of op `op`.
size_t node_at(const mw::ModelImage &img, int op, int node)
{
    return img.find(mw::kHwCfgs)->data_offset + img.hal_ops.at(op).cfg_offset + 128 * size_t(node);
}

void set_node_field(std::vector<uint8_t> &bytes, size_t at, kesu_cfg_field f, int64_t v)
{
    Kesu_HW_Config_V6 c;
    std::memcpy(&c, bytes.data() + at, sizeof c);
    kesu_cfg_field_set(&c, f, v);
    std::memcpy(bytes.data() + at, &c, sizeof c);
}

void put_u32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The section header's size word lies 4 bytes into its 16-byte header.
void cut_section(std::vector<uint8_t> &b, const mw::SectionPlace &s, uint32_t new_size)
{
    put_u32(b, s.header_offset + 4, new_size);
}

TEST(FailurePaths, NodeFailingInTheSimulatedCoreFailsTheExecution)
{
    const Bundled &m = bundled();
    ASSERT_FALSE(m.image.bytes.empty());
    const std::vector<uint8_t> input = block_input();
    const int last = int(m.image.hal_ops.size()) - 1;   // the output layer's op (three nodes)
    struct Case {
        const char *name;
        int op, node;
        uint32_t init_flags;
    } cases[] = {
        {"last node of the last layer, asynchronous HAL queue", last, 2, 0},
        {"first node of the first layer, asynchronous HAL queue", 0, 0, 0},
        {"middle node of the first layer, no asynchronous execution", 0, 1, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Once the model is applied, the node's operation type becomes one
        // the core has no operator for (at load such a node is refused): the
        // owning instance runs the node configurations of the model buffer.
        Watchdog dog(c.name, 120);
        e2e::RuntimeRunner r;
        ASSERT_EQ(r.init(m.image.bytes, c.init_flags), 0) << r.failed_call();
        Kesu_HW_Config_V6 cfg;
        uint8_t *node = r.model() + node_at(m.image, c.op, c.node);
        std::memcpy(&cfg, node, sizeof cfg);
        kesu_cfg_field_set(&cfg, KESU_CFG_operationType, 25);
        std::memcpy(node, &cfg, sizeof cfg);
        for (int run = 0; run < 2; ++run) {   // the same failure again: nothing is left stuck
            std::vector<uint8_t> out;
            testing::internal::CaptureStdout();
            const int rc = r.run(input, &out);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_NE(rc, 0);
            EXPECT_NE(log.find("Unsupported Op 25"), std::string::npos) << log;
            const std::string line = "Failed to execute layer " + std::to_string(layer_of_op(m.net, c.op)) + " on kesu\n";
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        EXPECT_EQ(r.deinit(), 0);
    }
    // The driver and the cores still serve a sound model afterwards.
    Watchdog dog("a sound model after the failures", 120);
    std::vector<uint8_t> host, accel;
    ASSERT_EQ(e2e::run_runtime(m.host, input, &host), 0);
    ASSERT_EQ(e2e::run_runtime(m.image.bytes, input, &accel), 0);
    EXPECT_TRUE(host == accel);
}

TEST(FailurePaths, CorruptedPrecompiledSectionsAreRefusedBeforeAnythingRuns)
{
    const Bundled &m = bundled();
    ASSERT_FALSE(m.image.bytes.empty());
    const mw::ModelImage &img = m.image;
    const size_t meta = img.find(mw::kHalMeta)->data_offset;
    const mw::SectionPlace meta_sec = *img.find(mw::kHalMeta), cfg_sec = *img.find(mw::kHwCfgs);
    // The output layer's op has three nodes; the first layer's shape names
    // the nodes' bounds.
    const int last = int(img.hal_ops.size()) - 1;
    const std::string m0 = std::to_string(m.net.layers.at(0).M);
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> corrupt;
        const char *call;   // the API call that refuses
        std::string line;   // the line that says why
    } cases[] = {
        {"HAL_META: unknown metadata id",
         [&](std::vector<uint8_t> &b) { b[meta + img.hal_ops[0].meta_offset] ^= 0x5A; }, "oru_init",
         "ERR Invalide meta id"},
        {"HAL_META: unknown layer type",
         [&](std::vector<uint8_t> &b) { b[meta + img.hal_ops[1].meta_offset + 2] = 0x7E; }, "oru_init",
         "ERR Invalid layer type 126"},
        {"HAL_META: more nodes listed than the layer has",
         [&](std::vector<uint8_t> &b) { b[meta + img.hal_ops[last].meta_offset + 24] = 9; }, "oru_init",
         "ERR node lists hold 9 configurations, the op has 3"},
        {"HAL_META: GEMM op without its GEMM record",
         [&](std::vector<uint8_t> &b) { b[meta + img.hal_ops[1].record_offset] ^= 0x07; }, "oru_apply",
         "ERR GEMM op without a GEMM record"},
        {"HAL_META: section cut short of the last op",
         [&](std::vector<uint8_t> &b) { cut_section(b, meta_sec, img.hal_ops[last].meta_offset + 8); }, "oru_init",
         "ERR "},
        {"HW_CFGS: section cut short of the last node",
         [&](std::vector<uint8_t> &b) { cut_section(b, cfg_sec, cfg_sec.data_size - 128); }, "oru_init",
         "invalid hw op parameters, layer ID: " + std::to_string(layer_of_op(m.net, last)) + "."},
        // Node configurations that would make the accelerator read or write
        // past the layer's tensors.
        {"HW_CFGS: GEMM node of 300 rows in a product of 128",
         [&](std::vector<uint8_t> &b) { set_node_field(b, node_at(img, 0, 0), KESU_CFG_N, 300); }, "oru_apply",
         "ERR Node 0 covers N 300, M " + m0 + ", K 400, beyond the op's N 128, M " + m0 + ", K 400"},
        {"HW_CFGS: GEMM node with a longer K than the product",
         [&](std::vector<uint8_t> &b) { set_node_field(b, node_at(img, 0, 1), KESU_CFG_K, 201); }, "oru_apply",
         "ERR Node 1 covers N 48, M " + m0 + ", K 402"},
        {"HW_CFGS: last GEMM node's input rows twice as far apart",
         [&](std::vector<uint8_t> &b) { set_node_field(b, node_at(img, 0, 2), KESU_CFG_row_stride_in, 200); },
         "oru_apply", "ERR Node 2 reaches"},
        // The op's other nodes keep their strides: the op is refused at init.
        {"HW_CFGS: first GEMM node's input rows twice as far apart",
         [&](std::vector<uint8_t> &b) { set_node_field(b, node_at(img, 0, 0), KESU_CFG_row_stride_in, 200); },
         "oru_apply", "ERR Layer 0: node 1 has input row stride field 100, the op's first node 200"},
        {"HW_CFGS: last GEMM node's output rows past the output",
         [&](std::vector<uint8_t> &b) { set_node_field(b, node_at(img, last, 2), KESU_CFG_row_stride_out, 0x3FF); },
         "oru_apply", "ERR Node 2 reaches"},
        {"HW_CFGS: GEMM node repeated over rows the product does not have",
         [&](std::vector<uint8_t> &b) {
             set_node_field(b, node_at(img, last, 2), KESU_CFG_job_rpt_cnt, 3);
             set_node_field(b, node_at(img, last, 2), KESU_CFG_inp_addr_incr, 192);
         },
         "oru_apply", "ERR Node 2 reaches"},
        {"HAL_META: GEMM record grown past the layer's tensors",
         [&](std::vector<uint8_t> &b) {
             const size_t rec = meta + img.hal_ops[0].record_offset;
             put_u32(b, rec + 12, 300);   // N
             set_node_field(b, node_at(img, 0, 0), KESU_CFG_N, 300);
         },
         // The grown first node's column ends the split at once: the next
         // node lands on the same output, refused at op init.
         "oru_apply", "ERR Layer 0: GEMM record of split type 0 places nodes 0 and 1 at the same output offset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = img.bytes;
        c.corrupt(bytes);
        Watchdog dog(c.name, 120);
        e2e::RuntimeRunner r;
        testing::internal::CaptureStdout();
        const int rc = r.init(bytes);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        EXPECT_STREQ(r.failed_call(), c.call);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // The refused models left nothing behind: the bundled model still runs.
    Watchdog dog("a sound model after the refusals", 120);
    std::vector<uint8_t> host, accel;
    const std::vector<uint8_t> input = block_input();
    ASSERT_EQ(e2e::run_runtime(m.host, input, &host), 0);
    ASSERT_EQ(e2e::run_runtime(img.bytes, input, &accel), 0);
    EXPECT_TRUE(host == accel);
}

// Bytes of heap in use.
size_t heap_in_use()
{
#ifdef E2E_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(Lifecycle, TwoHundredInitExecuteDeinitCyclesGiveBackWhatTheyTake)
{
    const Bundled &m = bundled();
    ASSERT_FALSE(m.image.bytes.empty());
    const std::vector<uint8_t> input = block_input();
    std::vector<uint8_t> first;
    size_t settled = 0;
    Watchdog dog("200 cycles", 600);
    for (int cycle = 0; cycle < 200; ++cycle) {
        std::vector<uint8_t> out;
        testing::internal::CaptureStdout();
        e2e::RuntimeRunner r;
        const int init = r.init(m.image.bytes);
        const int run = init == 0 ? r.run(input, &out) : init;
        const int deinit = r.deinit();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(init, 0) << "cycle " << cycle << ": " << r.failed_call();
        ASSERT_EQ(run, 0) << "cycle " << cycle;
        ASSERT_EQ(deinit, 0) << "cycle " << cycle;
        if (cycle == 0) first = out;
        ASSERT_TRUE(out == first) << "cycle " << cycle;
        if (cycle == 19) settled = heap_in_use();
    }
    // After the first cycles have set up what lives for the process (the
    // simulated cores stay allocated), the heap stops growing.
    const size_t now = heap_in_use();
    EXPECT_LE(now, settled + 4096) << "heap grew by " << (now - settled) << " bytes over 180 cycles";
}

}  // namespace
