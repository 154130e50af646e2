// The driver started on the real simulated cores, with a small recording core
// model behind each core's wrapper: it adds 1 to every input byte, notes which
// core ran which node, can be told to fail given nodes or to hold them until
// released.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "Kesu_AdapterWrapper.h"
#include "Kesu_NodeRunner.h"
#include "Kesu_SimWrapper.h"
#include "accmem.h"
#include "kesu_client_interface.h"
#include "kesu_driver.h"
#include "kesu_driver_platform.h"
#include "kesu_driver_platform_sim.h"

namespace simdrv {

// What the recording cores saw and how they behave; shared by both cores.
struct CoreLog {
    std::mutex m;
    std::condition_variable cv;                       // signalled at every start and end of a node
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (core, node id), at the start of each node
    std::vector<int64_t> events;                      // +id at a node's start, -id at its end
    std::set<uint32_t> failing;                       // node ids that fail
    std::set<uint32_t> held;                          // node ids that wait in the core until released

    void reset()
    {
        std::lock_guard<std::mutex> g(m);
        runs.clear();
        events.clear();
        failing.clear();
        held.clear();
    }
    // Nodes with these ids wait inside the core, once started, until released.
    void hold(std::initializer_list<uint32_t> ids)
    {
        std::lock_guard<std::mutex> g(m);
        held.insert(ids.begin(), ids.end());
    }
    // Holds the nodes first..last-1.
    void hold_range(uint32_t first, uint32_t last)
    {
        std::lock_guard<std::mutex> g(m);
        for (uint32_t id = first; id < last; id++) held.insert(id);
    }
    void release_all()
    {
        std::lock_guard<std::mutex> g(m);
        held.clear();
        cv.notify_all();
    }
    // Waits (up to 20 s) until `pred` holds on the log; false on time-out.
    template <typename Pred>
    bool wait_until(Pred pred)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return pred(); });
    }
    bool wait_started(uint32_t node)
    {
        return wait_until([&] {
            for (auto &r : runs)
                if (r.second == node) return true;
            return false;
        });
    }
    // Position of an event in `events` (-1 when absent).
    long index_of(int64_t event)
    {
        std::lock_guard<std::mutex> g(m);
        for (size_t i = 0; i < events.size(); i++)
            if (events[i] == event) return (long)i;
        return -1;
    }
    // The cores that ran `node`, in order.
    std::vector<uint32_t> cores_of(uint32_t node)
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<uint32_t> v;
        for (auto &r : runs)
            if (r.second == node) v.push_back(r.first);
        return v;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return runs.size();
    }
};

inline CoreLog &core_log()
{
    static CoreLog log;
    return log;
}

constexpr uint32_t kTensorBytes = 16;

struct RecordingCore : Kesu_NodeRunner {
    uint32_t core;
    explicit RecordingCore(uint32_t c) : core(c) {}
    Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &, const Kesu_HW_Config_V6 *, tensor_sizes_bytes_t *out) override
    {
        *out = tensor_sizes_bytes_t{kTensorBytes, kTensorBytes, 0, 0, 0};
        return KESU_SUCCESS;
    }
    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *, uint32_t *, const Kesu_NodeOperands &ops) override
    {
        const uint32_t id = kesu_cfg_field_get_bits(&cfg, KESU_CFG_nodeID);
        bool fail = false;
        CoreLog &log = core_log();
        {
            std::unique_lock<std::mutex> l(log.m);
            log.runs.emplace_back(core, id);
            log.events.push_back(static_cast<int64_t>(id));
            log.cv.notify_all();
            log.cv.wait(l, [&] { return log.held.count(id) == 0; });
            fail = log.failing.count(id) != 0;
        }
        if (ops.inPtr != nullptr && ops.outPtr != nullptr)
            for (uint32_t i = 0; i < kTensorBytes; i++) ops.outPtr[i] = static_cast<uint8_t>(ops.inPtr[i] + 1);
        {
            std::lock_guard<std::mutex> g(log.m);
            log.events.push_back(-static_cast<int64_t>(id));
            log.cv.notify_all();
        }
        return fail ? KESU_FAIL : KESU_SUCCESS;
    }
};

// Puts a recording core model behind both simulated cores of the running driver.
inline void install_recording_cores()
{
    for (uint32_t core = 0; core < 2; core++) {
        kesu_derva_wrapper_t *a = kesu_derva_hw_simulator_adapter(kesu_platform_sim_core(core));
        ASSERT_NE(a, nullptr);
        std::lock_guard<std::recursive_mutex> lock(a->get_mutex());
        a->slaveHandle->setNodeRunner(std::make_unique<RecordingCore>(core));
    }
}

// Low memory for node chains: node k of a job has its 128-byte configuration
// and its input buffer; its output is the next node's input.
struct JobMem {
    uint8_t *base;
    size_t size;
    explicit JobMem(size_t bytes) : base(static_cast<uint8_t *>(accmem_alloc(bytes, 4096))), size(bytes)
    {
        EXPECT_NE(base, nullptr);
        memset(base, 0, bytes);
    }
    ~JobMem() { accmem_free(base); }
    JobMem(const JobMem &) = delete;
    JobMem &operator=(const JobMem &) = delete;
    uint64_t addr(size_t off) const { return reinterpret_cast<uintptr_t>(base) + off; }
};

// One job of `nodes` nodes (ids first_id ...) in its own 1 KB block of `mem`,
// with its EXECUTE record.
struct Job {
    static constexpr size_t kBlock = 1024;
    static constexpr size_t kDataOff = 512;  // node k's input at kDataOff + 32 k
    JobMem *mem = nullptr;
    size_t off = 0;
    uint32_t nodes = 0;
    uint32_t first_id = 0;
    kesu_cmd_execute_job_info_t info = {};

    Kesu_HW_Config_V6 *cfg(uint32_t k) const { return reinterpret_cast<Kesu_HW_Config_V6 *>(mem->base + off + 128 * k); }
    uint8_t *data(uint32_t k) const { return mem->base + off + kDataOff + 32 * k; }
    uint32_t last_id() const { return first_id + nodes - 1; }

    void build(JobMem &m, size_t block, uint32_t n, uint32_t id, uint8_t seq = 0, uint32_t op_count = 0)
    {
        mem = &m;
        off = block * kBlock;
        nodes = n;
        first_id = id;
        EXPECT_LE(off + kBlock, m.size);
        for (uint32_t k = 0; k < n; k++) {
            Kesu_HW_Config_V6 *c = cfg(k);
            memset(c, 0, sizeof(*c));
            kesu_cfg_field_set(c, KESU_CFG_operationType, ELEMENTWISE_ADD);
            kesu_cfg_field_set(c, KESU_CFG_nodeID, id + k);
            kesu_cfg_field_set(c, KESU_CFG_inputAddr, static_cast<int64_t>(m.addr(off + kDataOff + 32 * k) / 16));
            kesu_cfg_field_set(c, KESU_CFG_outputAddr, static_cast<int64_t>(m.addr(off + kDataOff + 32 * (k + 1)) / 16));
            if (k + 1 < n)
                kesu_cfg_field_set(c, KESU_CFG_nextCfgPtr, static_cast<int64_t>(m.addr(off + 128 * (k + 1)) / 64));
            else
                kesu_cfg_field_set(c, KESU_CFG_IRQ_enable, 1);
        }
        for (uint32_t i = 0; i < kTensorBytes; i++) data(0)[i] = static_cast<uint8_t>(i * 3);
        memset(data(n), 0, kTensorBytes);
        info = {};
        info.opCount = op_count != 0 ? op_count : n;
        info.kesu_config_head_phys_addr = static_cast<uint32_t>(m.addr(off) / 16);
        info.job_info_private.job_id = last_id();
        info.job_info_private.sequencer_cfg = seq;
    }
    // The chain's output is its input plus the node count.
    bool output_ok() const
    {
        for (uint32_t i = 0; i < kTensorBytes; i++)
            if (data(nodes)[i] != static_cast<uint8_t>(i * 3 + nodes)) return false;
        return true;
    }
};

// Chains the records of `jobs` into one command's list.
inline kesu_cmd_execute_job_info_t *link_jobs(std::vector<Job> &jobs)
{
    for (size_t i = 0; i + 1 < jobs.size(); i++) jobs[i].info.next_job_info = &jobs[i + 1].info;
    if (!jobs.empty()) jobs.back().info.next_job_info = nullptr;
    return jobs.empty() ? nullptr : &jobs[0].info;
}

inline uint8_t seq_core(uint32_t core, bool affinity)
{
    return static_cast<uint8_t>((affinity ? KESU_SEQ_AFFINITY : 0) | ((core ? 2u : 0u) << KESU_SEQ_CORESEL_SHIFT));
}

// Completions of asynchronous jobs: a count and the results seen.
struct AsyncWaiter {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    static void callback(void *arg)
    {
        auto *w = static_cast<AsyncWaiter *>(arg);
        std::lock_guard<std::mutex> g(w->m);
        w->done++;
        w->cv.notify_all();
    }
    bool wait_for(int n, int seconds = 20)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return done >= n; });
    }
};

// Waits (up to 20 s) until `pred` holds on the driver's state, read under the
// driver mutex (the worker changes it only between passes).
template <typename Pred>
bool wait_driver(Pred pred)
{
    kesu_driver_context *ctx = kesu_driver_get_context();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        sarn_mutex_lock(&ctx->mutex);
        const bool ok = pred(ctx);
        sarn_mutex_unlock(&ctx->mutex);
        if (ok) return true;
        std::this_thread::yield();
    }
    return false;
}

// The same for a client's own counts, read under its mutex.
template <typename Pred>
bool wait_client(kesu_driver_client_context *c, Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        sarn_mutex_lock(&c->mutex);
        const bool ok = pred(c);
        sarn_mutex_unlock(&c->mutex);
        if (ok) return true;
        std::this_thread::yield();
    }
    return false;
}

inline kesu_driver_client_context *context_of(kesu_ptr h)
{
    for (kesu_driver_client_context &c : kesu_driver_get_context()->clients)
        if (c.in_use && c.clientHandle == kesu_handle_of(h)) return &c;
    return nullptr;
}

class SimDriverTest : public testing::Test {
protected:
    void SetUp() override
    {
        core_log().reset();
        open_first();
    }
    void TearDown() override
    {
        core_log().release_all();
        for (kesu_ptr h : handles_) kesu_close(h);
        handles_.clear();
    }

    // Opens the first client (which starts the driver and its cores) and puts
    // the recording cores in.
    void open_first()
    {
        ASSERT_EQ(kesu_sts_success, kesu_open(nullptr, &h_));
        handles_.push_back(h_);
        install_recording_cores();
    }
    kesu_ptr open_client()
    {
        kesu_ptr h = nullptr;
        EXPECT_EQ(kesu_sts_success, kesu_open(nullptr, &h));
        handles_.push_back(h);
        return h;
    }
    void close_all()
    {
        for (kesu_ptr h : handles_) EXPECT_EQ(0, kesu_close(h));
        handles_.clear();
    }

    static kesu_sts_t run_sync(kesu_ptr h, kesu_cmd_execute_job_info_t *first)
    {
        kesu_cmd_execute_t cmd = {};
        cmd.sync_job_info = first;
        return kesu_execute_sync(h, &cmd);
    }
    static kesu_sts_t run_async(kesu_ptr h, kesu_cmd_execute_job_info_t *first, kesu_async_data_t *data)
    {
        kesu_cmd_execute_t cmd = {};
        cmd.async_job_info.async_data_ptr = data;
        cmd.async_job_info.job_info = first;
        return kesu_execute_async(h, &cmd);
    }

    kesu_ptr h_ = nullptr;
    std::vector<kesu_ptr> handles_;
};

inline bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

}  // namespace simdrv
