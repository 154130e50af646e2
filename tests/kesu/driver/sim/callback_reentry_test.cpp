// Callbacks that open or close handles: a client's close waits for its
// callbacks, so nothing that a callback may call can wait for that close.
#include <future>

#include "sim_driver_fixture.h"

namespace simdrv {
namespace {

// Waits until the client's close has begun (it then waits for the callbacks).
bool wait_deinitializing(kesu_driver_client_context *c)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        sarn_mutex_lock(&c->mutex);
        const bool closing = c->state == kesu_context_state_deinitializing;
        sarn_mutex_unlock(&c->mutex);
        if (closing) return true;
        std::this_thread::yield();
    }
    return false;
}

// A hang is the failure these tests look for: give up loudly.
void finish_or_abort(std::future<void> &f, const char *what)
{
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " never returned";
        std::abort();
    }
}

struct Reentry {
    kesu_driver_client_context *own = nullptr;
    kesu_ptr own_handle = nullptr;
    kesu_ptr other = nullptr;
    bool saw_closing = false;
    kesu_sts_t open_rc = kesu_sts_failure, close_new_rc = kesu_sts_failure;
    kesu_sts_t close_other_rc = kesu_sts_failure, close_own_rc = kesu_sts_success;
    std::promise<void> done;

    // While its own client closes: open and close a new handle, close another.
    static void open_close_others(void *arg)
    {
        auto *r = static_cast<Reentry *>(arg);
        r->saw_closing = wait_deinitializing(r->own);
        kesu_ptr h = nullptr;
        r->open_rc = kesu_open(nullptr, &h);
        if (r->open_rc == kesu_sts_success) r->close_new_rc = kesu_close(h);
        r->close_other_rc = kesu_close(r->other);
        r->done.set_value();
    }
    // Closes its own client.
    static void close_own(void *arg)
    {
        auto *r = static_cast<Reentry *>(arg);
        r->close_own_rc = kesu_close(r->own_handle);
        r->done.set_value();
    }
};

TEST_F(SimDriverTest, CallbackOpensAndClosesHandlesWhileItsClientCloses)
{
    kesu_ptr a = open_client();
    kesu_ptr b = open_client();
    handles_.pop_back();  // the callback closes b
    handles_.pop_back();  // a is closed below
    JobMem mem(Job::kBlock);
    Job job;
    job.build(mem, 0, 1, 40);
    Reentry r;
    r.own = context_of(a);
    r.other = b;
    ASSERT_NE(nullptr, r.own);
    kesu_async_data_t data = {{Reentry::open_close_others, &r}, 5};
    std::future<void> callback_done = r.done.get_future();
    ASSERT_EQ(kesu_sts_success, run_async(a, &job.info, &data));
    std::future<void> closed = std::async(std::launch::async, [a] { EXPECT_EQ(0, kesu_close(a)); });
    finish_or_abort(closed, "the close of the callback's client");
    finish_or_abort(callback_done, "the callback");
    EXPECT_TRUE(r.saw_closing) << "the callback ran while its client was closing";
    EXPECT_EQ(kesu_sts_success, r.open_rc);
    EXPECT_EQ(kesu_sts_success, r.close_new_rc);
    EXPECT_EQ(kesu_sts_success, r.close_other_rc);
    EXPECT_EQ(1u, kesu_driver_get_context()->num_clients) << "only the fixture's client is left";
}

TEST_F(SimDriverTest, CallbackClosingItsOwnClientIsRefused)
{
    kesu_ptr a = open_client();
    handles_.pop_back();
    JobMem mem(Job::kBlock);
    Job job;
    job.build(mem, 0, 1, 41);
    Reentry r;
    r.own = context_of(a);
    r.own_handle = a;
    kesu_async_data_t data = {{Reentry::close_own, &r}, 5};
    std::future<void> callback_done = r.done.get_future();
    ASSERT_EQ(kesu_sts_success, run_async(a, &job.info, &data));
    finish_or_abort(callback_done, "the callback's close of its own client");
    EXPECT_NE(kesu_sts_success, r.close_own_rc);
    // The client is still open, and an ordinary close ends it.
    EXPECT_NE(nullptr, context_of(a));
    EXPECT_TRUE(job.output_ok());
    std::future<void> closed = std::async(std::launch::async, [a] { EXPECT_EQ(0, kesu_close(a)); });
    finish_or_abort(closed, "the close after the refusal");
    EXPECT_EQ(nullptr, context_of(a));
}

}  // namespace
}  // namespace simdrv
