// The cores' memory guard through the driver: a client registers the memory
// its jobs may touch, the translation claims its chains, and a node whose
// transfer leaves that memory fails its job before anything is read or written
// there. Canary bytes around the client's region show that nothing moved.
#include <functional>

#include "sim_driver_fixture.h"

namespace {

using namespace simdrv;

constexpr size_t kPage = 4096;
constexpr uint8_t kCanary = 0xA5;

// Three pages of low memory: the client's region is page 0 (or what a case
// registers), the pages after it hold canary bytes.
struct GuardMem {
    JobMem mem{3 * kPage};
    GuardMem() { memset(mem.base + kPage, kCanary, 2 * kPage); }
    uint8_t *at(size_t off) const { return mem.base + off; }
    bool canary_intact() const
    {
        for (size_t i = kPage; i < 3 * kPage; i++)
            if (mem.base[i] != kCanary) return false;
        return true;
    }
};

// A one-node job at offset 0 of `m` (the recording core adds 1 to 16 input
// bytes), translated for client `h` so that the chain is the client's.
struct OneNode {
    Kesu_HW_Config_V6 *cfg = nullptr;
    kesu_config_virt_addr_info_t rec{};
    kesu_cmd_execute_job_info_t info{};

    kesu_sts_t build(kesu_ptr h, GuardMem &m, size_t in_off, size_t out_off, uint32_t id)
    {
        return build_at(h, m, m.mem.addr(in_off), m.mem.addr(out_off), id);
    }
    // The node in `m`, its input and output at any low addresses.
    kesu_sts_t build_at(kesu_ptr h, GuardMem &m, uint64_t in_addr, uint64_t out_addr, uint32_t id)
    {
        cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(m.at(0));
        memset(cfg, 0, sizeof(*cfg));
        kesu_cfg_field_set(cfg, KESU_CFG_operationType, ELEMENTWISE_ADD);
        kesu_cfg_field_set(cfg, KESU_CFG_nodeID, id);
        rec = {};
        rec.config_ptr = cfg;
        rec.inputAddr = static_cast<uint32_t>(in_addr);
        rec.outputAddr = static_cast<uint32_t>(out_addr);
        kesu_cmd_translate_config_t t{};
        t.virt_addr_info_head_ptr = &rec;
        t.num_nodes = 1;
        t.kesu_job_translate_mode = Kesu_JOB_TRANSLATE_MODE_FULL;
        const kesu_sts_t sts = kesu_translate_cfgs(h, &t);
        info = {};
        info.opCount = 1;
        info.kesu_config_head_phys_addr = t.kesu_config_head_phys_addr;
        info.virt_addr_info_head_ptr = &rec;
        info.job_info_private.job_id = t.job_id;
        return sts;
    }
};

class MemoryGuardTest : public SimDriverTest {
protected:
    void TearDown() override
    {
        for (kesu_ptr h : handles_) kesu_release_client_buffers(h, KESU_BUFFER_TYPE_ALL);
        SimDriverTest::TearDown();
    }
};

TEST_F(MemoryGuardTest, TransfersOutsideTheClientsMemoryFailTheJobAndTouchNothing)
{
    struct Case {
        const char *name;
        size_t region;  // bytes registered from the start of the block
        size_t in_off, out_off;
        const char *what;  // the transfer refused
    } cases[] = {
        {"output in the page after the region", kPage, 512, kPage + 64, "output transfer"},
        {"output straddling the region's end", kPage - 8, 512, kPage - 16, "output transfer"},
        {"input in the page after the region", kPage, kPage + 256, 512, "input transfer"},
        {"input far beyond the region", kPage, 2 * kPage + 512, 512, "input transfer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardMem m;
        for (size_t i = 0; i < 16; i++) m.at(512)[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 1, m.at(0), c.region));
        OneNode job;
        ASSERT_EQ(kesu_sts_success, job.build(h_, m, c.in_off, c.out_off, 40));
        // The output bytes inside the region, when there are any, stay as they were.
        std::vector<uint8_t> before(m.at(0), m.at(kPage));
        testing::internal::CaptureStdout();
        const kesu_sts_t sts = run_sync(h_, &job.info);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(kesu_sts_success, sts);
        EXPECT_TRUE(contains(log, std::string(c.what)) && contains(log, "lies outside the job's memory")) << log;
        EXPECT_TRUE(m.canary_intact());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), m.at(0)));
        EXPECT_TRUE(core_log().cores_of(40).empty()) << "the node never reached the core model";
        kesu_release_client_buffers(h_, KESU_BUFFER_TYPE_ALL);
    }
}

TEST_F(MemoryGuardTest, JobInsideTheClientsMemoryRuns)
{
    GuardMem m;
    for (size_t i = 0; i < 16; i++) m.at(512)[i] = static_cast<uint8_t>(i);
    // Two regions: the node and its input in one, the output in the other.
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 1, m.at(0), 1024));
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 3, m.at(kPage + 64), 16));
    OneNode job;
    ASSERT_EQ(kesu_sts_success, job.build(h_, m, 512, kPage + 64, 41));
    EXPECT_EQ(kesu_sts_success, run_sync(h_, &job.info));
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(i + 1, m.at(kPage + 64)[i]) << i;
    EXPECT_EQ(kCanary, m.at(kPage + 63)[0]);
    EXPECT_EQ(kCanary, m.at(kPage + 80)[0]);
    // Releasing the I/O type takes the output region away again.
    kesu_release_client_buffers(h_, 3);
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_sts_success, run_sync(h_, &job.info));
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "output transfer"));
}

// Memory registered read-only (node configurations, constants, inputs) may be
// read by the client's jobs but never written: an output or a completion
// record in it fails the node before anything moves, also where a writable
// region lies over the read-only one.
TEST_F(MemoryGuardTest, WritesIntoReadOnlyMemoryFailTheJobAndTouchNothing)
{
    constexpr uint32_t kRo = KESU_BUFFER_READ_ONLY;
    struct Region {
        uint32_t type;
        size_t off, size;
    };
    struct Case {
        const char *name;
        std::vector<Region> regions;
        size_t in_off, out_off;
        bool runs;
        const char *line;  // the refusal's wording, when refused
    } cases[] = {
        {"output in a read-only page", {{2 | kRo, 0, kPage}, {3, kPage + 512, 64}}, 512, 1024, false,
         "would write memory the job may only read"},
        {"output over the node itself", {{2 | kRo, 0, kPage}, {3, kPage + 512, 64}}, 512, 0, false,
         "would write memory the job may only read"},
        {"output straddling the read-only region's end", {{2 | kRo, 0, kPage - 8}, {3, kPage - 64, 128}}, 512,
         kPage - 16, false, "would write memory the job may only read"},
        {"output straddling out of its writable region", {{2 | kRo, 0, kPage}, {3, kPage + 512, 56}}, 512,
         kPage + 560, false, "lies outside the job's memory"},
        {"writable region laid over the read-only one", {{2 | kRo, 0, kPage}, {3, 1024, 64}}, 512, 1024, false,
         "would write memory the job may only read"},
        {"input read from read-only memory, output writable", {{2 | kRo, 0, kPage}, {3, kPage + 512, 64}}, 512,
         kPage + 512, true, nullptr},
        {"the same type registered writable", {{2, 0, kPage}}, 512, 1024, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardMem m;
        for (size_t i = 0; i < 16; i++) m.at(512)[i] = static_cast<uint8_t>(i);
        for (const Region &r : c.regions)
            ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, r.type, m.at(r.off), r.size));
        OneNode job;
        ASSERT_EQ(kesu_sts_success, job.build(h_, m, c.in_off, c.out_off, 45));
        std::vector<uint8_t> before(m.at(0), m.at(3 * kPage));
        testing::internal::CaptureStdout();
        const kesu_sts_t sts = run_sync(h_, &job.info);
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.runs) {
            EXPECT_EQ(kesu_sts_success, sts) << log;
            for (size_t i = 0; i < 16; i++) EXPECT_EQ(i + 1, m.at(c.out_off)[i]) << i;
        } else {
            EXPECT_NE(kesu_sts_success, sts);
            EXPECT_TRUE(contains(log, "output transfer") && contains(log, c.line)) << log;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), m.at(0))) << "memory changed";
            EXPECT_TRUE(core_log().cores_of(45).empty()) << "the node reached the core model";
        }
        core_log().reset();
        kesu_release_client_buffers(h_, KESU_BUFFER_TYPE_ALL);
    }
}

// Releasing a type takes its read-only regions with it.
TEST_F(MemoryGuardTest, ReleasingATypeReleasesItsReadOnlyRegions)
{
    GuardMem m;
    for (size_t i = 0; i < 16; i++) m.at(512)[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 2 | KESU_BUFFER_READ_ONLY, m.at(0), 1024));
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 3, m.at(kPage + 64), 16));
    OneNode job;
    ASSERT_EQ(kesu_sts_success, job.build(h_, m, 512, kPage + 64, 46));
    EXPECT_EQ(kesu_sts_success, run_sync(h_, &job.info));
    kesu_release_client_buffers(h_, 2);
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_sts_success, run_sync(h_, &job.info));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(log, "lies outside the client's memory") || contains(log, "lies outside the job's memory"))
        << log;
}

TEST_F(MemoryGuardTest, AnotherClientsMemoryIsOutsideTheJobs)
{
    GuardMem m;
    kesu_ptr other = open_client();
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 1, m.at(0), kPage));
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(other, 1, m.at(0), 2 * kPage));
    OneNode job;
    ASSERT_EQ(kesu_sts_success, job.build(h_, m, 512, kPage + 64, 42));
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_sts_success, run_sync(h_, &job.info));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m.canary_intact());
    // Claimed by the other client, the same chain may write its memory.
    ASSERT_EQ(kesu_sts_success, job.build(other, m, kPage + 256, kPage + 64, 43));
    EXPECT_EQ(kesu_sts_success, run_sync(other, &job.info));
    EXPECT_EQ(static_cast<uint8_t>(kCanary + 1), m.at(kPage + 64)[0]);
}

TEST_F(MemoryGuardTest, ClientWithoutRegisteredMemoryIsNotConfined)
{
    // The fixture's own check: the same stray node, with nothing registered,
    // does write into the canary page.
    GuardMem m;
    OneNode job;
    ASSERT_EQ(kesu_sts_success, job.build(h_, m, 512, kPage + 64, 44));
    EXPECT_EQ(kesu_sts_success, run_sync(h_, &job.info));
    EXPECT_FALSE(m.canary_intact());
}

// EXECUTE of a client with registered memory starts a job only at a chain the
// client translated, whose first configuration lies inside its memory. Any
// other head is refused with 4 before a job is taken: the cores never read
// it, and the canary pages stay as they were.
TEST_F(MemoryGuardTest, ExecuteRefusesAHeadOutsideTheClientsChainsAndMemory)
{
    struct Case {
        const char *name;
        // Makes the EXECUTE record in `job` (the job's node lies at offset 0).
        std::function<void(kesu_ptr h, kesu_ptr other, GuardMem &m, OneNode &job)> make;
        const char *why;
    } cases[] = {
        {"a head in no memory, never translated",
         [](kesu_ptr, kesu_ptr, GuardMem &, OneNode &job) {
             job.info = {};
             job.info.opCount = 1;
             job.info.kesu_config_head_phys_addr = 0x10625d80u / 16u;
         },
         "is no chain the client translated"},
        {"a head in the client's memory, never translated",
         [](kesu_ptr, kesu_ptr, GuardMem &m, OneNode &job) {
             memset(m.at(0), 0, sizeof(Kesu_HW_Config_V6));
             job.info = {};
             job.info.opCount = 1;
             job.info.kesu_config_head_phys_addr = static_cast<uint32_t>(m.mem.addr(0) / 16);
         },
         "is no chain the client translated"},
        {"another client's chain",
         [](kesu_ptr, kesu_ptr other, GuardMem &m, OneNode &job) {
             ASSERT_EQ(kesu_sts_success, job.build(other, m, 512, 768, 50));
         },
         "is no chain the client translated"},
        {"the client's chain, after its region was released",
         [](kesu_ptr h, kesu_ptr, GuardMem &m, OneNode &job) {
             ASSERT_EQ(kesu_sts_success, job.build(h, m, 512, 768, 51));
             kesu_release_client_buffers(h, 1);
             // The data stays the client's; the configuration no longer is.
             ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h, 3, m.at(256), kPage - 256));
         },
         "lies outside the client's memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardMem m;
        kesu_ptr other = open_client();
        ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(h_, 1, m.at(0), kPage));
        ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(other, 1, m.at(0), kPage));
        OneNode job;
        c.make(h_, other, m, job);
        std::vector<uint8_t> before(m.at(0), m.at(kPage));
        testing::internal::CaptureStdout();
        const kesu_sts_t sync = run_sync(h_, &job.info);
        kesu_async_data_t data{};
        AsyncWaiter w;
        ASSERT_EQ(kesu_sts_success, kesu_init_callback(&data, AsyncWaiter::callback, &w));
        const kesu_sts_t async = run_async(h_, &job.info, &data);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kesu_sts_invalid_value, sync);
        EXPECT_EQ(kesu_sts_invalid_value, async);
        EXPECT_TRUE(contains(log, "Err: job head") && contains(log, c.why)) << log;
        {
            std::lock_guard<std::mutex> g(core_log().m);
            EXPECT_TRUE(core_log().runs.empty()) << "no node reached a core";
        }
        EXPECT_TRUE(m.canary_intact());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), m.at(0)));
        kesu_release_client_buffers(h_, KESU_BUFFER_TYPE_ALL);
        kesu_release_client_buffers(other, KESU_BUFFER_TYPE_ALL);
    }
}

// A client that closes without releasing what it registered leaves nothing
// behind: a later client under the same handle number is confined to its own
// memory, and the earlier client's chain is no chain of its.
TEST_F(MemoryGuardTest, ClosedClientsMemoryAndChainsPassToNoLaterClientWithItsHandle)
{
    GuardMem old_mem, new_mem;
    for (size_t i = 0; i < 16; i++) old_mem.at(512)[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 16; i++) new_mem.at(512)[i] = static_cast<uint8_t>(0x40 + i);

    kesu_ptr first = open_client();
    const int number = kesu_handle_of(first);
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(first, 1, old_mem.at(0), kPage));
    OneNode old_job;
    ASSERT_EQ(kesu_sts_success, old_job.build(first, old_mem, 512, 768, 60));
    ASSERT_EQ(kesu_sts_success, run_sync(first, &old_job.info));
    ASSERT_EQ(1, old_mem.at(768)[0]);
    // Closed without releasing its memory.
    ASSERT_EQ(0, kesu_close(first));
    handles_.pop_back();

    // The device is asked to open the same handle number again, then the
    // client library's handshake follows.
    const sarn_vyx_arg_t zero = {nullptr};
    ASSERT_EQ(0, kesu_vyx_invocation_non_island(number, nullptr, SARN_VYX_METHOD_OPEN, zero, zero, zero, zero, zero,
                                                zero, zero, zero, zero));
    const kesu_ptr later = first;
    ASSERT_EQ(kesu_sts_success, sarn_vyx_handle_invoke(number, KESU_SET, KESU_CLIENT_DRIVER_API_VER,
                                                       static_cast<uintptr_t>(KESU_DRIVER_API_VER_1_0)));
    ASSERT_EQ(kesu_sts_success, kesu_register_client_buffer(later, 1, new_mem.at(0), kPage));

    const std::vector<uint8_t> old_before(old_mem.at(0), old_mem.at(kPage));
    // A job of the later client that writes into the earlier client's memory
    // fails before the node reaches a core.
    OneNode stray;
    ASSERT_EQ(kesu_sts_success, stray.build_at(later, new_mem, new_mem.mem.addr(512), old_mem.mem.addr(768), 61));
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_sts_success, run_sync(later, &stray.info));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(log, "output transfer") && contains(log, "lies outside the job's memory")) << log;
    EXPECT_TRUE(core_log().cores_of(61).empty()) << "the node never reached the core model";

    // EXECUTE of the earlier client's chain is refused for the later client,
    // synchronously and asynchronously.
    testing::internal::CaptureStdout();
    const kesu_sts_t sync = run_sync(later, &old_job.info);
    kesu_async_data_t data{};
    AsyncWaiter w;
    ASSERT_EQ(kesu_sts_success, kesu_init_callback(&data, AsyncWaiter::callback, &w));
    const kesu_sts_t async = run_async(later, &old_job.info, &data);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesu_sts_invalid_value, sync);
    EXPECT_EQ(kesu_sts_invalid_value, async);
    EXPECT_TRUE(contains(log, "Err: job head") && contains(log, "is no chain the client translated")) << log;
    EXPECT_EQ(1u, core_log().cores_of(60).size()) << "only the earlier client's own run reached a core";
    EXPECT_TRUE(std::equal(old_before.begin(), old_before.end(), old_mem.at(0)));
    EXPECT_TRUE(old_mem.canary_intact());

    // The later client's own job in its own memory runs.
    OneNode own;
    ASSERT_EQ(kesu_sts_success, own.build(later, new_mem, 512, 768, 62));
    EXPECT_EQ(kesu_sts_success, run_sync(later, &own.info));
    EXPECT_EQ(0x41, new_mem.at(768)[0]);

    // The later client leaves through the device's own close; the framework
    // keeps the handle's entry until the driver stops.
    kesu_release_client_buffers(later, KESU_BUFFER_TYPE_ALL);
    sarn_vyx_obj_t *obj = nullptr;
    for (kesu_driver_client_context &c : kesu_driver_get_context()->clients)
        if (c.in_use && c.clientHandle == number) obj = &c.platformDriverObject;
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(0, kesu_vyx_invocation_non_island(number, obj, SARN_VYX_METHOD_CLOSE, zero, zero, zero, zero, zero,
                                                zero, zero, zero, zero));
}

TEST_F(MemoryGuardTest, RegistrationRefusesEmptyAndHighRegions)
{
    GuardMem m;
    EXPECT_EQ(kesu_sts_invalid_value, kesu_register_client_buffer(h_, 0, nullptr, 64));
    EXPECT_EQ(kesu_sts_invalid_value, kesu_register_client_buffer(h_, 0, m.at(0), 0));
    EXPECT_EQ(kesu_sts_invalid_value, kesu_register_client_buffer(nullptr, 0, m.at(0), 64));
    // A region that reaches 4 GB cannot be reached by the cores.
    testing::internal::CaptureStdout();
    EXPECT_NE(kesu_sts_success,
              kesu_register_client_buffer(h_, 0, reinterpret_cast<void *>(uintptr_t{0xFFFFF000u}), 0x2000));
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "outside accelerator memory"));
}

}  // namespace
