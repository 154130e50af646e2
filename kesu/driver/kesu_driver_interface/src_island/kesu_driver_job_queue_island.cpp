// Job queues: the free-job pool and one FIFO per client. Every change happens
// under the queue's mutex; a queue with a signal sets its mask on the driver
// signal at every enqueue.
#include "kesu_driver.h"

// Keeps jobs in a doubly linked list with head, tail and count, sorted by priority if the queue
// was set up so. kesu_job_queue_init must come first: it creates the mutex and takes the driver
// signal only for a non-zero mask. Enqueueing links the job and raises the signal; dequeueing
// takes the head and leaves the signal alone, which is cleared by a separate call.
kesu_sts_t kesu_job_queue_init(kesu_job_queue_t *q, uint8_t is_priority, uint32_t signal_mask)
{
    q->pJobHead = nullptr;
    q->pJobTail = nullptr;
    q->numEnqueued = 0;
    q->isPriorityQueue = is_priority;
    q->signalMask = signal_mask;
    q->pSignal = signal_mask != 0 ? &kesu_driver_get_context()->signal : nullptr;
    return sarn_mutex_init(&q->mutex) == 0 ? kesu_sts_success : kesu_sts_failure;
}

void kesu_job_queue_deinit(kesu_job_queue_t *q) { sarn_mutex_destroy(&q->mutex); }

void kesu_job_queue_enqueue(kesu_job_queue_t *q, kesu_job_t *job)
{
    sarn_mutex_lock(&q->mutex);
    kesu_job_t *before = nullptr;  // insert before this job (null: at the tail)
    if (q->isPriorityQueue) {
        // Walks past jobs of equal priority, so they keep their arrival order: with 1, 2, 2, 3
        // queued, a new 2 goes before the 3. Running off the end leaves null, the tail.
        for (before = q->pJobHead; before != nullptr && before->priority <= job->priority; before = before->pNextJob) {}
    }
    job->pNextJob = before;
    job->pPrevJob = before != nullptr ? before->pPrevJob : q->pJobTail;
    if (job->pPrevJob != nullptr) job->pPrevJob->pNextJob = job;
    else q->pJobHead = job;
    if (before != nullptr) before->pPrevJob = job;
    else q->pJobTail = job;
    q->numEnqueued++;
    // Raised after the job is linked, so that a woken waiter can find it.
    if (q->pSignal != nullptr) sarn_signal_set(q->pSignal, q->signalMask);
    sarn_mutex_unlock(&q->mutex);
}

kesu_job_t *kesu_job_queue_dequeue(kesu_job_queue_t *q)
{
    sarn_mutex_lock(&q->mutex);
    kesu_job_t *job = q->pJobHead;
    if (job != nullptr) {
        q->pJobHead = job->pNextJob;
        if (q->pJobHead != nullptr) q->pJobHead->pPrevJob = nullptr;
        else q->pJobTail = nullptr;
        job->pNextJob = job->pPrevJob = nullptr;
        q->numEnqueued--;
    }
    sarn_mutex_unlock(&q->mutex);
    return job;
}

// The job stays queued, so another thread may dequeue it once the mutex is free.
kesu_job_t *kesu_job_queue_peek(kesu_job_queue_t *q)
{
    sarn_mutex_lock(&q->mutex);
    kesu_job_t *job = q->pJobHead;
    sarn_mutex_unlock(&q->mutex);
    return job;
}

uint8_t kesu_job_queue_get_num_enqueued(kesu_job_queue_t *q)
{
    sarn_mutex_lock(&q->mutex);
    const uint8_t n = q->numEnqueued;
    sarn_mutex_unlock(&q->mutex);
    return n;
}

// Puts the job at the head whatever its priority, and raises no signal.
void kesu_job_queue_push_front(kesu_job_queue_t *q, kesu_job_t *job)
{
    sarn_mutex_lock(&q->mutex);
    job->pPrevJob = nullptr;
    job->pNextJob = q->pJobHead;
    if (q->pJobHead != nullptr) q->pJobHead->pPrevJob = job;
    else q->pJobTail = job;
    q->pJobHead = job;
    q->numEnqueued++;
    sarn_mutex_unlock(&q->mutex);
}

void kesu_job_queue_force_set_signal(kesu_job_queue_t *q)
{
    if (q->pSignal != nullptr) sarn_signal_set(q->pSignal, q->signalMask);
}

void kesu_job_queue_force_clear_signal(kesu_job_queue_t *q)
{
    if (q->pSignal != nullptr) sarn_signal_clear(q->pSignal, q->signalMask);
}
