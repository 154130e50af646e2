// The test-vector and text-dump writer: the block format of its worked
// example, blocks written then read back, the options file, every text-dump
// form, a node's input and output vectors, and two core threads dumping into
// one file at once.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accmem.h"
#include "kesu_cff_util.h"
#include "ops_test_util.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder per test and a writer with nothing open and default settings.
class CffTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cff_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        reset();
    }
    void TearDown() override
    {
        reset();
        std::system(("rm -rf " + dir).c_str());
    }
    void reset()
    {
        CFF_UTIL *c = CFF_UTIL::getInstance();
        c->close_cff_files();
        c->close_txt_files();
        c->rpt_count_limit = -1, c->nodes_per_cff = -1, c->num_values_per_line = 32;
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Writes `text` as the options file and opens the test-vector files.
    int open_with_options(const char *text)
    {
        if (text != nullptr) std::ofstream(path("cff_dump_options.txt")) << text;
        return cff()->open_cff_files(path("inputs.cff").c_str(), path("output.cff").c_str());
    }
    static CFF_UTIL *cff() { return CFF_UTIL::getInstance(); }
    std::string dump(const std::vector<u8> &bytes, int n, u8 bits, bool sign)
    {
        const std::string p = path("dump.txt");
        FILE *fp = std::fopen(p.c_str(), "w");
        cff()->text_file_write_debug_dump(fp, bytes.data(), n, bits, sign, "T");
        std::fclose(fp);
        return slurp(p);
    }
    std::string dir;
};

const std::string kHeading = "\n ******************** T ******************** \n \n";

TEST_F(CffTest, BlockFormatOfTheWorkedExample)
{
    const std::string p = path("blocks.cff");
    FILE *fp = std::fopen(p.c_str(), "w");
    const u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    cff()->cff_file_write_buf_addr(fp, ten, 10, 1, 0x1000);
    cff()->cff_file_write_buf_addr(fp, ten, 4, 2, 0x2000);   // eight bytes: one line
    cff()->cff_file_write_buf_addr(fp, ten, 0, 1, 0x3000);   // nothing
    cff()->cff_file_write_buf_addr(fp, ten, -3, 1, 0x4000);  // nothing
    std::fclose(fp);
    EXPECT_EQ(slurp(p), "@00001000 \n0807060504030201\n0000000000000a09\n"
                        "@00002000 \n0807060504030201\n");
}

TEST_F(CffTest, BlocksReadBack)
{
    const std::string p = path("blocks.cff");
    const u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    FILE *fp = std::fopen(p.c_str(), "w");
    cff()->cff_file_write_buf_addr(fp, ten, 10, 1, 0x1000);
    std::fclose(fp);
    struct Case {
        int Nsamp;
        int want;
        const char *message;
    };
    for (const Case &c : {Case{10, 10, ""}, Case{12, 12, ""}, Case{20, 16, "ERROR: cff_file_read() "}}) {
        std::vector<u8> got(32, 0xEE);
        fp = std::fopen(p.c_str(), "r");
        opt::StdoutCapture cap;
        EXPECT_EQ(cff()->cff_file_read(fp, got.data(), c.Nsamp, 1), c.want) << c.Nsamp;
        std::fclose(fp);
        EXPECT_EQ(cap.text(), c.message);
        for (int i = 0; i < c.want; i++) EXPECT_EQ(got[i], i < 10 ? ten[i] : 0) << c.Nsamp << " byte " << i;
        EXPECT_EQ(got[c.want], 0xEE);
    }
    // A following block ends the read short with a message, and is read next.
    opt::rng r(8112);
    const std::vector<u8> second = opt::random_bytes(r, 36);
    fp = std::fopen(p.c_str(), "a");
    cff()->cff_file_write_buf_addr(fp, second.data(), 9, 4, 0x2000);
    std::fclose(fp);
    fp = std::fopen(p.c_str(), "r");
    std::vector<u8> got(64, 0);
    {
        opt::StdoutCapture cap;
        EXPECT_EQ(cff()->cff_file_read(fp, got.data(), 20, 1), 16);
        EXPECT_EQ(cap.text(), " ERROR: cff_file_read(): Not enough samples in file; samp2Read 4");
    }
    EXPECT_EQ(cff()->cff_file_read(fp, got.data(), 9, 4), 36);
    EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 36), second);
    {
        // Nothing left to read.
        opt::StdoutCapture cap;
        EXPECT_EQ(cff()->cff_file_read(fp, got.data(), 9, 4), -1);
        EXPECT_EQ(cap.text(), "ERROR: cff_file_read() ");
    }
    std::fclose(fp);
    // Words without an address line before the end: no block.
    fp = std::fopen(path("noaddr.cff").c_str(), "w+");
    std::fprintf(fp, "0807060504030201\n");
    std::rewind(fp);
    EXPECT_EQ(cff()->cff_file_read(fp, got.data(), 8, 1), 0);
    std::fclose(fp);
    // An empty file: nothing could be read.
    fp = std::fopen(path("empty.cff").c_str(), "w+");
    opt::StdoutCapture cap;
    EXPECT_EQ(cff()->cff_file_read(fp, got.data(), 8, 1), -1);
    EXPECT_EQ(cap.text(), "ERROR: cff_file_read() ");
    std::fclose(fp);
}

TEST_F(CffTest, RoundTripOfSeededBlocks)
{
    opt::rng r(8113);
    const std::string p = path("round.cff");
    std::vector<std::pair<std::vector<u8>, u8>> blocks;
    FILE *fp = std::fopen(p.c_str(), "w");
    for (int i = 0; i < 20; i++) {
        const u8 width = u8(1) << (r() % 3);
        const int n = 1 + int(r() % 40);
        blocks.push_back({opt::random_bytes(r, size_t(n) * width), width});
        cff()->cff_file_write_buf_addr(fp, blocks.back().first.data(), n, width, 0x100 * i);
    }
    std::fclose(fp);
    fp = std::fopen(p.c_str(), "r");
    for (const auto &b : blocks) {
        std::vector<u8> got(b.first.size() + 8, 0);
        const int n = int(b.first.size() / b.second);
        ASSERT_EQ(cff()->cff_file_read(fp, got.data(), n, b.second), int(b.first.size()));
        ASSERT_EQ(std::vector<u8>(got.begin(), got.begin() + b.first.size()), b.first);
    }
    std::fclose(fp);
    // Data lines without an address line.
    fp = std::fopen(p.c_str(), "w");
    std::fprintf(fp, "0807060504030201\n100f0e0d0c0b0a09\n");
    std::fclose(fp);
    fp = std::fopen(p.c_str(), "r");
    std::vector<u8> got(16, 0);
    EXPECT_EQ(cff()->cff_file_read_no_hdr(fp, got.data(), 7, 1), 0);
    EXPECT_EQ(cff()->cff_file_read_no_hdr(fp, got.data(), 16, 1), 16);
    for (int i = 0; i < 16; i++) EXPECT_EQ(got[i], i + 1);
    std::fclose(fp);
}

// Every sample width, including those that do not divide a word: a block is
// read back into a buffer of exactly its Nsamp x width bytes, whole and
// nothing past it.
TEST_F(CffTest, BlocksReadBackIntoBuffersOfTheirExactSize)
{
    opt::rng r(8114);
    const std::string p = path("widths.cff");
    for (const u8 width : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16}) {
        for (const int n : {1, 2, 3, 5, 7, 13}) {
            const std::vector<u8> block = opt::random_bytes(r, size_t(n) * width);
            FILE *fp = std::fopen(p.c_str(), "w");
            cff()->cff_file_write_buf_addr(fp, block.data(), n, width, 0x2000);
            std::fclose(fp);
            std::vector<u8> got(block.size(), 0xEE);
            fp = std::fopen(p.c_str(), "r");
            EXPECT_EQ(cff()->cff_file_read(fp, got.data(), n, width), int(block.size())) << int(width) << " x " << n;
            std::fclose(fp);
            EXPECT_EQ(got, block) << int(width) << " x " << n;
        }
    }
}

TEST_F(CffTest, OptionsFile)
{
    struct Case {
        const char *text;
        s32 rpt, nodes;
    };
    const Case cases[] = {
        {nullptr, -1, -1},       // no options file: the defaults stay
        {"2\n7\n", 2, 7},        // both settings
        {"300\n1500\n", -1, -1}, // out of range: ignored
        {"255\n1023\n", 255, 1023},
        {"x\n9\n", 0, 9},        // a first line without a number sets 0
        {"5\nnone\n", 5, 5},     // a second line without a number repeats the first
        {"4\n", 4, 4},           // a missing second line repeats the first
    };
    for (const Case &c : cases) {
        reset();
        std::remove(path("cff_dump_options.txt").c_str());
        ASSERT_EQ(open_with_options(c.text), 0);
        EXPECT_EQ(cff()->rpt_count_limit, c.rpt) << (c.text ? c.text : "(none)");
        EXPECT_EQ(cff()->nodes_per_cff, c.nodes) << (c.text ? c.text : "(none)");
    }
    // Files that cannot be opened are refused with their names.
    reset();
    opt::StdoutCapture cap;
    EXPECT_EQ(cff()->open_cff_files(path("no/such/inputs.cff").c_str(), path("out.cff").c_str()), -1);
    EXPECT_EQ(cff()->open_txt_files(path("in.txt").c_str(), path("no/out.txt").c_str(), nullptr, nullptr, nullptr,
                                    nullptr),
              -1);
    EXPECT_NE(cff()->inputtxtFilePtr, nullptr);  // opened before the failure, kept
    EXPECT_EQ(cff()->outputtxtFilePtr, nullptr);
    const std::string text = cap.text();
    EXPECT_NE(text.find("\n ERROR: Unable to open file " + path("no/such/inputs.cff") + " \n"), std::string::npos);
    EXPECT_NE(text.find("\n ERROR: Unable to open file " + path("no/out.txt") + " \n"), std::string::npos);
}

TEST_F(CffTest, TextDumpForms)
{
    const std::vector<u8> five{1, u8(-2), 3, u8(-4), 5};
    cff()->num_values_per_line = 2;
    EXPECT_EQ(dump(five, 5, 8, true), kHeading + "1 -2 \n3 -4 \n5 \n");
    EXPECT_EQ(dump(five, 5, 8, false), kHeading + "1 254 \n3 252 \n5 ");
    EXPECT_EQ(dump(five, 0, 8, true), kHeading + "\n");
    cff()->num_values_per_line = 32;
    // One sample.
    EXPECT_EQ(dump({0xFE, 0xFF, 0xFF, 0xFF}, 1, 32, true), kHeading + "-2 \n\n");
    EXPECT_EQ(dump({0xFE, 0xFF}, 1, 16, true), kHeading + "-2 \n");
    EXPECT_EQ(dump({7, 0, 0, 0}, 1, 32, false), kHeading + "7\n");
    EXPECT_EQ(dump({7}, 1, 8, false), kHeading + "7 ");
    // 16- and 32-bit values.
    EXPECT_EQ(dump({0x00, 0x80, 0xFF, 0x7F}, 2, 16, true), kHeading + "-32768 32767 \n");
    // Packed widths: a signed 6-bit 0x3F is -1; 12-bit 0x800 and 0x7FF.
    EXPECT_EQ(dump({0x3F, 0x00, 0x00}, 4, 6, true), kHeading + "-1 0 0 0 ");
    EXPECT_EQ(dump({0x00, 0xF8, 0x7F}, 2, 12, true), kHeading + "-2048 2047 ");
    EXPECT_EQ(dump({0x00, 0xF8, 0x7F}, 2, 12, false), kHeading + "2048 2047 ");
    // Sample 2 crosses the byte boundary: its top bit is bit 0 of the second byte.
    EXPECT_EQ(dump({0xD1, 0x03}, 5, 3, false), kHeading + "1 2 7 1 0 ");
    // Four-bit values print whole bytes; 17- to 24-bit widths only the heading.
    EXPECT_EQ(dump({0x21, 0x43, 0x65, 0x87}, 8, 4, false), kHeading + "33 67 101 135 ");
    EXPECT_EQ(dump({1, 2, 3}, 1, 24, true), kHeading);
    EXPECT_EQ(dump({1}, 1, 0, true), kHeading);
    // A negative count is no count at every width, packed or not; the buffer
    // holds one byte.
    for (const u8 bits : {3, 4, 6, 8, 10, 12, 16, 32}) {
        for (const bool sign : {false, true}) {
            EXPECT_EQ(dump({0x5A}, -1, bits, sign), dump({0x5A}, 0, bits, sign)) << int(bits);
            EXPECT_EQ(dump({0x5A}, INT_MIN, bits, sign), dump({0x5A}, 0, bits, sign)) << int(bits);
        }
    }

    // The dump mode picks the file; an unopened file or another mode writes nothing.
    ASSERT_EQ(cff()->open_txt_files(path("in.txt").c_str(), path("out.txt").c_str(), nullptr, path("pp.txt").c_str(),
                                    nullptr, nullptr),
              0);
    const u8 one = 9;
    cff()->file_write_test_txt_fmt(&one, 1, 8, false, "T", OUTPUT_DUMP);
    cff()->file_write_test_txt_fmt(&one, 1, 8, false, "T", WEIGHT_DUMP);
    cff()->file_write_test_txt_fmt(&one, 1, 8, false, "T", static_cast<Kesu6_debug_dump_mode_t>(7));
    cff()->file_write_txt_fmt("node %d", 3);
    cff()->close_txt_files();
    EXPECT_EQ(slurp(path("in.txt")), "node 3");
    EXPECT_EQ(slurp(path("out.txt")), kHeading + "9 node 3");
    EXPECT_EQ(slurp(path("pp.txt")), "node 3");
}

// A 2 x 3 x 8 convolution-family node in memory below 4 GB.
struct NodeFixture {
    opt::Node n{CV_FLIP_OP, 8, true, 8, true, 8, true};
    u8 *mem = static_cast<u8 *>(accmem_alloc(4096, 64));
    NodeFixture()
    {
        for (int i = 0; i < 4096; i++) mem[i] = static_cast<u8>(i);
        n.set(KESU_CFG_in_x, 2).set(KESU_CFG_in_y, 1).set(KESU_CFG_in_channels, 1).set(KESU_CFG_CV_cfg_param, 1);
        n.set(KESU_CFG_no_channel_slicing_in, 1);
        n.set(KESU_CFG_inputAddr, static_cast<int64_t>(reinterpret_cast<uintptr_t>(mem) / 16));
        n.set(KESU_CFG_outputAddr, static_cast<int64_t>((reinterpret_cast<uintptr_t>(mem) + 1024) / 16));
        n.set(KESU_CFG_job_rpt_cnt, 9);
    }
    ~NodeFixture() { accmem_free(mem); }
    const Kesu_HW_Config_V6 *cfg() const { return &n.cfg; }
    // Serves the fixture's memory and refuses anything outside it.
    Kesu_CffOperandReader reader() const
    {
        return [this](Kesu_CffOperand, u64 addr, u64 size, std::vector<u8> *bytes) {
            const u64 lo = reinterpret_cast<uintptr_t>(mem);
            if (addr < lo || size > 4096 || addr - lo > 4096 - size) return false;
            bytes->assign(mem + (addr - lo), mem + (addr - lo) + size);
            return true;
        };
    }
    u64 addr(u32 off) const { return reinterpret_cast<uintptr_t>(mem) + off; }
};

std::string hex_addr(u64 a)
{
    char b[32];
    std::snprintf(b, sizeof b, "@%08llx \n", static_cast<unsigned long long>(a));
    return b;
}

TEST_F(CffTest, NodeInputAndOutputVectors)
{
    NodeFixture f;
    ASSERT_EQ(open_with_options("1\n"), 0);
    // Repetitions 0 and 1 are written, 2 is not; only repetition 0 has the configuration.
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, nullptr, true, 0x12340, 0, f.reader());
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, nullptr, false, 0x12340, 1, f.reader());
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, nullptr, false, 0x12340, 2, f.reader());
    // After a loop-back node there is no input block.
    opt::Node prev(CONV_OP, 8, true, 8, true, 8, true);
    prev.set(KESU_CFG_loopback_en, 1);
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, &prev.cfg, false, 0x12340, 0, f.reader());
    const u32 saved[2] = {0x11223344, 0x55667788};
    cff()->file_write_test_outputs_CFF_fmt(f.cfg(), 0, true, saved, 0, f.reader());
    cff()->file_write_test_outputs_CFF_fmt(f.cfg(), 0, true, saved, 5, f.reader());
    cff()->close_cff_files();

    const std::string in = slurp(path("inputs.cff"));
    // The configuration block shows job_rpt_cnt as the limit; the record keeps 9.
    opt::Node shown = f.n;
    shown.set(KESU_CFG_job_rpt_cnt, 1);
    std::string cfg_block = hex_addr(0x12340);
    for (int w = 0; w < 16; w++) {
        unsigned long long word = 0;
        std::memcpy(&word, reinterpret_cast<const u8 *>(&shown.cfg) + 8 * w, 8);
        char b[24];
        std::snprintf(b, sizeof b, "%016llx\n", word);
        cfg_block += b;
    }
    EXPECT_EQ(f.n.get(KESU_CFG_job_rpt_cnt), 9u);
    // The input: 2 rows of 3 pixels of 8 channels, 48 bytes.
    std::string input_block = hex_addr(f.addr(0));
    for (int w = 0; w < 6; w++) {
        unsigned long long word = 0;
        for (int b = 7; b >= 0; b--) word = word << 8 | f.mem[8 * w + b];
        char line[24];
        std::snprintf(line, sizeof line, "%016llx\n", word);
        input_block += line;
    }
    const std::string roi = hex_addr(0) + "0000000000000000\n";
    EXPECT_EQ(in, cfg_block + input_block + roi + input_block + roi + roi);

    // The output: 48 bytes at the output address; repetition 5 has no test
    // vectors beyond the limit.
    const std::string out = slurp(path("output.cff"));
    EXPECT_EQ(out.rfind(hex_addr(f.addr(1024)), 0), 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 6);
}

// The operands come from the reader, at the configuration's addresses, never
// from host memory there: a reader serving other bytes is what the blocks
// show, and a refused read leaves its block out (here an input address of
// 0x100, where no memory lies).
TEST_F(CffTest, NodeVectorsReadThroughTheReader)
{
    NodeFixture f;
    ASSERT_EQ(open_with_options(nullptr), 0);
    std::vector<std::pair<u64, u64>> asked;
    const Kesu_CffOperandReader served = [&](Kesu_CffOperand, u64 addr, u64 size, std::vector<u8> *bytes) {
        asked.emplace_back(addr, size);
        bytes->assign(size, 0xA5);
        return true;
    };
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, nullptr, false, 0x12340, 0, served);
    cff()->file_write_test_outputs_CFF_fmt(f.cfg(), 0, true, nullptr, 0, served);
    EXPECT_EQ(asked, (std::vector<std::pair<u64, u64>>{{f.addr(0), 48}, {f.addr(1024), 48}}));
    const Kesu_CffOperandReader refused = [](Kesu_CffOperand, u64, u64, std::vector<u8> *) { return false; };
    f.n.set(KESU_CFG_inputAddr, 0x10).set(KESU_CFG_outputAddr, 0x10);
    cff()->file_write_test_inputs_CFF_fmt(f.cfg(), nullptr, nullptr, false, 0x12340, 0, refused);
    cff()->file_write_test_outputs_CFF_fmt(f.cfg(), 0, true, nullptr, 0, refused);
    cff()->close_cff_files();
    const std::string a5 = "a5a5a5a5a5a5a5a5\n";
    std::string served_block = a5 + a5 + a5 + a5 + a5 + a5;
    const std::string roi = hex_addr(0) + "0000000000000000\n";
    EXPECT_EQ(slurp(path("inputs.cff")), hex_addr(f.addr(0)) + served_block + roi + roi);
    EXPECT_EQ(slurp(path("output.cff")), hex_addr(f.addr(1024)) + served_block);
}

TEST_F(CffTest, TwoCoreThreadsDumpIntoOneFile)
{
    ASSERT_EQ(cff()->open_txt_files(path("in.txt").c_str(), path("out.txt").c_str(), nullptr, nullptr, nullptr,
                                    nullptr),
              0);
    constexpr int kDumps = 300;
    auto core = [](int id) {
        CFF_UTIL *c = CFF_UTIL::getInstance();
        const std::vector<u8> values(16, static_cast<u8>(id));
        for (int i = 0; i < kDumps; i++) {
            c->file_write_test_txt_fmt(values.data(), 16, 8, false, id == 0 ? "core0" : "core1", OUTPUT_DUMP);
            c->file_write_txt_fmt("\n======== End of processing of node id %d op Type %d", i, id);
        }
    };
    std::thread a(core, 0), b(core, 1);
    a.join();
    b.join();
    cff()->close_txt_files();
    const std::string out = slurp(path("out.txt"));
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(" core0 "), size_t(kDumps));
    EXPECT_EQ(count(" core1 "), size_t(kDumps));
    EXPECT_EQ(count("======== End of processing"), size_t(2 * kDumps));
    EXPECT_EQ(count("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "), size_t(kDumps));
    EXPECT_EQ(count("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 "), size_t(kDumps));
}

TEST(CffInstance, OneInstanceForBothCores)
{
    CFF_UTIL *seen[2] = {};
    std::thread a([&] { seen[0] = CFF_UTIL::getInstance(); }), b([&] { seen[1] = CFF_UTIL::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], CFF_UTIL::getInstance());
}

}  // namespace
