// Pre-sizing and client set-up of the offline path, over the fake driver.
#include <gtest/gtest.h>

#include <vector>

#include "accmem.h"
#include "hal_model_fixture.h"
#include "hal_test_util.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_client.h"

namespace {

using namespace hal_fixture;
namespace fake = kesu_fake_driver;

// Checks how the offline path sizes its memory before a client exists, and how one block of that
// size is then divided up. A test sets up a pre-init record with its flags, adds ops located
// through a Model, finalises the record and then reads the total. Client init takes a block of
// that size and lays out the coprocessor, static and client sections in it, one after the other.
// The order of calls matters: the total is refused before finalisation and further ops are refused
// after it. Driver calls go to a fake whose scripted answers and call log are shared state.
const kesu_ptr kDriver = reinterpret_cast<kesu_ptr>(42);

class HalClient : public testing::Test {
protected:
    // Scripted answers and logged calls live in the fake, not in the fixture, so a reset on both
    // sides of a test keeps a leftover failure or call from reaching the next one.
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }

    // Sets up pre_mem_ again on each call, so a handle from an earlier call in the same test no
    // longer stands for its own flags and sizes. A failure here is recorded but does not stop the
    // test.
    hal_client_preinit_t *preinit(uint32_t flags) {
        cfg_.flags = flags;
        EXPECT_EQ(kesu_hal_preinit_get_mem(), sizeof(hal_client_preinit_t));
        hal_client_preinit_t *h = nullptr;
        EXPECT_EQ(kesu_hal_preinit_init(&cfg_, kDriver, pre_mem_, &h), HAL_SUCCESS);
        return h;
    }

    // Value-initialised, so every setting a test does not touch is zero; preinit() changes only
    // the flags.
    hal_client_config cfg_{};
    alignas(8) uint8_t pre_mem_[sizeof(hal_client_preinit_t)];
};

// The sizes pre-init adds up are those of the records as laid out on this host.
TEST_F(HalClient, PresizingEqualsTheRecordsAsLaidOut) {
    Model m(image(spec()));
    struct Case {
        const char *name;
        uint32_t flags;
        uint64_t expect_static;
        uint64_t expect_coproc;
    };
    // Over the three ops this adds up to 6 + 1 + 3 = 10 nodes, 2 + 1 + 1 = 4 job sets, 3 op lists
    // and one extended LSTM context.
    const uint64_t node = sizeof(kesu_config_virt_addr_info_t), set = sizeof(kesu_hal_job_set_t),
                   op = sizeof(kesu_hal_client_op_list);
    // GEMM op: lists of 4 and 2 nodes, one node repeated 3 times (4 packets).
    const uint64_t gemm_static = 6 * node + 2 * set + op;
    // LSTM op: 4 steps without the multi-sequence option take the extended context.
    const uint64_t lstm_static = 3 * node + set + op + sizeof(kesu_hal_lstm_ctx_extn);
    const uint64_t conv_static = node + set + op;
    // Either profiling flag adds 288 + 32 + 96 = 416 bytes to the coprocessor section, which is
    // empty without them. The static section must not change with the flags.
    const Case cases[] = {
        {"no profiling", 0, gemm_static + conv_static + lstm_static, 0},
        {"coprocessor profiling", HAL_CLIENT_CFG_COPROC_PROFILING, gemm_static + conv_static + lstm_static,
         32 * (5 + 4) + 32 + 32 * 3},
        {"system-monitor profiling", HAL_CLIENT_CFG_HALDRA_PROFILING, gemm_static + conv_static + lstm_static,
         32 * (5 + 4) + 32 + 32 * 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hal_client_preinit_t *pre = preinit(c.flags);
        // The client section is already counted here, before the first op is added, so it does not
        // depend on the model.
        EXPECT_EQ(pre->mem_per_section[HAL_MEM_SECTION_CLIENT], kesu_hal_client_handle_get_req());
        for (uint32_t i = 0; i < 3; i++) {
            kesu_hal_op_src_t src;
            ASSERT_EQ(m.locate(i, &src), HAL_SUCCESS);
            ASSERT_EQ(kesu_hal_op_preinit(pre, &src), HAL_SUCCESS);
        }
        EXPECT_EQ(pre->mem_per_section[HAL_MEM_SECTION_STATIC], c.expect_static);
        EXPECT_EQ(pre->mem_per_section[HAL_MEM_SECTION_COPROC], c.expect_coproc);
        // Finalising closes the record to further ops and is what makes the total readable.
        ASSERT_EQ(kesu_hal_preinit_finalize(pre), HAL_SUCCESS);
        uint32_t total = 0, align = 0;
        ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre, &total, &align), HAL_SUCCESS);
        // The total is the plain sum of the three sections, with no padding between them. The
        // alignment is reported apart, for the caller to apply to the start of the block.
        EXPECT_EQ(total, c.expect_static + c.expect_coproc + kesu_hal_client_handle_get_req());
        EXPECT_EQ(align, 64u);
    }
}

TEST_F(HalClient, ClientSectionIsTheSameWithOrWithoutAsync) {
    // Up to 63 bytes may be needed to move an arbitrary address up to the next multiple of 64,
    // where the queue's signal has to start. The reserve covers that worst case, then the signal,
    // the queue head and four slots.
    const uint32_t queue = 63 + sizeof(sarn_signal_t) + sizeof(kesu_jobQ_t) + 4 * sizeof(kesu_jobQ_node);
    EXPECT_EQ(kesu_hal_job_queue_get_mem(4), queue);
    EXPECT_EQ(kesu_hal_client_handle_get_req(), sizeof(kesu_hal_per_client) + sizeof(kesu_hal_event_cb) + queue);
    EXPECT_EQ(preinit(0)->mem_per_section[HAL_MEM_SECTION_CLIENT],
              preinit(HAL_CLIENT_CFG_ENABLE_ASYNC)->mem_per_section[HAL_MEM_SECTION_CLIENT]);
}

TEST_F(HalClient, RecurrentOpInformationBySequenceAndOption) {
    // One sequence takes the plain context and more than one takes the extended context, unless
    // bit 15 of batch_word is set. The last row sets bit 14 instead, which must not count as that
    // option, so its 9 sequences still take the extended context.
    struct {
        uint16_t num_seq;
        uint16_t batch_word;
        uint32_t lstm, gru;
    } cases[] = {
        {1, 0, sizeof(kesu_hal_lstm_ctx), sizeof(kesu_hal_gru_ctx)},
        {2, 0, sizeof(kesu_hal_lstm_ctx_extn), sizeof(kesu_hal_gru_ctx_extn)},
        {2, 0x8000, sizeof(kesu_hal_lstm_ctx), sizeof(kesu_hal_gru_ctx)},
        {9, 0x4000, sizeof(kesu_hal_lstm_ctx_extn), sizeof(kesu_hal_gru_ctx_extn)},
    };
    for (const auto &c : cases) {
        kesu_hal_lstm_op_metadata l{};
        l.num_seq = c.num_seq;
        l.batch_word = c.batch_word;
        kesu_hal_gru_op_metadata g{};
        g.num_seq = c.num_seq;
        g.batch_word = c.batch_word;
        EXPECT_EQ(kesu_hal_lstm_get_op_mem(&l), c.lstm);
        EXPECT_EQ(kesu_hal_gru_get_op_mem(&g), c.gru);
    }
}

TEST_F(HalClient, PreinitStateAndArgumentRefusals) {
    Model m(image(spec()));
    kesu_hal_op_src_t src;
    ASSERT_EQ(m.locate(0, &src), HAL_SUCCESS);
    hal_client_preinit_t *pre = preinit(0);
    uint32_t total = 0, align = 0;
    struct Case {
        const char *name;
        std::function<HAL_RESULT()> call;
        const char *text;
    };
    // Each bad source is a copy of the good one with a single pointer moved, so the refusal can
    // only come from that pointer: 4 bytes breaks the metadata's 8-byte alignment, and 32 bytes
    // breaks the 64-byte alignment of the configurations.
    kesu_hal_op_src_t unaligned = src;
    unaligned.op_meta = reinterpret_cast<const kesu_hal_common_metadata *>(
        reinterpret_cast<const uint8_t *>(src.op_meta) + 4);
    kesu_hal_op_src_t cfg_off = src;
    cfg_off.first_cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(reinterpret_cast<uint8_t *>(src.first_cfg) + 32);
    hal_client_preinit_t *out = nullptr;
    // The rows share one pre-init record and run in order. The first needs it not yet finalised
    // and the last finalises it, so a new row that needs an open record has to go before the last
    // one.
    const Case cases[] = {
        {"total before finalisation", [&] { return kesu_hal_preinit_get_total_mem(pre, &total, &align); },
         "ERR Invalid state to get total mem"},
        {"total without output", [&] { return kesu_hal_preinit_get_total_mem(pre, nullptr, &align); },
         "ERR Invalid pointer error"},
        {"preinit without memory", [&] { return kesu_hal_preinit_init(&cfg_, kDriver, nullptr, &out); },
         "ERR Invalid pointer error"},
        {"op without metadata", [&] { return kesu_hal_op_preinit(pre, nullptr); }, "ERR Invalid address passed"},
        {"configurations off 64", [&] { return kesu_hal_op_preinit(pre, &cfg_off); }, "ERR Invalid address passed"},
        {"metadata off 8", [&] { return kesu_hal_op_preinit(pre, &unaligned); }, "are not aligned"},
        {"op after finalisation",
         [&] {
             kesu_hal_preinit_finalize(pre);
             return kesu_hal_op_preinit(pre, &src);
         },
         "ERR Invalid preinit state"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HAL_RESULT r = HAL_SUCCESS;
        const std::string text = capture_stdout([&] { r = c.call(); });
        EXPECT_EQ(r, HAL_FAIL);
        EXPECT_EQ(count_err_lines(text), 1) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// A client block from the low-memory allocator, of the finalised total size.
struct Block {
    // Owned by this object alone and released by the destructor, which also runs when a failed
    // ASSERT leaves the test early.
    void *p = nullptr;
    explicit Block(uint32_t size) : p(accmem_alloc(size, 64)) {}
    ~Block() { accmem_free(p); }
    uint8_t *bytes() { return static_cast<uint8_t *>(p); }
};

TEST_F(HalClient, ClientIsCarvedInSectionOrder) {
    Model m(image(spec()));
    // Coprocessor profiling makes the first section non-empty; with it empty, the coprocessor and
    // static sections would start at the same address and a swapped order could go unnoticed.
    hal_client_preinit_t *pre = preinit(HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_ENABLE_ASYNC);
    for (uint32_t i = 0; i < 3; i++) {
        kesu_hal_op_src_t src;
        ASSERT_EQ(m.locate(i, &src), HAL_SUCCESS);
        ASSERT_EQ(kesu_hal_op_preinit(pre, &src), HAL_SUCCESS);
    }
    kesu_hal_preinit_finalize(pre);
    uint32_t total = 0, align = 0;
    ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre, &total, &align), HAL_SUCCESS);
    Block block(total);
    // Scripted before client init, so that finding 37 in the client shows the id was taken from
    // the driver's answer.
    fake::set_client_id(37);
    int user = 0;
    cfg_.user_ptr = &user;
    kesu_hal_per_client *client = nullptr;
    const std::string out = capture_stdout([&] { ASSERT_EQ(kesu_hal_client_init(&cfg_, block.p, pre, &client), HAL_SUCCESS); });
    EXPECT_EQ(out, "");  // no hole, no over-use
    // Section 0 is the coprocessor part, 1 the static part and 2 the client part, which is also
    // their order in the block. The client record therefore starts at the sum of the first two
    // sizes, with its callback record right behind it.
    const uint64_t coproc = pre->mem_per_section[0], stat = pre->mem_per_section[1];
    EXPECT_EQ(pre->smm[0].mem, block.bytes());
    EXPECT_EQ(pre->smm[0].alloc_size, (int32_t)coproc);
    EXPECT_EQ(pre->smm[1].mem, block.bytes() + coproc);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(client), block.bytes() + coproc + stat);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(client->p_cb_info), reinterpret_cast<uint8_t *>(client) + sizeof(*client));
    EXPECT_EQ(client->client_id, 37);
    EXPECT_EQ(client->kesu_drv_ptr, kDriver);
    EXPECT_EQ(client->preinit_ctx, pre);
    EXPECT_EQ(client->p_cb_info->user_ptr, &user);
    EXPECT_EQ(client->p_cb_info->curr_linked_list_id, 0);
    ASSERT_NE(client->jobQ, nullptr);
    EXPECT_EQ(client->jobQ->q_len, 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(client->jobQ->q_signal) % 64, 0u);
    // Less than or equal, not equal: the section reserves 63 bytes for aligning the signal, and
    // the real address may need fewer.
    EXPECT_LE(pre->smm[2].used_size, pre->smm[2].alloc_size);
    // Every slot registered its completion callback with itself as the argument.
    const auto cbs = fake::calls_of(fake::Service::kInitCallback);
    ASSERT_EQ(cbs.size(), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(cbs[i].a, reinterpret_cast<uintptr_t>(&client->jobQ->q[i]));
        EXPECT_EQ(client->jobQ->q[i].driver_cb_data.cb_data.cb_arg, &client->jobQ->q[i]);
    }
    EXPECT_EQ(fake::calls_of(fake::Service::kGetClientInfo).at(0).handle, kDriver);
    EXPECT_EQ(kesu_hal_client_deinit(client), HAL_SUCCESS);
    // The client can still be read after deinit because its memory belongs to the block, which
    // lives until the end of the test.
    EXPECT_EQ(client->jobQ, nullptr);
}

TEST_F(HalClient, ClientInitRefusals) {
    struct Case {
        const char *name;
        uint32_t flags;
        std::function<void()> script;
        uint32_t offset;  // block offset from a 64-byte boundary
        HAL_RESULT expect;
        const char *text;
        bool expect_queue;
    };
    // Failing to get the client id or a misaligned block is fatal, but failing to build the queue
    // is not: init still succeeds and leaves jobQ null. Callers that asked for async must
    // therefore look at jobQ, not only at the result.
    const Case cases[] = {
        {"driver refuses the client id", 0, [] { fake::fail_next(fake::Service::kGetClientInfo, kesu_sts_no_memory); },
         0, HAL_FAIL, "ERR Failed to get client Id from driver result = 3", false},
        {"unaligned block", 0, nullptr, 32, HAL_FAIL, "ERR Invalid pointer error", false},
        {"queue cannot be built: client runs synchronously", HAL_CLIENT_CFG_ENABLE_ASYNC,
         [] { fake::fail_always(fake::Service::kInitCallback, kesu_sts_invalid_value); }, 0, HAL_SUCCESS,
         "callback", false},
        {"async client gets its queue", HAL_CLIENT_CFG_ENABLE_ASYNC, nullptr, 0, HAL_SUCCESS, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each row, since fail_always would otherwise carry over into the row that
        // expects a queue.
        fake::reset();
        hal_client_preinit_t *pre = preinit(c.flags);
        kesu_hal_preinit_finalize(pre);
        uint32_t total = 0, align = 0;
        ASSERT_EQ(kesu_hal_preinit_get_total_mem(pre, &total, &align), HAL_SUCCESS);
        // The 64 spare bytes keep the client inside the allocation when a row moves its start by
        // 32.
        Block block(total + 64);
        // Scripted only after pre-init has finished, so the failure meets client init. An empty
        // std::function throws when called, hence the test.
        if (c.script) c.script();
        kesu_hal_per_client *client = nullptr;
        HAL_RESULT r = HAL_SUCCESS;
        const std::string out =
            capture_stdout([&] { r = kesu_hal_client_init(&cfg_, block.bytes() + c.offset, pre, &client); });
        EXPECT_EQ(r, c.expect);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // Only a fatal refusal is held to one error line; the fallback to synchronous running may
        // print more.
        if (c.expect == HAL_FAIL) {
            EXPECT_EQ(count_err_lines(out), 1) << out;
        }
        if (r == HAL_SUCCESS) {
            EXPECT_EQ(client->jobQ != nullptr, c.expect_queue);
            kesu_hal_client_deinit(client);
        }
    }
}

}  // namespace
