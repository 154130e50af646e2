// A stand-in for the simulator platform glue: two register windows held in
// memory, the fixed core facts, and cache stubs that can be told to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct RegWrite {
    uint32_t core;
    uint32_t offset;
    uint32_t value;
};

struct FakePlatform {
    std::mutex lock;
    uint32_t regs[2][0x10000 / 4] = {};
    std::vector<RegWrite> writes;
    uint32_t subsys_cfg = 0x602;  // two cores, 6 x 128 KB unified buffer
    int init_calls = 0;
    int deinit_calls = 0;
    int flushes = 0;
    int fail_flush_after = -1;  // the flush after this many more succeeds fails (-1: never)
    // The client the next scratch-buffer configurations are asked for (-1:
    // none), and the one each scratch-buffer control write was made for.
    int32_t sb_config_client = -1;
    std::vector<int32_t> sb_ctl_clients;

    uint32_t reg(uint32_t core, uint32_t offset)
    {
        std::lock_guard<std::mutex> g(lock);
        return regs[core][offset / 4];
    }
    // The writes to one register, in order.
    std::vector<uint32_t> writes_to(uint32_t core, uint32_t offset);
    void clear_writes()
    {
        std::lock_guard<std::mutex> g(lock);
        writes.clear();
    }
};

FakePlatform &fake_platform();
