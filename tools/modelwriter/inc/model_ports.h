// Model ports of an applied instance, bound the way the model-file runners
// drive a model through the public API: every input port and every output
// port on its own buffer below 4 GB, the inputs filled with seeded bytes;
// then three executions with a reset of all layers before the third, the
// output ports filled with one byte before each, and each execution's output
// bytes handed to the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "accmem.h"
#include "oru_api.h"
#include "oru_property.h"

namespace model_ports {

// A caller buffer from the low-memory allocator, 256-byte aligned (a size of
// 0 still gets one byte, so every port has an address).
struct LowBuffer {
    void *p = nullptr;
    explicit LowBuffer(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) {}
    ~LowBuffer() { accmem_free(p); }
    LowBuffer(const LowBuffer &) = delete;
    LowBuffer &operator=(const LowBuffer &) = delete;
};

struct Ports {
    std::vector<std::unique_ptr<LowBuffer>> owned;
    std::vector<oru_buffer_info_t> inputs, outputs;
    std::vector<uint32_t> output_sizes;  // per output port: the tensor's bytes within its buffer
};

// Binds the first `max_ports` input and output ports of `h` (an applied
// instance), each to a buffer of its aligned size; input bytes come from a
// Mersenne twister seeded with `seed`, six bits a byte. False when a property
// query failed (the port is still bound, from what the query left).
inline bool bind(oruh_t h, Ports &ports, uint32_t seed, uint32_t max_ports = UINT32_MAX)
{
    bool ok = true;
    std::mt19937 g(seed);
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; side < 2; ++side) {
        oru_ports_info_t count{directions[side], 0};
        ok &= oru_get_property(h, ORU_PROP_PORTS_NUM, &count) == ORU_SUCCESS;
        for (uint32_t i = 0; i < count.size && i < max_ports; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            ok &= oru_get_property(h, ORU_PROP_TENSOR_INFO, &t) == ORU_SUCCESS;
            ports.owned.push_back(std::make_unique<LowBuffer>(t.aligned_size));
            auto *p = static_cast<uint8_t *>(ports.owned.back()->p);
            for (uint32_t k = 0; side == 0 && k < t.aligned_size; ++k) {
                p[k] = static_cast<uint8_t>(g() & 0x3F);
            }
            if (side == 1) {
                ports.output_sizes.push_back(std::min(t.tensor_size, t.aligned_size));
            }
            (side == 0 ? ports.inputs : ports.outputs)
                .push_back({i, ports.owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    return ok;
}

// Every output port's tensor bytes, port after port.
inline std::vector<uint8_t> output_bytes(const Ports &ports)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < ports.outputs.size(); ++i) {
        const auto *p = static_cast<const uint8_t *>(ports.outputs[i].addr);
        out.insert(out.end(), p, p + ports.output_sizes[i]);
    }
    return out;
}

// Two executions, a reset of all layers, a third; the output ports are
// filled with `fill` before each. on_reset(ORU_RESULT) follows the reset;
// on_run(ORU_RESULT, const std::vector<uint8_t> &output_bytes) each
// execution.
template <class OnReset, class OnRun>
void run_three(oruh_t h, Ports &ports, uint8_t fill, OnReset on_reset, OnRun on_run)
{
    for (int n = 0; n < 3; ++n) {
        if (n == 2) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            on_reset(oru_reset(h, &all));
        }
        for (const oru_buffer_info_t &p : ports.outputs) {
            memset(p.addr, fill, p.buffer_size);
        }
        oru_batch_info_t batch{ports.inputs.data(), static_cast<uint32_t>(ports.inputs.size()),
                               ports.outputs.data(), static_cast<uint32_t>(ports.outputs.size())};
        const ORU_RESULT r = oru_execute(h, &batch, 1);
        on_run(r, output_bytes(ports));
    }
}

}  // namespace model_ports
