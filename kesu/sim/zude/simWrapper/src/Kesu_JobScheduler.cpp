// The job scheduler of a simulated core: the timed task that runs one job, marks
// its slot done and starts the next waiting slot (highest priority first, ties
// in round-robin order after the job that ran), and the interrupts a job raises.
#include <cstdint>

#include "Kesu_SimWrapper.h"
#include "Kesu_Trace.h"

using namespace Kesu_Regs;

void Kesu_SimWrapper::hwJobCbFuncSt(void *handle) { static_cast<Kesu_SimWrapper *>(handle)->hwJobCbFunc(); }

void Kesu_SimWrapper::raiseJobDone(int32_t job) {
    // The driver completes a job at its first done interrupt; a second one for
    // the same job would reach it before that one is acknowledged and be
    // reported as a problem, so every later request of this job is dropped.
    if (m_jobDoneRaised) {
        return;
    }
    m_jobDoneRaised = true;
    const uint32_t bit = 1u << (job - 1);
    setRegBits(INTR_STATUS, bit, true);
    setRegBits(INTR2_STATUS, bit, true);
    master->generateInterrupt(1, static_cast<uint32_t>(job));
    if ((reg(INTR_EN) & bit) != 0) {
        master->generateInterrupt(1, 5);
    }
    if ((reg(INTR2_EN) & bit) != 0) {
        master->generateInterrupt(0, 5);
    }
}

// A job that ends with a failure still raises its done interrupt, so that its
// waiter is released; the node-failure bit and the slot's failure bit tell the
// driver that the job failed. When an interrupt-enabled node already raised the
// done interrupt, only the failure bits are added: they are set before any of
// the job's interrupts is delivered, so the driver sees them with that done.
void Kesu_SimWrapper::raiseJobFailure(int32_t job) {
    const uint32_t bits = INTR_NODE_FAIL_MASK | (1u << (12 + (job - 1)));
    setRegBits(INTR_STATUS, bits, true);
    setRegBits(INTR2_STATUS, bits, true);
    raiseJobDone(job);
}

void Kesu_SimWrapper::startNextJob(int32_t M) {
    const uint32_t m = static_cast<uint32_t>(M - 1);
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Next job to be scheduled is " << M << "\n";
    kesu_sim_job_t &job = KesuJobStruct[m];
    if (job.jobPending) {
        job.cfgAddrPtr = unitsToAddr64(reg(jobSlotReg(JOB_CFG_ADDR, m)));
    }
    job.jobEnabled = true;
    job.jobPending = false;
    job.jobProgress = true;
    job.jobDoneStatus = false;
    uint32_t s = reg(JOB_STATUS);
    s &= ~(1u << m);
    s |= 1u << (8 + m);
    s |= 1u << (16 + (M % 4));
    for (int32_t i = 0; i < 3; ++i) {
        const uint32_t k = static_cast<uint32_t>((M + i) % 4);
        if (!KesuJobStruct[k].jobDoneStatus) {
            s |= 1u << k;
        }
    }
    regFile->regWrite(JOB_STATUS, s);
    for (uint32_t k = 1; k < NUM_JOB_SLOTS; ++k) {
        regFile->regWrite(jobSlotReg(JOB_STATUS, k), s);
    }
    jobCallBackFuncId = M;
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Scheudling Job" << M << " TimedCallBack\n";
    master->AddTimedCallback(this, jobDelayUs, MICROSEC, hwJobCbFuncSt);
}

void Kesu_SimWrapper::hwJobCbFunc() {
    const int32_t N = jobCallBackFuncId;
    const uint32_t n = static_cast<uint32_t>(N - 1);
    master->RemoveTimedCallback(this);
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
        << "<KESU6_HW> Removed Job " << N << " TimedCallBack ";

    // No candidate: the scheduler stops until the next dispatch.
    auto stopNoCandidate = [this]() {
        jobsQueueRunning = false;
        nextJob = nextJob % 4 + 1;
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, "hwJobCbFunc", __LINE__)
            << "<KESU6_HW> Next job to be scheduled is " << nextJob << "\n";
        setRegBits(JOB_STATUS, 1u << (16 + (nextJob - 1)), true);
        const uint32_t s = reg(JOB_STATUS);
        for (uint32_t k = 1; k < NUM_JOB_SLOTS; ++k) {
            regFile->regWrite(jobSlotReg(JOB_STATUS, k), s);
        }
    };

    kesu_sim_job_t &job = KesuJobStruct[n];
    if (job.jobDoneStatus) {
        // Cleared or reset since it was queued.
        if (KesuJobStruct[nextJob - 1].jobDoneStatus) {
            stopNoCandidate();
        } else {
            startNextJob(nextJob);
        }
        return;
    }

    if (job.jobPending) {
        job.cfgAddrPtr = unitsToAddr64(reg(jobSlotReg(JOB_CFG_ADDR, n)));
    }
    regFile->regFieldWrite(CUR_NODE, CUR_NODE_JOB_MASK, 1u << n);
    // The slot's failure bit describes its previous job.
    setRegBits(INTR_STATUS, 1u << (12 + n), false);
    setRegBits(INTR2_STATUS, 1u << (12 + n), false);
    m_jobDoneRaised = false;
    Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__) << "<KESU6_HW> Executing Job " << N << " now!\n";
    const Kesu_RESULT result = offload_job(reinterpret_cast<void *>(static_cast<uintptr_t>(job.cfgAddrPtr & 0xFFFFFFFFu)),
                                           prog_lut.data(), nullptr);
    if (result != KESU_SUCCESS) {
        raiseJobFailure(N);
    }
    setRegBits(JOB_STATUS, 1u << (4 + n), false);
    job.jobProgress = false;
    job.jobDoneStatus = true;
    job.nodesPending = false;
    job.jobEnabled = false;
    setRegBits(JOB_STATUS, (1u << n) | (1u << (8 + n)) | (1u << (16 + (N % 4))), false);

    // Priorities of the slots that wait.
    for (uint32_t k = 0; k < NUM_JOB_SLOTS; ++k) {
        kesu_sim_job_t &slot = KesuJobStruct[k];
        const bool idle = (slot.jobDoneStatus && !slot.nodesPending) || !slot.advEnable;
        slot.jobPriorityId =
            idle ? -1 : static_cast<int32_t>(reg(jobSlotReg(JOB_PRIORITY, k)) & JOB_PRIORITY_MASK);
    }

    // Choice: the highest priority wins; among equals the first after P in
    // round-robin order.
    const int32_t P = nextJob;
    const int32_t c1 = P % 4 + 1, c2 = c1 % 4 + 1, c3 = c2 % 4 + 1;
    auto done = [this](int32_t x) { return KesuJobStruct[x - 1].jobDoneStatus; };
    auto cand = [this, &done](int32_t x) { return !done(x) && KesuJobStruct[x - 1].advEnable; };
    auto p = [this](int32_t x) { return KesuJobStruct[x - 1].jobPriorityId; };
    int32_t choice = P;
    if (cand(c1) && ((done(c2) && done(c3)) || (p(c1) >= p(c2) && p(c1) >= p(c3)))) {
        choice = c1;
    }
    if (cand(c2)) {
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__) << "<KESU6_HW> compare idx2 " << c2 << "\n";
        if ((done(c1) && done(c3)) || (p(c2) > p(c1) && p(c2) >= p(c3))) {
            choice = c2;
        }
    }
    if (cand(c3) && ((done(c1) && done(c2)) || (p(c3) > p(c1) && p(c3) > p(c2)))) {
        choice = c3;
    }
    nextJob = choice;

    bool allDone = true;
    for (const kesu_sim_job_t &slot : KesuJobStruct) {
        allDone = allDone && slot.jobDoneStatus;
    }
    if (allDone) {
        jobsQueueRunning = false;
        nextJob = c1;
        setRegBits(JOB_STATUS, 1u << (16 + (c1 - 1)), true);
        Kesu_TraceLine(traceLevel, KESU_TRACE_DEBUG, __func__, __LINE__)
            << "<KESU6_HW> All jobs in the queue are completed \n";
        return;
    }
    if (done(nextJob)) {
        stopNoCandidate();
        return;
    }
    startNextJob(nextJob);
}
