// The operators' and the post-processing's text dumps: with the writer's text
// files open, one small node of each kind writes its titled dumps, with the
// sample counts and values worked by hand, into the input, output, weight and
// post-processing files; with the files closed, or only one of the two that
// enable the dumps open, nothing is written and the results are the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "conv_ref.h"
#include "core_test_util.h"
#include "kesu_cff_util.h"
#include "kesu_cv_op.h"
#include "kesu_dotprod_op.h"
#include "kesu_gemm_op.h"
#include "pp_test_util.h"

namespace {

using opt::Node;

struct Dump {
    std::string title;
    std::vector<long long> values;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits a dump file at its headings ("\n **** title **** \n \n") into titled value lists.
std::vector<Dump> parse(const std::string &text)
{
    const std::string head = "\n ******************** ", tail = " ******************** \n \n";
    std::vector<Dump> out;
    size_t pos = text.find(head);
    while (pos != std::string::npos) {
        const size_t t0 = pos + head.size(), t1 = text.find(tail, t0);
        if (t1 == std::string::npos) break;
        const size_t body = t1 + tail.size(), next = text.find(head, body);
        Dump d{text.substr(t0, t1 - t0), {}};
        std::istringstream values(text.substr(body, next == std::string::npos ? std::string::npos : next - body));
        for (long long v; values >> v;) d.values.push_back(v);
        out.push_back(std::move(d));
        pos = next;
    }
    return out;
}

std::vector<std::string> titles(const std::vector<Dump> &dumps)
{
    std::vector<std::string> t;
    for (const Dump &d : dumps) t.push_back(d.title);
    return t;
}

// The dump of `title` (the first one when there are several).
const Dump &find(const std::vector<Dump> &dumps, const std::string &title)
{
    for (const Dump &d : dumps)
        if (d.title == title) return d;
    static const Dump none{"(missing)", {}};
    ADD_FAILURE() << "no dump titled \"" << title << "\"";
    return none;
}

// A fresh folder per test holding the four text files, opened through the
// writer; every test closes them before it reads them (the writer is process-wide).
class DumpTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kesu_dumps_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        CFF_UTIL::getInstance()->num_values_per_line = 32;
    }
    void TearDown() override
    {
        CFF_UTIL *c = CFF_UTIL::getInstance();
        c->close_txt_files();
        c->num_values_per_line = 32;
        std::system(("rm -rf " + dir).c_str());
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    void open(bool output = true)
    {
        ASSERT_EQ(CFF_UTIL::getInstance()->open_txt_files(path("in.txt").c_str(),
                                                          output ? path("out.txt").c_str() : nullptr,
                                                          path("wgt.txt").c_str(), path("pp.txt").c_str(), nullptr,
                                                          nullptr),
                  0);
    }
    // Closes the files and reads them back.
    void finish()
    {
        CFF_UTIL::getInstance()->close_txt_files();
        in = parse(slurp(path("in.txt")));
        out = parse(slurp(path("out.txt")));
        wgt = parse(slurp(path("wgt.txt")));
        pp = parse(slurp(path("pp.txt")));
    }
    std::string dir;
    std::vector<Dump> in, out, wgt, pp;
};

using Titles = std::vector<std::string>;

// ---- GEMM and dot product: input and weights before, results after ------

TEST_F(DumpTest, GemmAndDotProductDumpInputWeightsAndOutputWorkedByHand)
{
    // Two rows of four samples against two weight rows. The matrix product
    // gives row 0: 1-2+3+4 = 6 and 1-3 = -2, row 1: 5+6-7+8 = 12 and 5+7 = 12;
    // the row-wise dot product pairs row r with weight row r only: 6 and 12.
    struct Case {
        u32 type;
        const char *prefix;
        std::vector<long long> results;
    };
    const Case cases[] = {{GEMM_V2_OP, "GEMM OP", {6, -2, 12, 12}}, {ROW_WISE_DOT_PRODUCT, "Dot product OP", {6, 12}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        Node n(c.type, 8, true, 8, true, 32, true);
        n.dims(2, 2, 4);
        std::unique_ptr<Kesu_Operator> op;
        if (c.type == GEMM_V2_OP) op = std::make_unique<Kesu_GEMM_Op>(n.ptr());
        else op = std::make_unique<Kesu_DotProd_Op>(n.ptr());
        s8 x[8] = {1, -2, 3, 4, 5, 6, -7, 8};
        s8 w[8] = {1, 1, 1, 1, 1, 0, -1, 0};
        s32 acc[4] = {};
        open();
        ASSERT_EQ(op->Process(x, w, acc), KESU_SUCCESS);
        finish();
        const std::string p = c.prefix;
        ASSERT_EQ(titles(in), Titles{p + " input"});
        EXPECT_EQ(in[0].values, (std::vector<long long>{1, -2, 3, 4, 5, 6, -7, 8}));
        ASSERT_EQ(titles(wgt), Titles{p + " weight"});
        EXPECT_EQ(wgt[0].values, (std::vector<long long>{1, 1, 1, 1, 1, 0, -1, 0}));
        ASSERT_EQ(titles(out), Titles{p + " output"});
        EXPECT_EQ(out[0].values, c.results);
        EXPECT_TRUE(pp.empty());
    }
}

TEST_F(DumpTest, GemmDumpsOnlyTheSamplesLeftAfterTheSkip)
{
    // K 4 with one skipped sample at the front: rows of 3 samples.
    Node n(GEMM_V2_OP, 8, false, 8, false, 32, true);
    n.dims(1, 2, 4).set(KESU_CFG_front_skip_cnt_in, 1);
    Kesu_GEMM_Op op(n.ptr());
    ASSERT_EQ(op.K_skip, 1u);
    u8 x[3] = {200, 1, 2};
    u8 w[6] = {1, 0, 0, 0, 1, 1};
    s32 acc[2] = {};
    open();
    ASSERT_EQ(op.Process(x, w, acc), KESU_SUCCESS);
    finish();
    EXPECT_EQ(find(in, "GEMM OP input").values, (std::vector<long long>{200, 1, 2}));
    EXPECT_EQ(find(wgt, "GEMM OP weight").values.size(), 6u);
    EXPECT_EQ(find(out, "GEMM OP output").values, (std::vector<long long>{200, 3}));
}

// ---- convolution processing ---------------------------------------------

// 2 x 2 pixels of 8 channels, value (pixel x 10 + channel).
std::vector<u8> pixel_ramp(u32 pixels, u32 C)
{
    std::vector<u8> v(size_t(pixels) * C);
    for (u32 p = 0; p < pixels; p++)
        for (u32 c = 0; c < C; c++) v[size_t(p) * C + c] = static_cast<u8>(p * 10 + c);
    return v;
}

TEST_F(DumpTest, ConvolutionDumpsEachStepWorkedByHand)
{
    // 1 x 1 kernels, one column of padding on the left: the output is 3 x 2
    // pixels, the first column zeros, the others the input channel k.
    convref::Geo g;
    g.Ci = g.Co = 8, g.Xi = g.Yi = 2, g.Kx = g.Ky = 1, g.pl = 1;
    const Node n = convref::node(g);
    auto op = kesu_make_conv_family_op(n.ptr());
    ASSERT_EQ(op->constraints_check(), KESU_SUCCESS);
    std::vector<u8> x = pixel_ramp(4, 8);
    const u32 row = convref::kernel_row(g);  // 8 taps and 8 padding samples
    ASSERT_EQ(row, 16u);
    std::vector<u8> w(size_t(8) * row, 0);
    for (u32 k = 0; k < 8; k++) w[k * row + k] = 1;
    std::vector<u8> acc(6 * 8 * 4 + 64, 0);
    open();
    ASSERT_EQ(op->Process(x.data(), w.data(), acc.data()), KESU_SUCCESS);
    finish();
    ASSERT_EQ(titles(in), (Titles{"Convolution/Pooling OP input", "Input after padding", "IM2COL output"}));
    std::vector<long long> xv(x.begin(), x.end());
    EXPECT_EQ(in[0].values, xv);
    // The padded image: 3 x 2 pixels, a zero pixel before each input row.
    ASSERT_EQ(in[1].values.size(), 48u);
    for (u32 c = 0; c < 8; c++) {
        EXPECT_EQ(in[1].values[c], 0);
        EXPECT_EQ(in[1].values[8 + c], c);           // pixel 0
        EXPECT_EQ(in[1].values[3 * 8 + 8 + c], 20 + c);  // pixel 2 (row 1, column 0)
    }
    // One im2col row of 16 samples per output pixel: the tap, then 8 zeros.
    ASSERT_EQ(in[2].values.size(), 6u * 16);
    EXPECT_EQ(in[2].values[16 + 7], 7);
    EXPECT_EQ(in[2].values[16 + 8], 0);
    EXPECT_EQ(in[2].values[5 * 16 + 1], 31);
    ASSERT_EQ(titles(wgt), Titles{"Convolution/Pooling OP weight"});
    EXPECT_EQ(wgt[0].values.size(), 8u * 16);
    EXPECT_EQ(wgt[0].values[3 * 16 + 3], 1);
    ASSERT_EQ(titles(out), Titles{"Convolution/Pooling output"});
    ASSERT_EQ(out[0].values.size(), 48u);
    for (u32 p = 0; p < 6; p++)
        for (u32 k = 0; k < 8; k++) {
            const u32 col = p % 3, in_pixel = (p / 3) * 2 + col - 1;
            EXPECT_EQ(out[0].values[p * 8 + k], col == 0 ? 0 : in_pixel * 10 + k) << p << " " << k;
        }
}

TEST_F(DumpTest, ConvolutionFamilyDumpTitlesAndCounts)
{
    struct Case {
        const char *name;
        convref::Geo g;
        Titles in, wgt, out;
        std::vector<size_t> in_counts, wgt_counts;
    };
    std::vector<Case> cases;
    {
        // Two groups of 8 channels and 8 kernels, 2 x 2 pixels, 1 x 1 kernels.
        Case c{"grouped", {}, {}, {}, {}, {}, {}};
        c.g.Ci = c.g.Co = 16, c.g.grp_in = c.g.grp_k = 8, c.g.Xi = c.g.Yi = 2, c.g.Kx = c.g.Ky = 1, c.g.sliced = true;
        c.in = {"Convolution/Pooling OP group input", "Input after padding", "IM2COL output",
                "Convolution/Pooling OP group input", "Input after padding", "IM2COL output"};
        c.in_counts = {32, 32, 64, 32, 32, 64};
        c.wgt = {"Convolution/Pooling OP group weight", "Convolution/Pooling OP group weight"};
        c.wgt_counts = {128, 128};
        c.out = {"Convolution/Pooling output"};
        cases.push_back(c);
    }
    {
        // A 2 x 2 max pool over 3 x 2 pixels: no weights, no im2col rows.
        Case c{"maxpool", {}, {}, {}, {}, {}, {}};
        c.g.type = MAXPOOL_OP, c.g.Ci = c.g.Co = 8, c.g.Xi = 3, c.g.Yi = 2, c.g.Kx = c.g.Ky = 2;
        c.in = {"Convolution/Pooling OP input"};
        c.in_counts = {48};
        c.out = {"Convolution/Pooling output"};
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Node n = convref::node(c.g);
        auto op = kesu_make_conv_family_op(n.ptr());
        {
            opt::StdoutCapture quiet;
            ASSERT_EQ(op->constraints_check(), KESU_SUCCESS) << quiet.text();
        }
        opt::rng r(7);
        const convref::Tensor t = convref::random_tensor(r, c.g.Yi, c.g.Xi, c.g.Ci, 8, true);
        std::vector<u8> x = convref::stage(t, 8, c.g.sliced);
        x.resize(x.size() + 256, 0);
        std::vector<u8> w(size_t(c.g.Co) * 64, 1);
        std::vector<u8> acc(4096, 0);
        open();
        ASSERT_EQ(op->Process(x.data(), w.data(), acc.data()), KESU_SUCCESS);
        finish();
        ASSERT_EQ(titles(in), c.in);
        for (size_t i = 0; i < c.in_counts.size(); i++) EXPECT_EQ(in[i].values.size(), c.in_counts[i]) << i;
        ASSERT_EQ(titles(wgt), c.wgt);
        for (size_t i = 0; i < c.wgt_counts.size(); i++) EXPECT_EQ(wgt[i].values.size(), c.wgt_counts[i]) << i;
        ASSERT_EQ(titles(out), c.out);
        EXPECT_EQ(out[0].values.size(), size_t(op->Co) * op->Xo * op->Yo);
    }
}

TEST_F(DumpTest, DirectPostProcessingDumpsItsInputAsTheOutputFromTheComputeUnit)
{
    Node n(DIRECT_POST_PROC_OP, 8, true, 8, true, 8, true);
    n.set(KESU_CFG_in_channels, convref::ci_code(8)).set(KESU_CFG_in_x, 1).set(KESU_CFG_in_y, 0);
    n.set(KESU_CFG_no_channel_slicing_in, 1);
    auto op = kesu_make_conv_family_op(n.ptr());
    std::vector<u8> x(16, 0), acc(128, 0);
    x[0] = 0xFF, x[15] = 0x80;
    open();
    ASSERT_EQ(op->Process(x.data(), nullptr, acc.data()), KESU_SUCCESS);
    finish();
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(titles(out), Titles{"Direct PP output from CU"});
    ASSERT_EQ(out[0].values.size(), 16u);
    EXPECT_EQ(out[0].values[0], -1);
    EXPECT_EQ(out[0].values[15], -128);
}

// ---- post-processing stages ---------------------------------------------

TEST_F(DumpTest, PostProcessingDumpsEveryStageThatRuns)
{
    // 100 x 3 = 300, (300+8)>>4 = 19, +10 = 29, (29x5+2)>>2 = 36, +3 = 39;
    // -37 x -2 = 74, (74+8)>>4 = 5, -7 = -2, (-10+2)>>2 = -2, +3 = 1.
    Node n = ppt::gemm_node(1, 2, 8, true);
    n.set(KESU_CFG_BN_Scaling_mode, 1).set(KESU_CFG_BN_shift_r, 1);
    n.set(KESU_CFG_bias_en, 1).set(KESU_CFG_quantization_en, 1);
    n.set(KESU_CFG_quantizationScale, 5).set(KESU_CFG_Quant_shift_r, 2).set(KESU_CFG_quantizationOffset, 3);
    n.set(KESU_CFG_gemm_out_tran, 1);
    std::vector<s32> acc = {100, -37};
    acc.resize(16);
    open();
    ppt::GemmRun r(n, acc, {10, -7}, {ppt::halves(3, 0), ppt::halves(-2, 0)});
    ASSERT_EQ(r.result, KESU_SUCCESS);
    finish();
    ASSERT_EQ(titles(pp), (Titles{"Scaling block output", "Bias block output", "Final output after minmax block",
                                  "Output after GEMM transpose"}));
    EXPECT_EQ(pp[0].values, (std::vector<long long>{19, 5}));
    EXPECT_EQ(pp[1].values, (std::vector<long long>{29, -2}));
    EXPECT_EQ(pp[2].values, (std::vector<long long>{39, 1}));  // 8-bit results
    EXPECT_EQ(pp[3].values, (std::vector<long long>{39, 1}));
    EXPECT_TRUE(in.empty() && out.empty() && wgt.empty());
}

TEST_F(DumpTest, PostProcessingDumpsTheActivationAndUnsignedResults)
{
    // RELU with a pass-through slope: the activation stage leaves the
    // accumulators, the quantiser clears the negative one.
    Node n = ppt::gemm_node(1, 2, 8, false);
    n.set(KESU_CFG_actv_sel, RELU).set(KESU_CFG_Quant_shift_r, 11);
    std::vector<s32> acc = {200, -7};
    acc.resize(16);
    open();
    ppt::GemmRun r(n, acc);
    ASSERT_EQ(r.result, KESU_SUCCESS);
    finish();
    ASSERT_EQ(titles(pp), (Titles{"Activation function block output", "Final output after minmax block"}));
    EXPECT_EQ(pp[0].values, (std::vector<long long>{200, -7}));
    EXPECT_EQ(pp[1].values, (std::vector<long long>{200, 0}));
}

// ---- element-wise --------------------------------------------------------

TEST_F(DumpTest, ElementwiseAddDumpsInputWeightAndOutput)
{
    constexpr u32 N = 2, K = 16;
    coretest::Harness h;
    Node n = coretest::ew_node(ELEMENTWISE_ADD, N, K);
    h.place(n);
    // Input i - 8 and weight 2i give sums 3i - 8, all inside the 8-bit range.
    std::vector<u8> x(N * K), w(N * K);
    std::vector<long long> xv, wv, sums;
    for (u32 i = 0; i < N * K; i++) {
        x[i] = static_cast<u8>(s8(int(i) - 8)), w[i] = static_cast<u8>(2 * i);
        xv.push_back(int(i) - 8), wv.push_back(2 * i), sums.push_back(3 * int(i) - 8);
    }
    h.put(coretest::kIn, x);
    h.put(coretest::kWgt, w);
    open();
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    finish();
    ASSERT_EQ(titles(in), Titles{"Elementwise ADD/SUB OP input"});
    EXPECT_EQ(in[0].values, xv);
    ASSERT_EQ(titles(wgt), Titles{"Elementwise ADD/SUB OP weight"});
    EXPECT_EQ(wgt[0].values, wv);
    ASSERT_EQ(titles(out), Titles{"Elementwise output"});
    EXPECT_EQ(out[0].values, sums);
    // The post-processing of the node dumps its quantised results.
    EXPECT_EQ(titles(pp), Titles{"Final output after minmax block"});
}

TEST_F(DumpTest, ElementwiseConstantAndFifoDumps)
{
    constexpr u32 N = 2, K = 16;
    // Row 0 holds 0 to 15, row 1 100 down to 85: row maxima 15 and 100.
    std::vector<u8> x(N * K);
    for (u32 i = 0; i < K; i++) x[i] = static_cast<u8>(i), x[K + i] = static_cast<u8>(100 - i);
    struct Case {
        const char *name;
        u32 type;
        bool scalar, row_softmax;
        const char *title;
        std::vector<long long> head;  // the first values of the weight dump
        size_t count;
    };
    const Case cases[] = {
        {"scalar add", ELEMENTWISE_ADD, true, false, "Elementwise ADD/SUB OP constant weight", {-16}, 1},
        {"scalar multiply", ELEMENTWISE_MUL, true, false, "Elementwise MUL OP constant weight", {-16}, 1},
        // The minimum's operand is the one constant, not an array of K x N.
        {"scalar minimum", ELEMENTWISE_MIN, true, false, "Elementwise MIN/MAX OP weight", {-16}, 1},
        // Row softmax: the row maxima lead a FIFO of 64 entries.
        {"row softmax", ELEMENTWISE_SUB, false, true, "Elementwise ADD/SUB OP FIFO weight", {15, 100, 0}, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        coretest::Harness h;
        Node n = coretest::ew_node(c.type, N, K);
        h.place(n, false);
        h.put(coretest::kIn, x);
        if (c.scalar) n.set(KESU_CFG_elementwise_const_enable, 1).set(KESU_CFG_EW_scalar_const, 0xF0);
        if (c.row_softmax) n.set(KESU_CFG_softmax_en, 1).set(KESU_CFG_row_based_en, 1);
        open();
        ASSERT_EQ(h.run(n), KESU_SUCCESS);
        finish();
        ASSERT_EQ(titles(wgt), Titles{c.title});
        ASSERT_EQ(wgt[0].values.size(), c.count);
        EXPECT_EQ(std::vector<long long>(wgt[0].values.begin(), wgt[0].values.begin() + c.head.size()), c.head);
        EXPECT_EQ(find(in, titles(in).empty() ? "" : titles(in)[0]).values.size(), size_t(N) * K);
        EXPECT_EQ(find(out, "Elementwise output").values.size(), size_t(N) * K);
    }
}

TEST_F(DumpTest, ElementwiseOutputDumpCoversWholeRowsOfK)
{
    // One skipped sample at the front: the kernel writes rows of K - 1 results,
    // the output dump shows K x N values of the output buffer.
    constexpr u32 N = 2, K = 16;
    coretest::Harness h;
    Node n = coretest::ew_node(ELEMENTWISE_MAX, N, K);
    n.set(KESU_CFG_front_skip_cnt_in, 1);
    h.place(n);
    open();
    ASSERT_EQ(h.run(n), KESU_SUCCESS);
    finish();
    EXPECT_EQ(find(in, "Elementwise MIN/MAX OP input").values.size(), size_t(N) * (K - 1));
    EXPECT_EQ(find(wgt, "Elementwise MIN/MAX OP weight").values.size(), size_t(N) * (K - 1));
    EXPECT_EQ(find(out, "Elementwise output").values.size(), size_t(N) * K);
}

// ---- closed files ----------------------------------------------------------

// Runs one node of each kind through the core and returns every output byte.
std::vector<u8> run_each_kind()
{
    std::vector<u8> all;
    {
        coretest::Harness h;
        Node n = coretest::ew_node(ELEMENTWISE_ADD, 2, 16);
        h.place(n);
        h.put(coretest::kIn, pixel_ramp(4, 8));
        h.put(coretest::kWgt, std::vector<u8>(32, 3));
        EXPECT_EQ(h.run(n), KESU_SUCCESS);
        const auto o = h.get(coretest::kOut, 128);
        all.insert(all.end(), o.begin(), o.end());
    }
    for (u32 type : {u32(GEMM_V2_OP), u32(ROW_WISE_DOT_PRODUCT)}) {
        Node n(type, 8, true, 8, true, 32, true);
        n.dims(2, 2, 4);
        std::unique_ptr<Kesu_Operator> op;
        if (type == GEMM_V2_OP) op = std::make_unique<Kesu_GEMM_Op>(n.ptr());
        else op = std::make_unique<Kesu_DotProd_Op>(n.ptr());
        s8 x[8] = {1, -2, 3, 4, 5, 6, -7, 8}, w[8] = {1, 1, 1, 1, 1, 0, -1, 0};
        u8 acc[16] = {};
        EXPECT_EQ(op->Process(x, w, acc), KESU_SUCCESS);
        all.insert(all.end(), acc, acc + 16);
    }
    {
        convref::Geo g;
        g.Ci = g.Co = 8, g.Xi = g.Yi = 2, g.Kx = g.Ky = 1, g.pl = 1;
        const Node n = convref::node(g);
        auto op = kesu_make_conv_family_op(n.ptr());
        std::vector<u8> x = pixel_ramp(4, 8), w(128, 1), acc(6 * 8 * 4, 0);
        EXPECT_EQ(op->Process(x.data(), w.data(), acc.data()), KESU_SUCCESS);
        all.insert(all.end(), acc.begin(), acc.end());
    }
    return all;
}

TEST_F(DumpTest, ClosedOrHalfOpenFilesReceiveNothingAndResultsDoNotChange)
{
    const std::vector<u8> closed = run_each_kind();
    // Only the input, weight and post-processing files open: the dumps need
    // both the input and the output file, so none is written.
    open(false);
    EXPECT_EQ(run_each_kind(), closed);
    CFF_UTIL::getInstance()->close_txt_files();
    EXPECT_EQ(slurp(path("in.txt")), "");
    EXPECT_EQ(slurp(path("wgt.txt")), "");
    EXPECT_EQ(slurp(path("pp.txt")), "");
    // With every file open the results are the same as without dumps.
    open();
    EXPECT_EQ(run_each_kind(), closed);
    finish();
    EXPECT_FALSE(in.empty() || out.empty() || wgt.empty() || pp.empty());
}

}  // namespace
