// Host adapters of a simulated core and the flat entry points the driver calls.
#include "Kesu_AdapterWrapper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "kesu_derva_hw_simulator.h"

namespace {

// "KESU_DERVA_HW_SIMULATOR_INFO <operation>:<line> <text>" on standard output.
void simInfo(const char *op, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Builds the line in two steps in one buffer, the prefix first and the caller's text after it, so
// that it reaches standard output with a single fputs. The callers supply the newline in their
// format string.
void simInfo(const char *op, int line, const char *fmt, ...) {
    // One line of at most 255 characters.
    char out[256];
    // snprintf returns the length the prefix would need, not the length it wrote. With "init" and
    // a three-digit line number that is 38, which leaves 218 bytes for the text and its
    // terminator.
    int n = std::snprintf(out, sizeof(out), "KESU_DERVA_HW_SIMULATOR_INFO %s:%d ", op, line);
    // A failed or cut-off prefix gives an n that cannot serve as an offset, as the size left would
    // wrap around below zero. Falling back to 0 lets the text overwrite the prefix.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(out)) {
        n = 0;
    }
    va_list args;
    va_start(args, fmt);
    // Text beyond the remaining room is cut, and its final newline goes with it.
    std::vsnprintf(out + n, sizeof(out) - static_cast<size_t>(n), fmt, args);
    va_end(args);
    std::fputs(out, stdout);
    std::fflush(stdout);
}

} // namespace

// Shared by WriteMemory and ReadMemory, which differ only in which side is the host address. A
// refused range prints a line and copies nothing.
status_t kesu_host_copy(void *dst, const void *src, uint32_t size) {
    if (!kesu_copy_ranges_valid(src, dst, size)) {
        std::puts("ERROR: invalid parameters!");
        std::fflush(stdout);
        return STAT_ERROR;
    }
    // memcpy requires valid pointers even for zero bytes, so an accepted empty copy skips the call
    // and still succeeds.
    if (size != 0) {
        std::memcpy(dst, src, size);
    }
    return STAT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Kesu_AdapterWrapper: synchronous host services

Kesu_AdapterWrapper::Kesu_AdapterWrapper(uint32_t coreId, const kesuParam *param)
    : slaveHandle(std::make_unique<Kesu_SimWrapper>(this, param, coreId)) {}

// Destroying slaveHandle needs the complete Kesu_SimWrapper type, which is why the destructor is
// defined in this source file.
Kesu_AdapterWrapper::~Kesu_AdapterWrapper() = default;

// The simulated physical address is a host pointer carried in 64 bits, so the cast back is the
// only translation made.
status_t Kesu_AdapterWrapper::WriteMemory(uint64_t paddr, uint32_t size, void *value) {
    return kesu_host_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(paddr)), value, size);
}

status_t Kesu_AdapterWrapper::ReadMemory(uint64_t paddr, uint32_t size, void *value) {
    return kesu_host_copy(value, reinterpret_cast<const void *>(static_cast<uintptr_t>(paddr)), size);
}

// Runs the task on the caller's thread before returning and ignores the delay. Nothing is ever
// queued, so RemoveTimedCallback below has nothing to take out and just reports success. A mutex
// held by the caller stays held during the task.
status_t Kesu_AdapterWrapper::AddTimedCallback(void *handle, unsigned long, interval_t, callback_t tc) {
    tc(handle);
    return STAT_SUCCESS;
}

void Kesu_AdapterWrapper::generateInterrupt(uint32_t, uint32_t) {}
void Kesu_AdapterWrapper::clearInterrupt(uint32_t) {}
status_t Kesu_AdapterWrapper::RemoveTimedCallback(void *) { return STAT_SUCCESS; }

// Goes through the simulator wrapper in external mode, as an access from the driver's side and not
// one made by the simulator itself.
bool Kesu_AdapterWrapper::RegRead(uint32_t addr, uint32_t *value) {
    return slaveHandle->regRead(addr, value, KESU_REG_READ_EXTERNAL);
}

bool Kesu_AdapterWrapper::RegWrite(uint32_t addr, uint32_t value) {
    return slaveHandle->regWrite(addr, value, KESU_REG_WRITE_EXTERNAL);
}

// ---------------------------------------------------------------------------
// kesu_derva_wrapper_t: the worker-thread adapter

kesu_derva_wrapper_t::kesu_derva_wrapper_t(
    uint32_t coreId, kesu_interrupt_fn_ptr_t interruptGeneralFnPtr, int32_t interruptGeneralFnParam,
    kesu_interrupt_fn_ptr_t interruptDone1FnPtr, int32_t interruptDone1FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone2FnPtr, int32_t interruptDone2FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone3FnPtr, int32_t interruptDone3FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone4FnPtr, int32_t interruptDone4FnPtrParam, const kesuParam *param)
    : Kesu_AdapterWrapper(coreId, param) {
    // Pairs each core interrupt with its callback and driver number. Done 1-4 use core interrupts
    // 1-4, and the general one has its own constant.
    const struct {
        uint32_t coreIrq;
        kesu_interrupt_fn_ptr_t fn;
        int32_t drvIrq;
    } table[] = {
        {1, interruptDone1FnPtr, interruptDone1FnPtrParam}, {2, interruptDone2FnPtr, interruptDone2FnPtrParam},
        {3, interruptDone3FnPtr, interruptDone3FnPtrParam}, {4, interruptDone4FnPtr, interruptDone4FnPtrParam},
        {KESU_CORE_IRQ_GENERAL, interruptGeneralFnPtr, interruptGeneralFnParam},
    };
    for (const auto &e : table) {
        m_interrupt_table.emplace(e.coreIrq, kesu_interrupt_task_t(e.fn, e.drvIrq, 0, MILLISEC));
        // The driver numbers must differ: with a repeated number the later row replaces the
        // earlier one here, and enabling that number would then reach only the later interrupt.
        m_DrvIrqID_to_CoreIrqID_table[e.drvIrq] = e.coreIrq;
    }
    // Started last, once both tables are filled. A failure is kept instead of thrown, and
    // kesu_derva_hw_simulator_init reads it through start_error().
    m_start_error = m_executor.start();
}

// The worker must stop here, while slaveHandle still exists: the base class that owns it is
// destroyed only after this body and this class's own members.
kesu_derva_wrapper_t::~kesu_derva_wrapper_t() { m_executor.stop(); }

// Unlike the base class, this hands the task to the executor, so it runs later on the worker. The
// delay is carried in 32 bits, and larger values do not fit.
status_t kesu_derva_wrapper_t::AddTimedCallback(void *handle, unsigned long interval, interval_t i_typ,
                                                callback_t tc) {
    m_executor.add_task(kesu_timed_task_t(tc, handle, static_cast<uint32_t>(interval), i_typ));
    return STAT_SUCCESS;
}

// The handle is not used to search: the executor is simply told to drop its current task.
status_t kesu_derva_wrapper_t::RemoveTimedCallback(void *) {
    m_executor.remove_task();
    return STAT_SUCCESS;
}

// Takes the core's interrupt number, not the driver's. If the driver gave 40 for done 2,
// enableInterrupt(40) stores 2, and generateInterrupt(1, 2) then finds its row and passes the
// enabled check.
void kesu_derva_wrapper_t::generateInterrupt(uint32_t app_dsp, uint32_t interruptId) {
    auto it = m_interrupt_table.find(interruptId);
    if (app_dsp != 1 || it == m_interrupt_table.end()) {
        simInfo("generateInterrupt", __LINE__, "WARNING: unsupported interrupt, app_dsp=%u, interruptId=%u\n",
                app_dsp, interruptId);
        return;
    }
    // Checked at the moment of raising, so enabling the interrupt afterwards does not bring back
    // one that was dropped.
    if (m_enabled_irq.count(interruptId) != 0) {
        m_executor.add_interrupt(it->second);
    }
    // Delivery disabled: the interrupt is lost.
}

void kesu_derva_wrapper_t::clearInterrupt(uint32_t) {}

// Translates the driver's number and stores the core's, because generateInterrupt looks up the
// core number. Enabling does not count: after two enables, one disable turns delivery off.
void kesu_derva_wrapper_t::enableInterrupt(int32_t drvIrqId) {
    auto it = m_DrvIrqID_to_CoreIrqID_table.find(drvIrqId);
    if (it == m_DrvIrqID_to_CoreIrqID_table.end()) {
        simInfo("enableInterrupt", __LINE__, "WARNING: unsupported IRQ, drvIrqId=%d\n", drvIrqId);
        return;
    }
    m_enabled_irq.insert(it->second);
}

void kesu_derva_wrapper_t::disableInterrupt(int32_t drvIrqId) {
    auto it = m_DrvIrqID_to_CoreIrqID_table.find(drvIrqId);
    if (it == m_DrvIrqID_to_CoreIrqID_table.end()) {
        simInfo("disableInterrupt", __LINE__, "WARNING: unsupported IRQ, drvIrqId=%u\n",
                static_cast<uint32_t>(drvIrqId));
        return;
    }
    // Erasing nothing means the interrupt was already off, which is reported but otherwise
    // harmless.
    if (m_enabled_irq.erase(it->second) == 0) {
        simInfo("disableInterrupt", __LINE__, "Interrupt not enabled, disable skipped, drvIrqId=%d\n", drvIrqId);
    }
}

// ---------------------------------------------------------------------------
// Flat entry points

struct kesu_derva_core_sim_internal_ctx_t {
    // The handle owns the adapter, which lives until kesu_derva_hw_simulator_release deletes the
    // handle.
    std::unique_ptr<kesu_derva_wrapper_t> m_audio_nn_adapter_wrapper;
};

extern "C" {

kesu_derva_core_sim_ctx_t kesu_derva_hw_simulator_init(
    uint32_t coreId, kesu_interrupt_fn_ptr_t interruptGeneralFnPtr, int32_t interruptGeneralFnParam,
    kesu_interrupt_fn_ptr_t interruptDone1FnPtr, int32_t interruptDone1FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone2FnPtr, int32_t interruptDone2FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone3FnPtr, int32_t interruptDone3FnPtrParam,
    kesu_interrupt_fn_ptr_t interruptDone4FnPtr, int32_t interruptDone4FnPtrParam) {
    // The driver calls this from C: a core that cannot be made (no memory,
    // no thread for its worker) gives a line and a null handle, and nothing
    // of it is left running.
    std::unique_ptr<kesu_derva_core_sim_internal_ctx_t> ctx;
    try {
        ctx = std::make_unique<kesu_derva_core_sim_internal_ctx_t>();
        ctx->m_audio_nn_adapter_wrapper = std::make_unique<kesu_derva_wrapper_t>(
            coreId, interruptGeneralFnPtr, interruptGeneralFnParam, interruptDone1FnPtr, interruptDone1FnPtrParam,
            interruptDone2FnPtr, interruptDone2FnPtrParam, interruptDone3FnPtr, interruptDone3FnPtrParam,
            interruptDone4FnPtr, interruptDone4FnPtrParam);
    } catch (const std::exception &e) {
        simInfo("init", __LINE__, "ERROR: core %u could not be created: %s\n", coreId, e.what());
        return nullptr;
    } catch (...) {
        simInfo("init", __LINE__, "ERROR: core %u could not be created\n", coreId);
        return nullptr;
    }
    // A thread that failed to start raises no exception, so it is checked separately. Returning
    // null lets ctx destroy the adapter.
    const int err = ctx->m_audio_nn_adapter_wrapper->start_error();
    if (err != 0) {
        simInfo("init", __LINE__, "ERROR: core %u worker thread could not start: %s\n", coreId, std::strerror(err));
        return nullptr;
    }
    // Ownership passes to the caller as a raw handle.
    return ctx.release();
}

void kesu_derva_hw_simulator_deinit(kesu_derva_core_sim_ctx_t ctx) {
    if (ctx != nullptr) {
        ctx->m_audio_nn_adapter_wrapper->terminate();
    }
}

uint32_t kesu_derva_hw_simulator_reg_read32(kesu_derva_core_sim_ctx_t ctx, uint32_t offset) {
    if (ctx == nullptr) {
        return 0;
    }
    kesu_derva_wrapper_t &w = *ctx->m_audio_nn_adapter_wrapper;
    // Waits while another thread holds the core. The mutex is recursive, so a thread that already
    // holds it can still read registers.
    std::lock_guard<std::recursive_mutex> lock(w.get_mutex());
    uint32_t value = 0;
    if (!w.RegRead(offset, &value)) {
        // The offset prints as signed decimal, so 0xFFFFFFFC appears as -4.
        simInfo("reg_read32", __LINE__, "ERROR: failed to read offset %d\n", static_cast<int>(offset));
    }
    return value;
}

void kesu_derva_hw_simulator_reg_write32(kesu_derva_core_sim_ctx_t ctx, uint32_t offset, uint32_t value) {
    if (ctx == nullptr) {
        return;
    }
    kesu_derva_wrapper_t &w = *ctx->m_audio_nn_adapter_wrapper;
    // A write that starts a job queues the scheduler's task; the worker is
    // woken after the core mutex below has been released (declared first,
    // destroyed last).
    const task_executor::wake_after_unlock wake(w.executor());
    std::lock_guard<std::recursive_mutex> lock(w.get_mutex());
    if (!w.RegWrite(offset, value)) {
        simInfo("reg_write32", __LINE__, "ERROR: failed to write offset %d value %d\n", static_cast<int>(offset),
                static_cast<int>(value));
    }
}

void kesu_derva_hw_simulator_enable_interrupt(kesu_derva_core_sim_ctx_t ctx, int32_t irqPtrParam) {
    if (ctx != nullptr) {
        // Under the core mutex: the worker reads the enabled set while it runs a job.
        kesu_derva_wrapper_t &w = *ctx->m_audio_nn_adapter_wrapper;
        std::lock_guard<std::recursive_mutex> lock(w.get_mutex());
        w.enableInterrupt(irqPtrParam);
    }
}

void kesu_derva_hw_simulator_disable_interrupt(kesu_derva_core_sim_ctx_t ctx, int32_t irqPtrParam) {
    if (ctx != nullptr) {
        kesu_derva_wrapper_t &w = *ctx->m_audio_nn_adapter_wrapper;
        std::lock_guard<std::recursive_mutex> lock(w.get_mutex());
        w.disableInterrupt(irqPtrParam);
    }
}

void kesu_derva_hw_simulator_core_power_ctl(kesu_derva_core_sim_ctx_t, uint32_t) {}

uintptr_t kesu_cache_simulator_virt_to_phys(uintptr_t vaddr) { return vaddr; }
int kesu_cache_simulator_flush(uintptr_t, size_t) { return 0; }
int kesu_cache_simulator_invalidate(uintptr_t, size_t) { return 0; }
int kesu_cache_simulator_reverse_flush(uint32_t, uint32_t, cache_simulator_reverse_flush_flag_t) { return 0; }

} // extern "C"

kesu_derva_wrapper_t *kesu_derva_hw_simulator_adapter(kesu_derva_core_sim_ctx_t ctx) {
    return ctx != nullptr ? ctx->m_audio_nn_adapter_wrapper.get() : nullptr;
}

// After a deinit this is a second terminate(), so terminate() has to accept a repeat. The handle,
// and the adapter pointer obtained from it, are invalid afterwards.
void kesu_derva_hw_simulator_release(kesu_derva_core_sim_ctx_t ctx) {
    if (ctx != nullptr) {
        ctx->m_audio_nn_adapter_wrapper->terminate();
        delete ctx;
    }
}
