// Helpers shared by the driver's tests: clients opened through the client
// library (closed again at the end of each test, so the driver stops between
// tests), low memory, offline vote data.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accmem.h"
#include "fake_platform.h"
#include "kesu_client_interface.h"
#include "kesu_driver.h"

class DriverTest : public testing::Test {
protected:
    void TearDown() override
    {
        for (kesu_ptr h : handles_) kesu_close(h);
        handles_.clear();
        EXPECT_EQ(0u, kesu_driver_get_context()->num_clients) << "a client was left open";
    }

    kesu_ptr open_client(kesu_client_info_set_t *info = nullptr)
    {
        kesu_ptr h = nullptr;
        EXPECT_EQ(kesu_sts_success, kesu_open(info, &h));
        handles_.push_back(h);
        return h;
    }

    void close_client(kesu_ptr h)
    {
        for (size_t i = 0; i < handles_.size(); i++) {
            if (handles_[i] == h) handles_.erase(handles_.begin() + (long)i);
        }
        EXPECT_EQ(0, kesu_close(h));
    }

    static kesu_driver_client_context *context_of(kesu_ptr h)
    {
        for (kesu_driver_client_context &c : kesu_driver_get_context()->clients)
            if (c.in_use && c.clientHandle == kesu_handle_of(h)) return &c;
        return nullptr;
    }

    std::vector<kesu_ptr> handles_;
};

// Client information with a priority and flags, ratio 10 and 1 frame per second.
inline kesu_client_info_set_t client_info(uint8_t priority = 0, uint16_t flags = 0, uint16_t ftrt = 10,
                                          uint16_t fps = 1)
{
    kesu_client_info_set_t info = {};
    info.frames_per_second = fps;
    info.ftrt_ratio = ftrt;
    info.priority = priority;
    info.flags = flags;
    return info;
}

// Vote data of one used step (threshold 0) with the given clock per frame on
// both core columns.
inline offline_vote_data_t vote_data(uint32_t bw_kbps, uint32_t cycles_khz, uint32_t mem_type = 0)
{
    offline_vote_data_t v = {};
    for (uint8_t &s : v.bus_util_steps) s = KESU_BU_STEP_UNUSED;
    v.bus_util_steps[0] = 0;
    v.cycles_khz[0][0] = cycles_khz;
    v.cycles_khz[0][1] = cycles_khz;
    v.bw_kbps = bw_kbps;
    v.mem_type = mem_type;
    return v;
}

// A block below 4 GB, released at the end of the scope.
struct LowMem {
    void *p;
    size_t size;
    explicit LowMem(size_t n, size_t align = 64) : p(accmem_alloc(n, align)), size(n) {}
    ~LowMem() { accmem_free(p); }
    uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
    uint32_t addr32(size_t offset = 0) const { return (uint32_t)((uintptr_t)p + offset); }
};

inline std::string stdout_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }
