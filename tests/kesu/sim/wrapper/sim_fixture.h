// Test fixtures of the simulated core: a host adapter that runs timed tasks on
// demand, a fake core model, and node chains built in low memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "KesuUbuf.h"
#include "Kesu_AdapterWrapper.h"
#include "Kesu_NodeRunner.h"
#include "Kesu_SimWrapper.h"
#include "accmem.h"

namespace simtest {

using namespace Kesu_Regs;

// Host services of a wrapper under test: memory copies as in the system, timed
// tasks queued until the test runs them, interrupts recorded.
struct ManualMaster : Kesu_WrapperAPI {
    struct Task {
        void *handle;
        unsigned long interval;
        interval_t unit;
        callback_t fn;
    };
    std::deque<Task> tasks;
    std::vector<std::pair<uint32_t, uint32_t>> irqs; // (app_dsp, id)
    int removed = 0;

    // Every memory transfer, in order: what a walk moved, read or written.
    struct Access {
        uint64_t addr;
        uint32_t size;
        bool write;
    };
    std::vector<Access> accesses;

    status_t WriteMemory(uint64_t paddr, uint32_t size, void *value) override {
        accesses.push_back({paddr, size, true});
        return kesu_host_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(paddr)), value, size);
    }
    status_t ReadMemory(uint64_t paddr, uint32_t size, void *value) override {
        accesses.push_back({paddr, size, false});
        return kesu_host_copy(value, reinterpret_cast<void *>(static_cast<uintptr_t>(paddr)), size);
    }
    status_t AddTimedCallback(void *handle, unsigned long interval, interval_t unit, callback_t tc) override {
        tasks.push_back({handle, interval, unit, tc});
        return STAT_SUCCESS;
    }
    void generateInterrupt(uint32_t app_dsp, uint32_t id) override { irqs.emplace_back(app_dsp, id); }
    void clearInterrupt(uint32_t) override {}
    status_t RemoveTimedCallback(void *) override {
        ++removed;
        if (!tasks.empty()) {
            tasks.pop_front();
        }
        return STAT_SUCCESS;
    }
    // Runs the front task as the worker would (it stays queued until it removes
    // itself); returns the number of passes, at most `limit`.
    int runAll(int limit = 64) {
        int passes = 0;
        while (!tasks.empty() && passes < limit) {
            Task t = tasks.front();
            t.fn(t.handle);
            ++passes;
        }
        return passes;
    }
    std::vector<uint32_t> doneIds() const {
        std::vector<uint32_t> ids;
        for (auto &i : irqs) {
            if (i.first == 1 && i.second >= 1 && i.second <= 4) {
                ids.push_back(i.second);
            }
        }
        return ids;
    }
};

// One node as the fake core model saw it.
struct SeenNode {
    uint32_t nodeID;
    uint32_t inputAddr; // 16-byte units, after increments
    uint32_t outputAddr;
    uint32_t weightAddr;
    uint32_t biasAddr;
    int32_t scaleBufOffset;
    bool hasIn, hasWgt, hasOut, hasBias, hasBn;
    uint8_t in0;     // first input byte
    bool savedParam; // a saved-parameter entry was given
    uint32_t saved0; // its first word on entry
};

// Fake core model: sizes from a per-node table (default: 16 bytes of input and
// output), output = input + 1 per byte, a result per node id, saved word 0
// incremented by one.
struct FakeCore : Kesu_NodeRunner {
    std::map<uint32_t, tensor_sizes_bytes_t> sizes;
    std::map<uint32_t, Kesu_RESULT> results;
    std::vector<SeenNode> seen;
    tensor_sizes_bytes_t defaultSizes{16, 16, 0, 0, 0};

    Kesu_RESULT opMemSizes(const Kesu_HW_Config_V6 &cfg, const Kesu_HW_Config_V6 *prev,
                           tensor_sizes_bytes_t *out) override {
        auto it = sizes.find(kesu_cfg_field_get_bits(&cfg, KESU_CFG_nodeID));
        *out = it != sizes.end() ? it->second : defaultSizes;
        if (prev != nullptr && kesu_cfg_field_get_bits(prev, KESU_CFG_loopback_en) != 0) {
            out->inSize = 0;
        }
        return KESU_SUCCESS;
    }
    Kesu_RESULT runNode(Kesu_HW_Config_V6 &cfg, int16_t *, uint32_t *saved, const Kesu_NodeOperands &ops) override {
        SeenNode s{};
        s.nodeID = kesu_cfg_field_get_bits(&cfg, KESU_CFG_nodeID);
        s.inputAddr = kesu_cfg_field_get_bits(&cfg, KESU_CFG_inputAddr);
        s.outputAddr = kesu_cfg_field_get_bits(&cfg, KESU_CFG_outputAddr);
        s.weightAddr = kesu_cfg_field_get_bits(&cfg, KESU_CFG_weightAddr);
        s.biasAddr = kesu_cfg_field_get_bits(&cfg, KESU_CFG_biasAddr);
        s.scaleBufOffset = static_cast<int32_t>(kesu_cfg_field_get(&cfg, KESU_CFG_scaleBufOffset));
        s.hasIn = ops.inPtr != nullptr;
        s.hasWgt = ops.wgtPtr != nullptr;
        s.hasOut = ops.outPtr != nullptr;
        s.hasBias = ops.biasPtr != nullptr;
        s.hasBn = ops.bnPtr != nullptr;
        s.in0 = ops.inPtr != nullptr ? ops.inPtr[0] : 0;
        s.savedParam = saved != nullptr;
        s.saved0 = saved != nullptr ? saved[0] : 0;
        seen.push_back(s);
        tensor_sizes_bytes_t sz;
        opMemSizes(cfg, nullptr, &sz);
        if (ops.inPtr != nullptr && ops.outPtr != nullptr) {
            for (uint32_t i = 0; i < sz.outSize && i < sz.inSize; ++i) {
                ops.outPtr[i] = static_cast<uint8_t>(ops.inPtr[i] + 1);
            }
        }
        if (saved != nullptr) {
            saved[0] += 1;
            saved[1] = s.nodeID;
        }
        auto r = results.find(s.nodeID);
        return r != results.end() ? r->second : KESU_SUCCESS;
    }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> v;
        for (auto &s : seen) {
            v.push_back(s.nodeID);
        }
        return v;
    }
};

// A block of low memory holding node configurations and their operands.
struct LowMem {
    uint8_t *base = nullptr;
    uint32_t size = 0;
    explicit LowMem(uint32_t bytes = 0x20000) : size(bytes) {
        base = static_cast<uint8_t *>(accmem_alloc(bytes, 4096));
        EXPECT_NE(base, nullptr);
    }
    ~LowMem() { accmem_free(base); }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;

    uint64_t addr(uint32_t offset) const { return reinterpret_cast<uintptr_t>(base) + offset; }
    Kesu_HW_Config_V6 *cfgAt(uint32_t offset) { return reinterpret_cast<Kesu_HW_Config_V6 *>(base + offset); }
    // A node at `offset` (64-byte aligned) with input and output 16-byte ranges.
    Kesu_HW_Config_V6 *node(uint32_t offset, uint32_t nodeID, uint32_t inOff, uint32_t outOff) {
        Kesu_HW_Config_V6 *c = cfgAt(offset);
        std::memset(c, 0, sizeof(*c));
        kesu_cfg_field_set(c, KESU_CFG_operationType, ELEMENTWISE_ADD);
        kesu_cfg_field_set(c, KESU_CFG_nodeID, nodeID);
        kesu_cfg_field_set(c, KESU_CFG_inputAddr, static_cast<int64_t>(addr(inOff) / 16));
        kesu_cfg_field_set(c, KESU_CFG_outputAddr, static_cast<int64_t>(addr(outOff) / 16));
        return c;
    }
    void link(uint32_t from, uint32_t to) {
        kesu_cfg_field_set(cfgAt(from), KESU_CFG_nextCfgPtr, static_cast<int64_t>(addr(to) / 64));
    }
    uint32_t units64(uint32_t offset) const { return static_cast<uint32_t>(addr(offset) / 64); }
};

inline void set(Kesu_HW_Config_V6 *c, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(c, f, v); }

// A wrapper with a manual master, a private unified buffer and a fake core.
struct Core {
    ManualMaster master;
    KesuUbuf ubuf;
    FakeCore *fake = nullptr;
    std::unique_ptr<Kesu_SimWrapper> w;
    explicit Core(uint32_t coreId = 0, const kesuParam *param = nullptr) {
        w = std::make_unique<Kesu_SimWrapper>(&master, param, coreId);
        w->setUbuf(&ubuf);
        auto f = std::make_unique<FakeCore>();
        fake = f.get();
        w->setNodeRunner(std::move(f));
    }
    uint32_t rd(uint32_t a) {
        uint32_t v = 0;
        w->regRead(a, &v, KESU_REG_INTERNAL);
        return v;
    }
    bool wr(uint32_t a, uint32_t v) { return w->regWrite(a, v, KESU_REG_WRITE_EXTERNAL); }
    // The driver's slot programming: access word, address, control, priority, go.
    void program(uint32_t slot, uint32_t cfgUnits, uint32_t prio = 0) {
        wr(jobSlotReg(JOB_CFG_ACCESS_ID, slot), 0);
        wr(jobSlotReg(JOB_CFG_ADDR, slot), cfgUnits);
        wr(jobSlotReg(JOB_CTRL, slot), 1);
        wr(jobSlotReg(JOB_PRIORITY, slot), prio);
        wr(jobSlotReg(JOB_GO, slot), 1);
    }
};

} // namespace simtest
