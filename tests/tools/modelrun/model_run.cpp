// model_run RESULTS FILE...: each model file runs under init flags 0 and 0x8,
// twice (output ports pre-filled 0x5A and the scratch and persistent buffers
// 0x11, then 0xA5 and 0xEE, each in a new instance), three executions with a
// reset of all layers before the third, over seeded inputs. One line per
// file, flags and fill goes to RESULTS: the results of init, apply and the
// executions and a digest of each execution's output bytes; then a line per
// file and flags with the output bytes that held the fill in both fills and
// those that differ between them. The runtime's own lines go to stdout.
// Two builds' RESULTS compare line by line.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accmem.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

struct Low {
    void *p;
    explicit Low(size_t n) : p(accmem_alloc(n == 0 ? 1 : n, 256)) {}
    ~Low() { accmem_free(p); }
    Low(const Low &) = delete;
    Low &operator=(const Low &) = delete;
};

struct Run {
    int init = -1, apply = -1;
    std::vector<int> results;
    std::vector<std::vector<uint8_t>> outputs;
};

uint64_t digest(const std::vector<uint8_t> &b)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

Run run(const std::vector<uint8_t> &bytes, uint32_t flags, uint8_t outputs, uint8_t buffers)
{
    Run r;
    Low model(bytes.size());
    memcpy(model.p, bytes.data(), bytes.size());
    oru_memory_info_t info{model.p, static_cast<uint32_t>(bytes.size()), ORU_MEM_TYPE_DDR};
    oruh_t h = nullptr;
    r.init = oru_init(&h, &info, flags);
    if (r.init != ORU_SUCCESS) {
        return r;
    }
    std::vector<std::unique_ptr<Low>> owned;
    for (uint32_t id : {ORU_PROP_SCRATCH_MEM, ORU_PROP_PERSISTENT_MEM}) {
        oru_memory_info_t m{};
        oru_get_property(h, id, &m);
        owned.push_back(std::make_unique<Low>(m.memory_size));
        memset(owned.back()->p, buffers, m.memory_size);
        m = {owned.back()->p, m.memory_size, ORU_MEM_TYPE_DDR};
        oru_set_property(h, id, &m);
    }
    r.apply = oru_apply(h);
    std::vector<oru_buffer_info_t> ports[2];
    std::vector<uint32_t> sizes;
    std::mt19937 g(20261216);
    const uint32_t directions[2] = {ORU_TENSOR_MODEL_INPUT, ORU_TENSOR_MODEL_OUTPUT};
    for (int side = 0; r.apply == ORU_SUCCESS && side < 2; ++side) {
        oru_ports_info_t count{directions[side], 0};
        oru_get_property(h, ORU_PROP_PORTS_NUM, &count);
        for (uint32_t i = 0; i < count.size; ++i) {
            oru_tensor_info_t t{};
            t.index = i;
            t.input_or_output = directions[side];
            oru_get_property(h, ORU_PROP_TENSOR_INFO, &t);
            owned.push_back(std::make_unique<Low>(t.aligned_size));
            auto *p = static_cast<uint8_t *>(owned.back()->p);
            for (uint32_t k = 0; side == 0 && k < t.aligned_size; ++k) {
                p[k] = static_cast<uint8_t>(g() & 0x3F);
            }
            if (side == 1) {
                sizes.push_back(std::min(t.tensor_size, t.aligned_size));
            }
            ports[side].push_back({i, owned.back()->p, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR});
        }
    }
    for (int n = 0; r.apply == ORU_SUCCESS && n < 3; ++n) {
        if (n == 2) {
            oru_layer_reset_t all{ORU_RESET_FLAG_ALL_LAYERS, 0};
            oru_reset(h, &all);
        }
        for (const oru_buffer_info_t &p : ports[1]) {
            memset(p.addr, outputs, p.buffer_size);
        }
        oru_batch_info_t batch{ports[0].data(), static_cast<uint32_t>(ports[0].size()), ports[1].data(),
                               static_cast<uint32_t>(ports[1].size())};
        r.results.push_back(oru_execute(h, &batch, 1));
        std::vector<uint8_t> out;
        for (size_t i = 0; i < ports[1].size(); ++i) {
            const auto *p = static_cast<const uint8_t *>(ports[1][i].addr);
            out.insert(out.end(), p, p + sizes[i]);
        }
        r.outputs.push_back(std::move(out));
    }
    oru_deinit(h);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: model_run RESULTS FILE...\n");
        return 2;
    }
    FILE *res = fopen(argv[1], "w");
    if (res == nullptr) {
        fprintf(stderr, "model_run: cannot write %s\n", argv[1]);
        return 1;
    }
    for (int a = 2; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (uint32_t flags : {0u, 0x8u}) {
            Run runs[2];
            const uint8_t fills[2][2] = {{0x5A, 0x11}, {0xA5, 0xEE}};
            for (int f = 0; f < 2; ++f) {
                printf("== %s flags %u fill %d\n", argv[a], flags, f);
                fflush(stdout);
                runs[f] = run(bytes, flags, fills[f][0], fills[f][1]);
                fprintf(res, "%s flags=%u fill=%d init=%d apply=%d exec=", argv[a], flags, f, runs[f].init,
                        runs[f].apply);
                for (size_t n = 0; n < runs[f].results.size(); ++n) {
                    fprintf(res, "%s%d", n == 0 ? "" : ",", runs[f].results[n]);
                }
                fprintf(res, " out=");
                for (size_t n = 0; n < runs[f].outputs.size(); ++n) {
                    fprintf(res, "%s%016" PRIx64, n == 0 ? "" : ",", digest(runs[f].outputs[n]));
                }
                fprintf(res, "\n");
            }
            size_t unwritten = 0, differ = 0;
            for (size_t n = 0; n < runs[0].outputs.size() && n < runs[1].outputs.size(); ++n) {
                for (size_t i = 0; i < runs[0].outputs[n].size() && i < runs[1].outputs[n].size(); ++i) {
                    unwritten += runs[0].outputs[n][i] == 0x5A && runs[1].outputs[n][i] == 0xA5;
                    differ += runs[0].outputs[n][i] != runs[1].outputs[n][i];
                }
            }
            fprintf(res, "%s flags=%u unwritten=%zu differ=%zu\n", argv[a], flags, unwritten, differ);
            fflush(res);
        }
    }
    fclose(res);
    return 0;
}
