// The result word of an asynchronous command: a command whose async data has
// no callback function is refused before any job is taken, and the callbacks
// of a command of several jobs, which share one exec_result word, all start
// once the last job has completed and read the results of all of them.
#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

TEST_F(SimDriverTest, AsyncExecuteWithoutCallbackFunctionIsRefused)
{
    JobMem mem(2 * Job::kBlock);
    std::vector<Job> jobs(2);
    jobs[0].build(mem, 0, 1, 40);
    jobs[1].build(mem, 1, 1, 41);
    int arg = 0;
    const struct {
        const char *what;
        kesu_cmd_execute_job_info_t *first;
    } cases[] = {{"one job", &jobs[1].info}, {"two jobs", link_jobs(jobs)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kesu_async_data_t data = {{nullptr, &arg}, 77};
        testing::internal::CaptureStdout();
        const kesu_sts_t rc = run_async(h_, c.first, &data);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kesu_sts_invalid_value, rc);
        EXPECT_TRUE(contains(out, "Err: cmd_execute no callback")) << out;
        EXPECT_EQ(77u, data.exec_result);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, core_log().count()) << "no job of a refused command runs";
    EXPECT_EQ(KESU_MAX_JOBS, kesu_job_queue_get_num_enqueued(&kesu_driver_get_context()->jobsPoolQueue));
}

// Callbacks that note the result word as each of them reads it.
struct ResultReader {
    kesu_async_data_t data = {};
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> seen;
    static void callback(void *arg)
    {
        auto *r = static_cast<ResultReader *>(arg);
        const uint32_t result = r->data.exec_result;
        std::lock_guard<std::mutex> g(r->m);
        r->seen.push_back(result);
        r->cv.notify_all();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    }
};

TEST_F(SimDriverTest, CallbacksOfACommandOfSeveralJobsStartAfterItsLastJobWithAllResults)
{
    constexpr uint32_t kJobs = 6;
    JobMem mem(kJobs * Job::kBlock);
    const struct {
        const char *what;
        uint32_t failing;  // node id that fails, 0: none
        uint32_t result;
    } cases[] = {{"every job succeeds", 0, 0}, {"the third job fails", 102, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        core_log().reset();
        if (c.failing != 0) core_log().failing.insert(c.failing);
        // The first five on core 0; the last on core 1, held there until
        // the others have completed.
        std::vector<Job> jobs(kJobs);
        for (uint32_t i = 0; i < kJobs; i++)
            jobs[i].build(mem, i, 1, 100 + i, seq_core(i + 1 < kJobs ? 0 : 1, true));
        core_log().hold({100 + kJobs - 1});
        ResultReader reader;
        reader.data = {{ResultReader::callback, &reader}, 55};
        ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &reader.data));
        ASSERT_TRUE(core_log().wait_started(100 + kJobs - 1));
        ASSERT_TRUE(core_log().wait_until([&] {
            return std::count_if(core_log().events.begin(), core_log().events.end(),
                                 [](int64_t e) { return e < 0; }) == (long)kJobs - 1;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(0u, reader.count()) << "a callback ran before the command's last job completed";
        core_log().release_all();
        ASSERT_TRUE(reader.wait_for(kJobs));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(reader.m);
        EXPECT_EQ(std::vector<uint32_t>(kJobs, c.result), reader.seen);
        for (uint32_t i = 0; i < kJobs; i++) {
            if (100 + i == c.failing) continue;
            EXPECT_TRUE(jobs[i].output_ok()) << i;
        }
    }
    close_all();  // waits for every callback
}

}  // namespace
}  // namespace simdrv
