// An asynchronous job's debug record is read (and written back) by the driver
// before the job's completion callback starts: once the callback ran the client
// may reuse the record.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../sim/sim_driver_fixture.h"
#include "copy_seam.h"

namespace simdrv {
namespace {

// The driver's read of the record waits until the job's callback has started,
// for at most one second. The callback may start only after that read, so the
// wait must end timed out, with the callback not yet started.
struct RecordOrder {
    const void *record = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool callback_started = false;
    int reads = 0;
    int reads_after_callback = 0;
    int reads_timed_out = 0;
    AsyncWaiter waiter;

    static void hook(const void *src, void *arg)
    {
        auto *o = static_cast<RecordOrder *>(arg);
        if (src != o->record) return;
        std::unique_lock<std::mutex> l(o->m);
        o->reads++;
        if (o->cv.wait_for(l, std::chrono::seconds(1), [&] { return o->callback_started; }))
            o->reads_after_callback++;
        else
            o->reads_timed_out++;
    }
    static void callback(void *arg)
    {
        auto *o = static_cast<RecordOrder *>(arg);
        {
            std::lock_guard<std::mutex> g(o->m);
            o->callback_started = true;
        }
        o->cv.notify_all();
        AsyncWaiter::callback(&o->waiter);
    }
};

TEST_F(SimDriverTest, AsyncJobDebugRecordIsWrittenBackBeforeItsCallbackStarts)
{
    JobMem mem(Job::kBlock);
    std::vector<Job> jobs(1);
    jobs[0].build(mem, 0, 2, 30);
    kesu_job_debug_info_t record{1000000u, 1000000u};
    jobs[0].info.job_debug_info_ptr = &record;
    RecordOrder order;
    order.record = &record;
    kesu_async_data_t data = {{RecordOrder::callback, &order}, 0};
    set_copy_hook(RecordOrder::hook, &order);
    ASSERT_EQ(kesu_sts_success, run_async(h_, link_jobs(jobs), &data));
    ASSERT_TRUE(order.waiter.wait_for(1));
    close_all();  // waits for the job and its callback
    set_copy_hook(nullptr, nullptr);
    std::lock_guard<std::mutex> g(order.m);
    EXPECT_EQ(1, order.reads) << "the record is written back once";
    EXPECT_EQ(1, order.reads_timed_out) << "read before the callback was started";
    EXPECT_EQ(0, order.reads_after_callback);
    EXPECT_EQ(0u, data.exec_result);
    EXPECT_TRUE(jobs[0].output_ok());
}

}  // namespace
}  // namespace simdrv
