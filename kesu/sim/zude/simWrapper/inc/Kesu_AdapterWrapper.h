// Host adapters of a simulated core.
//
// Kesu_AdapterWrapper gives the core's simulator wrapper the host services it
// needs, synchronously: memory copies, timed tasks run at once on the caller's
// thread, interrupts dropped. kesu_derva_wrapper_t is the adapter the system
// uses: it runs the core's worker thread, queues timed tasks on it and delivers
// the core's interrupts to the driver's callbacks on that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Kesu_SimWrapper.h"
#include "Kesu_TaskExecutor.h"
#include "Kesu_WrapperAPI.h"

// Host-memory copy shared by both adapters: the address is a host address.
// Refuses (with "ERROR: invalid parameters!") a null pointer, a zero address,
// ranges that wrap or overlap.
status_t kesu_host_copy(void *dst, const void *src, uint32_t size);

class Kesu_AdapterWrapper : public Kesu_WrapperAPI {
public:
    Kesu_AdapterWrapper(uint32_t coreId, const kesuParam *param);
    ~Kesu_AdapterWrapper() override;

    status_t WriteMemory(uint64_t paddr, uint32_t size, void *value) override;
    status_t ReadMemory(uint64_t paddr, uint32_t size, void *value) override;
    status_t AddTimedCallback(void *handle, unsigned long interval, interval_t i_typ, callback_t tc) override;
    void generateInterrupt(uint32_t app_dsp, uint32_t interruptId) override;
    void clearInterrupt(uint32_t app_dsp) override;
    status_t RemoveTimedCallback(void *handle) override;

    virtual bool RegRead(uint32_t addr, uint32_t *value);
    virtual bool RegWrite(uint32_t addr, uint32_t value);

    std::unique_ptr<Kesu_SimWrapper> slaveHandle;
};

// Core interrupt ids: 1-4 job (slot 0-3) done, 5 general.
inline constexpr uint32_t KESU_CORE_IRQ_GENERAL = 5;

class kesu_derva_wrapper_t : public Kesu_AdapterWrapper {
public:
    kesu_derva_wrapper_t(uint32_t coreId, kesu_interrupt_fn_ptr_t interruptGeneralFnPtr,
                         int32_t interruptGeneralFnParam, kesu_interrupt_fn_ptr_t interruptDone1FnPtr,
                         int32_t interruptDone1FnPtrParam, kesu_interrupt_fn_ptr_t interruptDone2FnPtr,
                         int32_t interruptDone2FnPtrParam, kesu_interrupt_fn_ptr_t interruptDone3FnPtr,
                         int32_t interruptDone3FnPtrParam, kesu_interrupt_fn_ptr_t interruptDone4FnPtr,
                         int32_t interruptDone4FnPtrParam, const kesuParam *param = nullptr);
    // The worker must have stopped (terminate) before the adapter is destroyed.
    ~kesu_derva_wrapper_t() override;

    status_t AddTimedCallback(void *handle, unsigned long interval, interval_t i_typ, callback_t tc) override;
    void generateInterrupt(uint32_t app_dsp, uint32_t interruptId) override;
    void clearInterrupt(uint32_t app_dsp) override;
    status_t RemoveTimedCallback(void *handle) override;

    void enableInterrupt(int32_t drvIrqId);
    void disableInterrupt(int32_t drvIrqId);
    std::recursive_mutex &get_mutex() { return m_executor.get_mutex(); }
    void terminate() { m_executor.stop(); }
    task_executor &executor() { return m_executor; }
    // 0 when the worker started with the adapter, else the thread's error.
    int start_error() const { return m_start_error; }

private:
    std::unordered_map<uint32_t, kesu_interrupt_task_t> m_interrupt_table;
    std::unordered_map<int32_t, uint32_t> m_DrvIrqID_to_CoreIrqID_table;
    std::unordered_set<uint32_t> m_enabled_irq;
    task_executor m_executor;
    int m_start_error = 0;
};
