// Round trip: each translated layer is handed to the online-configured HAL on
// the fake driver, which sizes it (requirements) and builds its op.
#include "accmem.h"
#include "kesu_fake_driver.h"
#include "kesu_hal_legacy_dispatch.h"
#include "translate_layers.h"

namespace adaptor_translate_test {
namespace {

using hal_legacy::HAL_RESULT;
using hal_legacy::HAL_SUCCESS;
using hal_legacy::kesu_hal_t;
using hal_legacy::kesu_hal_op_req;
namespace fake = kesu_fake_driver;

const kesu_ptr kDrv = reinterpret_cast<kesu_ptr>(7);

class RoundTrip : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        hal_legacy::kesu_hal_core_info_forget_for_test();
        hal_legacy::kesu_hal_legacy_set_dispatch(nullptr);
        ASSERT_EQ(hal_legacy::kesu_hal_update_core_type_info(kDrv), HAL_SUCCESS);
    }
    void TearDown() override { fake::wait_async_idle(); }
};

TEST_F(RoundTrip, HalAcceptsEveryTranslatedType) {
    for (const Row &row : table_rows()) {
        SCOPED_TRACE(row.name);
        Model m;
        Translation t(row.make(m));
        ASSERT_EQ(t.run(), ORU_SUCCESS);
        kesu_hal_op_req req{};
        HAL_RESULT r;
        std::string text = out_of([&] { r = hal_legacy::kesu_hal_get_req(t.tr.hal_layer, t.tr.type, &req, kDrv, nullptr); });
        ASSERT_EQ(r, HAL_SUCCESS) << text;
        EXPECT_GT(req.static_mem_size, 0u);
        // The op builds from the same description in the memory it asked for.
        void *mem = accmem_alloc(req.static_mem_size, 64);
        kesu_hal_t op = nullptr;
        text = out_of([&] { r = hal_legacy::kesu_hal_op_init_legacy(&op, t.tr.hal_layer, t.tr.type, mem, &req, nullptr, kDrv); });
        EXPECT_EQ(r, HAL_SUCCESS) << text;
        accmem_free(mem);
    }
}

}  // namespace
}  // namespace adaptor_translate_test
