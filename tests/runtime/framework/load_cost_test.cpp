// What a load costs follows what the file holds: models at the parser's
// limits (model ports on one tensor, relocation entries over a long chain,
// accelerator layers naming one op of many node lists, a persistent buffer
// declared far larger than its tensors) take processor time in proportion
// to a tenth of the same model, and apply writes only the persistent bytes
// the tensors are bound to.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "load_models.h"
#include "oru_api.h"
#include "oru_model_writer.h"
#include "oru_property.h"

namespace {

namespace mw = oru_model_writer;

double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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

Load time_load(const mw::ModelDesc &desc)
{
    const mw::ModelImage image = mw::write_model(desc);
    EXPECT_FALSE(image.bytes.empty()) << image.error;
    mw::ModelBuffer model(image.bytes, 0, 256);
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

// The full model against one of a tenth of its size: a load in proportion
// takes about ten times as long, one that walks the file once per entry a
// hundred times. The bound leaves room for sanitizer builds and busy cores;
// a floor keeps timer noise of a tiny model out.
void expect_in_proportion(const char *what, const mw::ModelDesc &small, const mw::ModelDesc &full,
                          ORU_RESULT expected)
{
    SCOPED_TRACE(what);
    const Load a = time_load(small), b = time_load(full);
    EXPECT_EQ(a.result, expected) << a.printed;
    EXPECT_EQ(b.result, expected) << b.printed;
    EXPECT_LT(b.seconds, 30 * std::max(a.seconds, 0.002)) << "a tenth: " << a.seconds << " s, whole: " << b.seconds
                                                          << " s";
}

TEST(LoadCost, ModelPortsOnOneTensorAreJudgedOnce)
{
    // 65,535 input ports on the last of 6,000 descriptors, and a tenth.
    expect_in_proportion("ports", load_models::ports(600, 6553), load_models::ports(6000, 65535), ORU_SUCCESS);
}

TEST(LoadCost, RelocationEntriesIntoConstantDataFindTheirWritersOnce)
{
    // 4,700 layers and 30,000 entries binding a constant no layer writes;
    // 470 and 3,000. The table is checked at init (the memory plan's trial)
    // and at apply, over the planned buffers.
    expect_in_proportion("relocations", load_models::relocated_chain(470, 3000),
                         load_models::relocated_chain(4700, 30000), ORU_SUCCESS);
}

TEST(LoadCost, LayersNamingOneOpWalkItsNodeListsOnce)
{
    // 16,000 layers name one op whose 65,535 node lists hold more nodes than
    // its one configuration: the order check locates the op (walking its
    // lists) before the memory plan refuses it. Against the same layers on
    // an op of one list: a walk per layer takes many times as long, a walk
    // per op about the same.
    const Load a = time_load(load_models::hw_jobs_on_one_op(16000, 1));
    const Load b = time_load(load_models::hw_jobs_on_one_op(16000, 65535));
    EXPECT_EQ(b.result, ORU_FAIL);
    EXPECT_NE(b.printed.find("node lists hold 65535 configurations, the op has 1"), std::string::npos) << b.printed;
    EXPECT_LT(b.seconds, 3 * std::max(a.seconds, 0.005)) << "one list: " << a.seconds << " s, 65,535: " << b.seconds
                                                         << " s";
}

// Init and the caller's buffers of the persistent-at-end model; `fill`
// (when set) fills the persistent buffer before apply. The apply's result.
struct Applied {
    mw::ModelImage image;
    std::unique_ptr<mw::ModelBuffer> model;
    std::unique_ptr<Mapped> scratch, persistent;
    oruh_t h = nullptr;
    ORU_RESULT apply = ORU_FAIL;
    double seconds = 0;
    ~Applied()
    {
        if (h != nullptr) {
            oru_deinit(h);
        }
    }
};

void apply_declared(Applied &a, uint32_t declared, const std::function<void(uint8_t *, size_t)> &fill)
{
    a.image = mw::write_model(load_models::persistent_at_end(declared));
    ASSERT_FALSE(a.image.bytes.empty()) << a.image.error;
    a.model = std::make_unique<mw::ModelBuffer>(a.image.bytes, 0, 256);
    oru_memory_info_t info{a.model->data(), a.model->size(), ORU_MEM_TYPE_DDR};
    ASSERT_EQ(oru_init(&a.h, &info, 0), ORU_SUCCESS);
    oru_memory_info_t m{};
    ASSERT_EQ(oru_get_property(a.h, ORU_PROP_SCRATCH_MEM, &m), ORU_SUCCESS);
    a.scratch = std::make_unique<Mapped>(m.memory_size);
    m.addr = a.scratch->p;
    ASSERT_EQ(oru_set_property(a.h, ORU_PROP_SCRATCH_MEM, &m), ORU_SUCCESS);
    ASSERT_EQ(oru_get_property(a.h, ORU_PROP_PERSISTENT_MEM, &m), ORU_SUCCESS);
    a.persistent = std::make_unique<Mapped>(m.memory_size);
    ASSERT_NE(a.persistent->p, nullptr);
    if (fill) {
        fill(a.persistent->p, a.persistent->size);
    }
    m.addr = a.persistent->p;
    ASSERT_EQ(oru_set_property(a.h, ORU_PROP_PERSISTENT_MEM, &m), ORU_SUCCESS);
    const double t0 = cpu_now();
    a.apply = oru_apply(a.h);
    a.seconds = cpu_now() - t0;
}

// Apply zeroes the persistent tensor's own 64 bytes and leaves every other
// byte the model only declares as the caller's buffer held it; the run then
// carries the input through the tensor.
TEST(LoadCost, ApplyZeroesOnlyThePersistentTensorsBytes)
{
    constexpr uint32_t kDeclared = 1u << 20;
    Applied a;
    apply_declared(a, kDeclared, [](uint8_t *p, size_t n) { memset(p, 0xA5, n); });
    ASSERT_EQ(a.apply, ORU_SUCCESS);
    // The runtime's own records take some bytes; the declared megabyte is
    // left alone but for the tensor's 64 zero bytes, which end 64-aligned
    // somewhere past them.
    const uint8_t *p = a.persistent->p;
    size_t changed = 0;
    for (size_t i = 0; i < a.persistent->size; ++i) {
        changed += p[i] != 0xA5 ? 1 : 0;
    }
    EXPECT_LT(changed, 64u * 1024) << "bytes of the caller's persistent buffer apply changed";
    bool zero_tensor = false;
    for (size_t at = 64; at + 64 <= a.persistent->size && !zero_tensor; at += 64) {
        zero_tensor = p[at - 1] == 0xA5 && std::all_of(p + at, p + at + 64, [](uint8_t b) { return b == 0; });
    }
    EXPECT_TRUE(zero_tensor) << "no 64 zero bytes of the persistent tensor";
}

// A 64 MB declaration: apply touches the pages of the records and the one
// tensor, not the declared span, and takes milliseconds.
TEST(LoadCost, APersistentBufferDeclaredLargeIsNotWrittenWhole)
{
    Applied a;
    apply_declared(a, 64u << 20, nullptr);
    ASSERT_EQ(a.apply, ORU_SUCCESS);
    EXPECT_LT(a.persistent->resident_pages(), 256u) << "of " << a.persistent->size / 4096 << " pages";
    EXPECT_LT(a.seconds, 0.2);
}

}  // namespace
