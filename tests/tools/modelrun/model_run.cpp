// model_run RESULTS FILE...: each model file runs under init flags 0 and 0x8,
// twice (output ports pre-filled 0x5A and the scratch and persistent buffers
// 0x11, then 0xA5 and 0xEE, each in a new instance), three executions with a
// reset of all layers before the third, over seeded inputs. One line per
// file, flags and fill goes to RESULTS: the results of init, apply and the
// executions and a digest of each execution's output bytes; then a line per
// file and flags with the output bytes that held the fill in both fills and
// those that differ between them. The runtime's own lines go to stdout.
// Two builds' RESULTS compare line by line.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model_ports.h"
#include "oru_api.h"
#include "oru_property.h"

namespace {

using Low = model_ports::LowBuffer;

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
    // Released after oru_deinit, like the other buffers.
    model_ports::Ports ports;
    if (r.apply == ORU_SUCCESS) {
        model_ports::bind(h, ports, 20261216);
        model_ports::run_three(
            h, ports, outputs, [](ORU_RESULT) {},
            [&r](ORU_RESULT er, const std::vector<uint8_t> &out) {
                r.results.push_back(er);
                r.outputs.push_back(out);
            });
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
