// A model file run the way the output checks judge it, through the public
// API: its scratch and persistent buffers filled with one byte, its output
// ports with another before each of three executions (a reset of all layers
// before the third), over seeded inputs; and the same with other fills, so
// that bytes no layer wrote show as bytes that follow the fill.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace oru_test {

struct Filled {
    ORU_RESULT init = ORU_FAIL;
    ORU_RESULT apply = ORU_FAIL;
    double load_seconds = 0;  // processor time of init and apply
    std::string printed;
    std::vector<ORU_RESULT> results;
    std::vector<std::vector<uint8_t>> outputs;  // per run: every output port's bytes, port after port
    size_t inputs_changed = 0;                   // bytes of the caller's input buffers the runs changed
};

inline double process_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Gives an initialised instance scratch and persistent buffers of exactly
// the reported sizes below 4 GB, filled with `fill`, kept in `owned`.
inline void give_filled_buffers(oruh_t h, uint8_t fill, std::vector<std::unique_ptr<model_ports::LowBuffer>> &owned)
{
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        EXPECT_EQ(oru_get_property(h, id, &m), ORU_SUCCESS);
        owned.push_back(std::make_unique<model_ports::LowBuffer>(m.memory_size));
        memset(owned.back()->p, fill, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        EXPECT_EQ(oru_set_property(h, id, &m), ORU_SUCCESS);
    }
}

// One instance under init flags `flags`: buffers filled with `buffers`,
// output ports with `outputs` before each run; no run when `runs` is false.
inline Filled run_filled(const std::vector<uint8_t> &bytes, uint32_t flags, uint8_t outputs, uint8_t buffers,
                         bool runs = true)
{
    Filled f;
    oru_model_writer::ModelBuffer model(bytes, 0, 256);
    oru_memory_info_t info{model.data(), model.size(), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    testing::internal::CaptureStdout();
    double t0 = process_seconds();
    f.init = oru_init(&h, &info, flags);
    f.load_seconds = process_seconds() - t0;
    f.printed = testing::internal::GetCapturedStdout();
    if (f.init != ORU_SUCCESS) {
        return f;
    }
    std::vector<std::unique_ptr<model_ports::LowBuffer>> owned;
    give_filled_buffers(h, buffers, owned);
    testing::internal::CaptureStdout();
    t0 = process_seconds();
    f.apply = oru_apply(h);
    f.load_seconds += process_seconds() - t0;
    f.printed += testing::internal::GetCapturedStdout();
    model_ports::Ports ports;
    if (f.apply == ORU_SUCCESS && runs) {
        EXPECT_TRUE(model_ports::bind(h, ports, 20261216));
        std::vector<std::vector<uint8_t>> given;
        for (const oru_buffer_info_t &p : ports.inputs) {
            const auto *b = static_cast<const uint8_t *>(p.addr);
            given.emplace_back(b, b + p.buffer_size);
        }
        testing::internal::CaptureStdout();
        model_ports::run_three(
            h, ports, outputs, [](ORU_RESULT r) { EXPECT_EQ(r, ORU_SUCCESS); },
            [&f](ORU_RESULT r, const std::vector<uint8_t> &out) {
                f.results.push_back(r);
                f.outputs.push_back(out);
            });
        f.printed += testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < given.size(); ++i) {
            const auto *b = static_cast<const uint8_t *>(ports.inputs[i].addr);
            for (size_t k = 0; k < given[i].size(); ++k) {
                f.inputs_changed += b[k] != given[i][k];
            }
        }
    }
    testing::internal::CaptureStdout();
    oru_deinit(h);
    testing::internal::GetCapturedStdout();
    return f;
}

inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Runs with both fills: every run returned 0, wrote every output byte,
// changed no byte of the caller's inputs and gave the same bytes with both
// fills. The runs with the first fill.
inline Filled expect_sound(const std::vector<uint8_t> &bytes, uint32_t flags)
{
    const Filled a = run_filled(bytes, flags, 0x5A, 0x11);
    const Filled b = run_filled(bytes, flags, 0xA5, 0xEE);
    EXPECT_EQ(a.init, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(a.apply, ORU_SUCCESS) << a.printed;
    EXPECT_EQ(a.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << a.printed;
    EXPECT_EQ(b.results, std::vector<ORU_RESULT>(3, ORU_SUCCESS)) << b.printed;
    EXPECT_EQ(a.inputs_changed, 0u);
    EXPECT_EQ(b.inputs_changed, 0u);
    for (size_t run = 0; run < a.outputs.size() && run < b.outputs.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        size_t unwritten = 0, differ = 0;
        for (size_t i = 0; i < a.outputs[run].size(); ++i) {
            unwritten += a.outputs[run][i] == 0x5A && b.outputs[run][i] == 0xA5;
            differ += a.outputs[run][i] != b.outputs[run][i];
        }
        EXPECT_EQ(unwritten, 0u);
        EXPECT_EQ(differ, 0u);
    }
    return a;
}

}  // namespace oru_test
