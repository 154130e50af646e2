// Three calls of a one-layer recurrent model over the same input, the way a
// caller that keeps or rebinds its output buffer makes them: the output
// bytes of every call, or the first call that failed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace rnn_calls {

constexpr int kCalls = 3;

struct LowMem {
    void *p;
    size_t n;
    explicit LowMem(size_t bytes) : p(accmem_alloc(bytes == 0 ? 1 : bytes, 256)), n(bytes) {}
    ~LowMem() { accmem_free(p); }
    LowMem(const LowMem &) = delete;
    LowMem &operator=(const LowMem &) = delete;
};

struct Calls {
    std::string failed;   // the failing call, or empty
    std::string console;  // what the calls printed, when captured
    std::vector<std::vector<uint8_t>> outputs;
};

// kCalls calls over the same input. `hostile`: before each call the output
// buffer is filled with a pattern of the call, and at call `fresh_at` (or
// none, -1) a new output buffer is bound. Every buffer has exactly the size
// the tensor information gives. With `capture_console` what the calls print
// goes into `console` instead of the terminal.
inline Calls run(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &input, bool hostile, int fresh_at,
                 bool capture_console = false)
{
    Calls c;
    oru_model_writer::ModelBuffer buffer(bytes, 0, 256);
    std::vector<std::unique_ptr<LowMem>> owned;
    oruh_t h = nullptr;
    oru_memory_info_t info{buffer.data(), buffer.size(), ORU_MEM_TYPE_DDR};
    if (capture_console) testing::internal::CaptureStdout();
    auto done = [&](const char *failed) {
        c.failed = failed;
        if (h != nullptr && oru_deinit(h) != ORU_SUCCESS && c.failed.empty()) c.failed = "oru_deinit";
        if (capture_console) c.console = testing::internal::GetCapturedStdout();
        return c;
    };
    if (oru_init(&h, &info, 0) != ORU_SUCCESS) {
        h = nullptr;
        return done("oru_init");
    }
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        if (oru_get_property(h, id, &m) != ORU_SUCCESS) return done("oru_get_property");
        if (m.memory_size == 0) continue;
        owned.push_back(std::make_unique<LowMem>(m.memory_size));
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        if (oru_set_property(h, id, &m) != ORU_SUCCESS) return done("oru_set_property");
    }
    if (oru_apply(h) != ORU_SUCCESS) return done("oru_apply");
    oru_tensor_info_t ti{}, to{};
    ti.index = 0, ti.input_or_output = ORU_TENSOR_MODEL_INPUT;
    to.index = 0, to.input_or_output = ORU_TENSOR_MODEL_OUTPUT;
    if (oru_get_property(h, ORU_PROP_TENSOR_INFO, &ti) != ORU_SUCCESS ||
        oru_get_property(h, ORU_PROP_TENSOR_INFO, &to) != ORU_SUCCESS)
        return done("tensor info");
    LowMem in(ti.aligned_size);
    std::memset(in.p, 0, in.n);
    std::memcpy(in.p, input.data(), std::min<size_t>(input.size(), in.n));
    std::unique_ptr<LowMem> out = std::make_unique<LowMem>(to.aligned_size);
    std::memset(out->p, 0, out->n);
    for (int k = 0; k < kCalls; k++) {
        if (k == fresh_at) out = std::make_unique<LowMem>(to.aligned_size);
        if (hostile || k == fresh_at) std::memset(out->p, 0x5A + 0x21 * k, out->n);
        oru_buffer_info_t ib{0, in.p, ti.aligned_size, ti.element_type, ORU_MEM_TYPE_DDR};
        oru_buffer_info_t ob{0, out->p, to.aligned_size, to.element_type, ORU_MEM_TYPE_DDR};
        oru_batch_info_t batch{&ib, 1, &ob, 1};
        if (oru_execute(h, &batch, 1) != ORU_SUCCESS) return done("oru_execute");
        const uint8_t *o = static_cast<const uint8_t *>(out->p);
        c.outputs.emplace_back(o, o + to.tensor_size);
    }
    const int r = oru_deinit(h);
    h = nullptr;
    return done(r == ORU_SUCCESS ? "" : "oru_deinit");
}

}  // namespace rnn_calls
