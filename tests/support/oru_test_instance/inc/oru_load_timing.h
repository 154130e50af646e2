// Timing a model's load through the Oru API for the load-cost tests: the
// processor time of oru_init and oru_apply over caller buffers mapped
// untouched below 4 GB (so the resident pages are those the runtime wrote).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace oru_test {

// The calling thread's processor time: a load and an apply run on the
// caller's thread, and the process's other threads (an emulated driver's,
// a sanitizer's) would count their own work into the figure.
inline double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A caller's buffer of `size` bytes between the process's own pages,
// mapped untouched.
struct Mapped {
    uint8_t *p = nullptr;
    size_t size = 0;
    explicit Mapped(size_t n) : size(n)
    {
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    }
    ~Mapped()
    {
        if (p != nullptr) {
            munmap(p, size);
        }
    }
    // Pages of the mapping that are resident.
    size_t resident_pages() const
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), pages = (size + page - 1) / page;
        std::vector<unsigned char> v(pages);
        EXPECT_EQ(mincore(p, size, v.data()), 0);
        return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](unsigned char c) { return (c & 1) != 0; }));
    }
};

// The least processor time of three loads of the model: oru_init and, when
// it succeeds, oru_apply over scratch and persistent buffers of the sizes
// asked for (then oru_deinit); the first load's result (of apply, or of
// init when init refuses) and printed lines.
struct Load {
    double seconds = 1e9;
    ORU_RESULT result = ORU_FAIL;
    std::string printed;
};

inline Load time_load(const oru_model_writer::ModelDesc &desc)
{
    const oru_model_writer::ModelImage image = oru_model_writer::write_model(desc);
    EXPECT_FALSE(image.bytes.empty()) << image.error;
    oru_model_writer::ModelBuffer model(image.bytes, 0, 256);
    Load l;
    for (int i = 0; i < 3; ++i) {
        oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
        oruh_t h = nullptr;
        testing::internal::CaptureStdout();
        double t0 = cpu_now();
        ORU_RESULT r = oru_init(&h, &info, 0);
        double t = cpu_now() - t0;
        if (r == ORU_SUCCESS) {
            std::unique_ptr<Mapped> bufs[2];
            const uint32_t ids[2] = {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM};
            for (int k = 0; k < 2 && r == ORU_SUCCESS; ++k) {
                oru_memory_info_t m{};
                r = oru_get_property(h, ids[k], &m);
                if (r == ORU_SUCCESS) {
                    bufs[k] = std::make_unique<Mapped>(m.memory_size);
                    m.addr = bufs[k]->p;
                    r = oru_set_property(h, ids[k], &m);
                }
            }
            t0 = cpu_now();
            if (r == ORU_SUCCESS) {
                r = oru_apply(h);
            }
            t += cpu_now() - t0;
            oru_deinit(h);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (i == 0) {
            l.result = r;
            l.printed = out;
        }
        l.seconds = std::min(l.seconds, t);
    }
    return l;
}

}  // namespace oru_test
