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
#include "oru_load_timing.h"
#include "oru_model_writer.h"
#include "oru_property.h"
#include "oru_tensor.h"

namespace {

namespace mw = oru_model_writer;
using oru_test::Load;
using oru_test::Mapped;
using oru_test::cpu_now;
using oru_test::time_load;

// The full model against one of a tenth of its size: a load in proportion
// takes about ten times as long, one that walks the file once per entry a
// hundred times. The bound, half that, leaves room for sanitizer builds and
// busy cores, whose caches favour the small model; a floor keeps timer noise
// of a tiny model out.
void expect_in_proportion(const char *what, const mw::ModelDesc &small, const mw::ModelDesc &full,
                          ORU_RESULT expected)
{
    SCOPED_TRACE(what);
    const Load a = time_load(small), b = time_load(full);
    EXPECT_EQ(a.result, expected) << a.printed;
    EXPECT_EQ(b.result, expected) << b.printed;
    EXPECT_LT(b.seconds, 50 * std::max(a.seconds, 0.002)) << "a tenth: " << a.seconds << " s, whole: " << b.seconds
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

TEST(LoadCost, TensorsFlaggedCompressedFindTheirWritersInOneWalk)
{
    // 16,000 layers each writing a tensor flagged compressed (plain: the
    // host layers write elements), and a tenth: every such tensor asks who
    // writes it, at load and at every later question.
    const auto flagged = [](int32_t layers) {
        mw::ModelDesc d = load_models::chain(layers);
        for (size_t i = 1; i + 1 < d.tensors.size(); ++i) {
            d.tensors[i].flags |= ORU_TENSOR_FLAG_COMPRESSED;
        }
        return d;
    };
    expect_in_proportion("flagged", flagged(1600), flagged(16000), ORU_SUCCESS);
}

TEST(LoadCost, LayersNamingOneOpWalkItsNodeListsOnce)
{
    // 16,000 layers name one op whose 65,535 node lists hold more nodes than
    // its one configuration: two layers naming one op's nodes are refused
    // before anything walks the op's lists. Against the same layers on an op
    // of one list: about the same time.
    const Load a = time_load(load_models::hw_jobs_on_one_op(16000, 1));
    const Load b = time_load(load_models::hw_jobs_on_one_op(16000, 65535));
    EXPECT_EQ(a.result, ORU_INVALID_MODEL);
    EXPECT_EQ(b.result, ORU_INVALID_MODEL);
    EXPECT_NE(b.printed.find("Layers 0 and 1 both name the node configuration at HW_CFGS byte 0"), std::string::npos)
        << b.printed;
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
