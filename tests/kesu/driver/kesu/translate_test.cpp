// Client-side translation of a job's node chain: every buffer kind, the
// loopback and repeat-list rules, completion marking, partial mode and the
// address limits (unaligned, at or above 4 GB, outside the registered buffers,
// endless chains).
#include <sys/mman.h>

#include <functional>

#include "driver_test_util.h"

namespace {

// Returns the raw unsigned bits. The signed field scaleBufOffset is read through
// kesu_cfg_field_get instead, since the tests expect negative values there, such as -32.
uint32_t field(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }
void set(Kesu_HW_Config_V6 *cfg, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(cfg, f, v); }

// n node configurations in low memory, their per-node records chained in
// order, and distinct buffers per node.
struct Chain {
    // One block holds everything the chain points to: configurations from offset 0, inputs from
    // 0x4000, outputs from 0x6000, weights from 0x8000. Tests place bias at 0xA000, scales at
    // 0xA400 and the coprocessor record at 0xC000, so a new buffer must stay clear of these.
    LowMem mem{1u << 16, 4096};
    // The records point at one another, so the vector is sized once in the constructor. Growing it
    // later could move the records and leave next_virt_addr_info_ptr dangling.
    std::vector<kesu_config_virt_addr_info_t> recs;

    // Room for 32 nodes: inputs are 0x100 apart in a 0x2000 range, so the input of a 33rd node
    // would land on 0x6000, the output of node 0.
    explicit Chain(size_t n) : recs(n)
    {
        for (size_t i = 0; i < n; i++) {
            kesu_config_virt_addr_info_t &r = recs[i];
            r.config_ptr = cfg(i);
            // A null link on the last record is what ends the walk; CyclicChainIsRefused replaces
            // it to build an endless chain.
            r.next_virt_addr_info_ptr = i + 1 < n ? &recs[i + 1] : nullptr;
            // The 0x100 spacing keeps the addresses multiples of 16, the unit in which input,
            // output and weight addresses are stored. Bias, scale and coprocessor addresses are
            // left unset here, so a test that needs one has to fill it in.
            r.inputAddr = mem.addr32(0x4000 + i * 0x100);
            r.outputAddr = mem.addr32(0x6000 + i * 0x100);
            r.weightAddr = mem.addr32(0x8000 + i * 0x100);
            set(cfg(i), KESU_CFG_nodeID, (int64_t)(10 + i));
            set(cfg(i), KESU_CFG_actv_sel, DISABLE_ACT);
        }
    }
    // The 128-byte stride keeps the configurations on 64-byte boundaries as long as the block
    // itself starts on one. The link field counts in 64-byte units, so neighbouring nodes are 2
    // units apart.
    Kesu_HW_Config_V6 *cfg(size_t i) const { return reinterpret_cast<Kesu_HW_Config_V6 *>(mem.bytes() + i * 128); }
    uint32_t at(size_t offset) const { return mem.addr32(offset); }
};

class Translate : public DriverTest {
protected:
    void SetUp() override { h_ = open_client(); }

    // Runs one translation over the chain and leaves the results, the head address and job id, in
    // cmd_ for the test to read. The node count matters in partial mode; full-mode tests leave it
    // at 0.
    kesu_sts_t translate(Chain &c, uint32_t mode = Kesu_JOB_TRANSLATE_MODE_DEFAULT, uint32_t num_nodes = 0)
    {
        // Cleared on each call so that a head address or job id from an earlier translation cannot
        // satisfy a later check.
        cmd_ = {};
        cmd_.virt_addr_info_head_ptr = c.recs.data();
        cmd_.kesu_job_translate_mode = mode;
        cmd_.num_nodes = num_nodes;
        return kesu_translate_cfgs(h_, &cmd_);
    }

    kesu_ptr h_ = nullptr;
    kesu_cmd_translate_config_t cmd_ = {};
};

}  // namespace

TEST_F(Translate, DriverReportsSecureAndSoftwareModes)
{
    uint32_t mode = 0;
    EXPECT_EQ(kesu_sts_success, kesu_get_scheduling_mode(h_, &mode));
    EXPECT_EQ((uint32_t)KESU_SCHEDULING_MODE_SW, mode);
    EXPECT_EQ((uint32_t)KESU_SECURE_MODE_SECURE, kesu_get_secure_mode(h_));
}

// One node in full mode: every buffer in its units, the completion marks, and
// the head address in 16-byte units.
TEST_F(Translate, SingleNodeFullModeKnownAnswer)
{
    Chain c(1);
    // Bias is stored in 32-byte units, unlike the 16-byte units of the other three buffers, so
    // offset 0xA000 adds 0x500 to the field.
    c.recs[0].biasAddr = c.at(0xA000);
    set(c.cfg(0), KESU_CFG_nextCfgPtr, 0x123);
    // Sampled after SetUp has opened the client, so the difference taken at the end counts just
    // the flushes of this translation.
    const int flushes = fake_platform().flushes;
    ASSERT_EQ(kesu_sts_success, translate(c));
    const Kesu_HW_Config_V6 *cfg = c.cfg(0);
    EXPECT_EQ(c.at(0) / 16, cmd_.kesu_config_head_phys_addr);
    // The job id comes from the nodeID of the last node. The chain numbers its nodes from 10, so
    // one node gives 10 and three nodes give 12.
    EXPECT_EQ(10u, cmd_.job_id);
    EXPECT_EQ(1u, field(cfg, KESU_CFG_IRQ_enable));
    // The preset value survives because a node without a successor does not get its link field
    // written. A chain's end is therefore not marked by clearing this field.
    EXPECT_EQ(0x123u, field(cfg, KESU_CFG_nextCfgPtr));
    EXPECT_EQ(1u, field(cfg, KESU_CFG_data_access_LSID));
    EXPECT_EQ(0u, field(cfg, KESU_CFG_CFG_access_lsid));
    EXPECT_EQ(c.recs[0].inputAddr / 16, field(cfg, KESU_CFG_inputAddr));
    EXPECT_EQ(c.recs[0].outputAddr / 16, field(cfg, KESU_CFG_outputAddr));
    EXPECT_EQ(c.recs[0].weightAddr / 16, field(cfg, KESU_CFG_weightAddr));
    EXPECT_EQ(c.recs[0].biasAddr / 32, field(cfg, KESU_CFG_biasAddr));
    for (kesu_cfg_field f : {KESU_CFG_in_csid, KESU_CFG_act_csid_upper, KESU_CFG_out_csid, KESU_CFG_out_csid_upper,
                             KESU_CFG_wgt_csid, KESU_CFG_wgt_csid_upper, KESU_CFG_bias_csid})
        EXPECT_EQ(0u, field(cfg, f)) << kesu_cfg_field_name(f);
    EXPECT_EQ(10u, field(cfg, KESU_CFG_nodeID)) << "untouched fields keep their values";
    EXPECT_EQ(1, fake_platform().flushes - flushes) << "the node is flushed once";
}

TEST_F(Translate, ChainIsLinkedPhysicallyAndOnlyTheLastNodeCompletes)
{
    Chain c(3);
    ASSERT_EQ(kesu_sts_success, translate(c));
    for (size_t i = 0; i < 3; i++) {
        const Kesu_HW_Config_V6 *cfg = c.cfg(i);
        const bool last = i == 2;
        // Node 0 links to offset 128, which is 2 units of 64 bytes above the base. The last node
        // reads 0 here because its link was not set beforehand, not because translation clears it.
        EXPECT_EQ(last ? 0u : c.at((i + 1) * 128) / 64, field(cfg, KESU_CFG_nextCfgPtr)) << i;
        // This mark goes with having a successor, while the interrupt goes with having none, so
        // the two are opposite on each node of a full translation.
        EXPECT_EQ(last ? 0u : 1u, field(cfg, KESU_CFG_CFG_access_lsid)) << i;
        EXPECT_EQ(last ? 1u : 0u, field(cfg, KESU_CFG_IRQ_enable)) << i;
    }
    EXPECT_EQ(12u, cmd_.job_id);
}

TEST_F(Translate, LoopbackKeepsOutputAndNextInput)
{
    Chain c(3);
    set(c.cfg(0), KESU_CFG_loopback_en, 1);  // output stays in the core...
    set(c.cfg(1), KESU_CFG_loopback_en, 1);  // ...second of the run: input kept
    set(c.cfg(1), KESU_CFG_output_en, 1);    // but written back as well
    ASSERT_EQ(kesu_sts_success, translate(c));
    EXPECT_EQ(c.recs[0].inputAddr / 16, field(c.cfg(0), KESU_CFG_inputAddr));
    // Node 0 has loopback_en without output_en, so its output address is left unwritten even
    // though the record supplies one.
    EXPECT_EQ(0u, field(c.cfg(0), KESU_CFG_outputAddr));
    EXPECT_EQ(0u, field(c.cfg(1), KESU_CFG_inputAddr));
    // Setting output_en overrides the loopback rule for the output alone: node 1 gets its output
    // address, yet its input stays unwritten because node 0 loops back into it.
    EXPECT_EQ(c.recs[1].outputAddr / 16, field(c.cfg(1), KESU_CFG_outputAddr));
    EXPECT_EQ(0u, field(c.cfg(2), KESU_CFG_inputAddr)) << "the node after a loopback node keeps its input";
    EXPECT_EQ(c.recs[2].outputAddr / 16, field(c.cfg(2), KESU_CFG_outputAddr));
}

// Weights, bias and batch-norm buffer, as a table of node kinds.
TEST_F(Translate, ParameterBuffersByNodeKind)
{
    struct Case {
        const char *name;
        std::function<void(Chain &)> setup;
        // In 16-byte units and relative to the block's base: 0x8000 becomes 0x800. A 0 is special
        // and means the whole field must read 0, not that it must equal the base.
        uint32_t weight_units;  // expected weightAddr field, from record offsets below
        // Same convention as the weights, but in 32-byte units.
        uint32_t bias_units;
        // Distance from the bias to the scales in 32-byte units, signed because the scales may lie
        // on either side.
        int32_t scale_offset;
    };
    // Offsets inside the chain's block: weights 0x8000, bias 0xA000, scales 0xA400.
    const Case cases[] = {
        {"weights only", [](Chain &) {}, 0x8000 / 16, 0, 0},
        {"reuse_wgts keeps weights and clears the bias",
         [](Chain &c) {
             set(c.cfg(0), KESU_CFG_reuse_wgts, 1);
             set(c.cfg(0), KESU_CFG_biasAddr, 77);
             // The bias address is supplied and the field is preset to 77, so the expected 0 shows
             // that the field is actively cleared and not merely skipped.
             c.recs[0].biasAddr = c.at(0xA000);
         },
         0, 0, 0},
        {"element-wise constant reads no weights",
         [](Chain &c) { set(c.cfg(0), KESU_CFG_elementwise_const_enable, 1); }, 0, 0, 0},
        {"bias", [](Chain &c) { c.recs[0].biasAddr = c.at(0xA000); }, 0x8000 / 16, 0xA000 / 32, 0},
        {"batch norm after the bias: signed offset",
         [](Chain &c) {
             c.recs[0].biasAddr = c.at(0xA000);
             // The offset is scales minus bias: (0xA400 - 0xA000) / 32 = 32.
             c.recs[0].batchNormParamAddr = c.at(0xA400);
             set(c.cfg(0), KESU_CFG_BN_Scaling_mode, 1);
         },
         0x8000 / 16, 0xA000 / 32, 0x400 / 32},
        {"scales before the bias: negative offset",
         [](Chain &c) {
             c.recs[0].biasAddr = c.at(0xA400);
             // The two buffers swap places, giving (0xA000 - 0xA400) / 32 = -32, while the bias
             // field still follows the bias at 0xA400.
             c.recs[0].batchNormParamAddr = c.at(0xA000);
             set(c.cfg(0), KESU_CFG_BN_Scaling_mode, 3);
         },
         0x8000 / 16, 0xA400 / 32, -0x400 / 32},
        {"PReLU without bias: scales take the bias address",
         [](Chain &c) {
             // With no bias to measure from, the scales' own address goes into the bias field and
             // the distance becomes 0. The offset is preset to 5 below to show that the old value
             // is overwritten.
             c.recs[0].batchNormParamAddr = c.at(0xA400);
             set(c.cfg(0), KESU_CFG_actv_sel, PRELU);
             set(c.cfg(0), KESU_CFG_scaleBufOffset, 5);
         },
         0x8000 / 16, 0xA400 / 32, 0},
    };
    for (const Case &k : cases) {
        // A fresh chain per case, since both the setups and the translation write into the
        // configurations and would otherwise leak into the next case.
        Chain c(1);
        k.setup(c);
        ASSERT_EQ(kesu_sts_success, translate(c)) << k.name;
        // The base and the offset are divided separately and then added, which is exact because
        // the base is a multiple of 32.
        const uint32_t base16 = c.at(0) / 16, base32 = c.at(0) / 32;
        EXPECT_EQ(k.weight_units ? base16 + k.weight_units : 0u, field(c.cfg(0), KESU_CFG_weightAddr)) << k.name;
        EXPECT_EQ(k.bias_units ? base32 + k.bias_units : 0u, field(c.cfg(0), KESU_CFG_biasAddr)) << k.name;
        EXPECT_EQ(k.scale_offset, kesu_cfg_field_get(c.cfg(0), KESU_CFG_scaleBufOffset)) << k.name;
    }
}

TEST_F(Translate, CoprocessorRecordAddress)
{
    Chain c(1);
    set(c.cfg(0), KESU_CFG_jobCompCoProcWrEnable, 1);
    c.recs[0].coprocWrAddr = c.at(0xC000);
    ASSERT_EQ(kesu_sts_success, translate(c));
    EXPECT_EQ(c.at(0xC000) / 32, field(c.cfg(0), KESU_CFG_jobCompCoProcTcmAddr));

    // The write is enabled here but the record address is left at 0, which must be refused rather
    // than stored.
    Chain d(1);
    set(d.cfg(0), KESU_CFG_jobCompCoProcWrEnable, 1);
    // The driver reports the reason on standard output, so the call runs inside the capture and
    // the text is checked afterwards.
    std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, translate(d)); });
    EXPECT_TRUE(contains(out, "[0]CoProc write va==0")) << out;
}

// A scale buffer farther from the bias than a signed 24-bit count of 32-byte
// units reaches is refused, not truncated.
TEST_F(Translate, BatchNormDistanceBeyond24BitsIsRefused)
{
    // Two pages 1.5 GB apart, both below 4 GB (the kernel takes the hints when free).
    const auto page_at = [](uintptr_t hint) {
        // Without MAP_FIXED the address is just a hint, so the kernel may place the page
        // elsewhere. The usable test below checks where the pages really ended up.
        void *p = mmap((void *)hint, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null; converting it lets the later code
        // test for plain null.
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    };
    uint8_t *near = page_at(0x10000000);
    uint8_t *far = page_at(0x70000000);
    // With both hints honoured this is 0x60000000 / 32 = 50331648 units, against a signed 24-bit
    // maximum of 8388607. The subtraction is done on integers because the pages are separate
    // mappings, and it is harmless if a mapping failed, as usable is then false.
    const int64_t units = ((int64_t)(uintptr_t)far - (int64_t)(uintptr_t)near) / 32;
    const bool usable = near != nullptr && far != nullptr && (uintptr_t)far < (uint64_t{1} << 32) &&
                        !kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, units);
    if (usable) {
        kesu_config_virt_addr_info_t rec = {};
        auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(near);
        rec.config_ptr = cfg;
        // Input and output share one address; they just have to be valid so that the walk gets as
        // far as the scale buffer.
        rec.inputAddr = rec.outputAddr = (uint32_t)(uintptr_t)(near + 1024);
        rec.biasAddr = (uint32_t)(uintptr_t)(near + 2048);
        rec.batchNormParamAddr = (uint32_t)(uintptr_t)far;
        set(cfg, KESU_CFG_BN_Scaling_mode, 1);
        kesu_cmd_translate_config_t m = {};
        m.virt_addr_info_head_ptr = &rec;
        const std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, kesu_translate_cfgs(h_, &m)); });
        EXPECT_TRUE(contains(out, "BN pa not valid")) << out;
        // Anonymous pages start zero-filled, so 0 means the field was not written.
        EXPECT_EQ(0, kesu_cfg_field_get(cfg, KESU_CFG_scaleBufOffset)) << "nothing truncated was stored";
    }
    // Unmapping comes before the skip, because GTEST_SKIP returns from the test.
    if (near != nullptr) munmap(near, 4096);
    if (far != nullptr) munmap(far, 4096);
    if (!usable) GTEST_SKIP() << "could not map two pages far apart below 4 GB";
}

TEST_F(Translate, PartialModeRewritesOnlyTheFirstNodes)
{
    Chain c(5);
    ASSERT_EQ(kesu_sts_success, translate(c, Kesu_JOB_TRANSLATE_MODE_PARTIAL, 2));
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(i < 2 ? c.recs[i].inputAddr / 16 : 0u, field(c.cfg(i), KESU_CFG_inputAddr)) << i;
        // Node 1 is the last one rewritten but not the last of the chain, so it gets no completion
        // mark either.
        EXPECT_EQ(0u, field(c.cfg(i), KESU_CFG_IRQ_enable)) << i;
    }
    // The last rewritten node still links to node 2, outside the requested count: 2 * 128 / 64 = 4
    // units above the base.
    EXPECT_EQ(c.at(2 * 128) / 64, field(c.cfg(1), KESU_CFG_nextCfgPtr));
}

// Refusals: each case prints its line and gives 1; nodes before the failing
// one stay rewritten.
TEST_F(Translate, RefusalsTable)
{
    struct Case {
        const char *name;
        // Takes the command as well as the chain, because some refusals come from a bad mode or
        // node count and others from a bad record.
        std::function<void(Chain &, kesu_cmd_translate_config_t &)> setup;
        const char *line;
    };
    const Case cases[] = {
        {"configuration off its 64-byte boundary",
         [](Chain &c, kesu_cmd_translate_config_t &) {
             // Offset 32 is a multiple of 16 and of 32 but not of 64, so it tests the 64-byte rule
             // and not a weaker one.
             c.recs[0].config_ptr = reinterpret_cast<Kesu_HW_Config_V6 *>(c.mem.bytes() + 32);
         },
         "ps not valid"},
        {"mode 2", [](Chain &, kesu_cmd_translate_config_t &m) { m.kesu_job_translate_mode = 2; },
         "Invalid translate mode: 2"},
        {"partial mode of 0 nodes",
         [](Chain &, kesu_cmd_translate_config_t &m) { m.kesu_job_translate_mode = Kesu_JOB_TRANSLATE_MODE_PARTIAL; },
         "Invalid num of nodes for partial translate mode"},
        {"no input address", [](Chain &c, kesu_cmd_translate_config_t &) { c.recs[1].inputAddr = 0; },
         "[1] input virtaddr 0x0 is 0"},
        {"unaligned input", [](Chain &c, kesu_cmd_translate_config_t &) { c.recs[0].inputAddr += 8; },
         "Input pa invalid"},
        {"no output address", [](Chain &c, kesu_cmd_translate_config_t &) { c.recs[1].outputAddr = 0; },
         "[1]output va==0"},
        {"batch norm without scales",
         [](Chain &c, kesu_cmd_translate_config_t &) { set(c.cfg(0), KESU_CFG_BN_Scaling_mode, 1); },
         "BN pa not valid"},
        {"unaligned next configuration",
         [](Chain &c, kesu_cmd_translate_config_t &) {
             // The same kind of fault as in the first case, but in the second node: it is caught
             // when node 0 is linked to it, hence the different message.
             c.recs[1].config_ptr = reinterpret_cast<Kesu_HW_Config_V6 *>(c.mem.bytes() + 0x1000 + 16);
         },
         "Next CFG ptr pa invalid"},
    };
    for (const Case &k : cases) {
        Chain c(2);
        // Built here rather than through the fixture's translate(), which resets the command and
        // would wipe out the mode chosen by the setup.
        kesu_cmd_translate_config_t m = {};
        m.virt_addr_info_head_ptr = c.recs.data();
        k.setup(c, m);
        kesu_sts_t rc = kesu_sts_success;
        const std::string out = stdout_of([&] { rc = kesu_translate_cfgs(h_, &m); });
        EXPECT_EQ(kesu_sts_failure, rc) << k.name;
        EXPECT_TRUE(contains(out, k.line)) << k.name << ": " << out;
    }
}

// Addresses the accelerator cannot reach: a configuration at or above 4 GB and
// a buffer outside every registered buffer.
TEST_F(Translate, AddressLimits)
{
    void *high = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, high);
    // The kernel picks the address, so a high one cannot be taken for granted.
    if ((uintptr_t)high < (uint64_t{1} << 32)) {
        munmap(high, 4096);
        GTEST_SKIP() << "no memory above 4 GB";
    }
    {
        Chain c(2);
        // A high successor is refused while linking to it; the second chain below puts the high
        // address at the head instead, so both ways of reaching a configuration are covered.
        c.recs[1].config_ptr = static_cast<Kesu_HW_Config_V6 *>(high);
        const std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, translate(c)); });
        EXPECT_TRUE(contains(out, "Next CFG ptr pa invalid")) << out;
        Chain d(1);
        d.recs[0].config_ptr = static_cast<Kesu_HW_Config_V6 *>(high);
        EXPECT_EQ(kesu_sts_failure, translate(d));
        EXPECT_EQ(0u, d.recs[0].inputAddr == 0 ? 1u : 0u);
    }
    munmap(high, 4096);

    Chain c(1);
    LowMem other(4096, 4096);
    // Once a buffer is registered, addresses must lie inside a registered one; the other tests
    // translate without registering any. The whole block is registered so that the output is the
    // one address outside.
    ASSERT_EQ(kesu_sts_success, kesu_set_buffer_info(0, c.mem.p, (uint32_t)c.mem.size));
    c.recs[0].outputAddr = other.addr32();
    std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, translate(c)); });
    EXPECT_TRUE(contains(out, "Output pa invalid")) << out;
    // Registering the second block under another index makes the same chain acceptable, so
    // membership in either buffer is enough.
    ASSERT_EQ(kesu_sts_success, kesu_set_buffer_info(3, other.p, 4096));
    EXPECT_EQ(kesu_sts_success, translate(c)) << "inside a registered buffer";
    // Both entries are cleared while the blocks are still alive, so that no registration outlasts
    // its memory.
    EXPECT_EQ(kesu_sts_success, kesu_clear_buffer_info(0));
    EXPECT_EQ(kesu_sts_success, kesu_clear_buffer_info(3));
}

TEST_F(Translate, CyclicChainIsRefused)
{
    Chain c(2);
    // With no null link left, the walk can stop only by its limit on the chain length, which is
    // what the message reports.
    c.recs[1].next_virt_addr_info_ptr = &c.recs[0];
    const std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, translate(c)); });
    EXPECT_TRUE(contains(out, "longer than")) << out;
}

TEST_F(Translate, FlushFailureStopsTheWalk)
{
    // Three nodes give one on each side of the failure: node 0 is flushed, node 1 fails, node 2
    // must not be reached.
    Chain c(3);
    fake_platform().fail_flush_after = 1;  // the second node's flush fails
    const std::string out = stdout_of([&] { EXPECT_EQ(kesu_sts_failure, translate(c)); });
    EXPECT_TRUE(contains(out, "CFG cache flush")) << out;
    EXPECT_NE(0u, field(c.cfg(1), KESU_CFG_inputAddr)) << "the failing node was rewritten before its flush";
    EXPECT_EQ(0u, field(c.cfg(2), KESU_CFG_inputAddr)) << "nodes after it are untouched";
}

// Repeat lists, as a table: the repeat counts of the chain and the marks each
// node carries.
TEST(JobSanityCheck, RepeatListTable)
{
    // Rows in the table follow this field order: {3, 1, 0, 0, 0} is a repeat count of 3 on a node
    // that starts a list and does not end it. In the accepted two-node list both nodes carry the
    // same count.
    struct Node {
        uint8_t rpt;
        bool start, end, full_offload, wgt_reuse;
    };
    struct Case {
        const char *name;
        std::vector<Node> nodes;
        // Here 1 means accepted and 0 refused.
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"no repeats", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, 1, ""},
        {"one list at the end", {{0, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {3, 0, 1, 0, 0}}, 1, ""},
        {"missing start", {{3, 0, 1, 0, 0}}, 0, "ERR: rpt ll start bit improper set, node[0]"},
        {"missing end", {{3, 1, 0, 0, 0}}, 0, "ERR: rpt ll end bit improper set, node[0]"},
        {"weight reuse without full offload", {{3, 1, 1, 0, 1}}, 0, "case 1"},
        // A second list can only follow a first one that ends before the
        // chain does, which is refused first.
        {"two lists without full offload", {{3, 1, 1, 0, 0}, {2, 0, 1, 0, 0}}, 0, "case 3"},
        {"list in the middle", {{3, 1, 1, 0, 0}, {0, 0, 0, 0, 0}}, 0, "case 3"},
        {"full offload after the first list starts", {{3, 1, 0, 0, 0}, {3, 0, 1, 1, 0}}, 0,
         "ERR: full offload set after 1st rpt node, node[1]"},
        {"full offload first allows several lists",
         {{0, 0, 0, 1, 0}, {3, 1, 1, 0, 1}, {0, 0, 0, 0, 0}, {2, 0, 1, 0, 0}}, 1, ""},
    };
    for (const Case &k : cases) {
        LowMem mem(k.nodes.size() * 128);
        std::vector<kesu_config_virt_addr_info_t> recs(k.nodes.size());
        for (size_t i = 0; i < k.nodes.size(); i++) {
            auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(mem.bytes() + i * 128);
            set(cfg, KESU_CFG_job_rpt_cnt, k.nodes[i].rpt);
            set(cfg, KESU_CFG_rpt_list_start, k.nodes[i].start);
            set(cfg, KESU_CFG_rpt_list_end, k.nodes[i].end);
            set(cfg, KESU_CFG_full_offload, k.nodes[i].full_offload);
            set(cfg, KESU_CFG_rpt_wgt_reuse, k.nodes[i].wgt_reuse);
            // Buffer addresses are left unset: the check looks at the repeat marks, and it runs
            // without an open client.
            recs[i].config_ptr = cfg;
            recs[i].next_virt_addr_info_ptr = i + 1 < recs.size() ? &recs[i + 1] : nullptr;
        }
        // Starts at -1, which is neither verdict, so a result that was not assigned cannot pass.
        int rc = -1;
        const std::string out = stdout_of([&] { rc = kesu_debug_job_sanity_check(recs.data()); });
        EXPECT_EQ(k.result, rc) << k.name;
        EXPECT_TRUE(contains(out, k.line)) << k.name << ": " << out;
    }
    // A null head is refused with 0 and a message instead of counting as an empty, valid chain.
    const std::string out = stdout_of([] { EXPECT_EQ(0, kesu_debug_job_sanity_check(nullptr)); });
    EXPECT_TRUE(contains(out, "NULL cfg ptr"));
}
