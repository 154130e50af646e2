// The system-monitor stub device "/pemra/haldra/vux": registered at the first
// open of the framework; it only logs what it is asked.
#include <cstdio>

#include "kesu_driver.h"

namespace {

// Answers requests on one static device object by logging them. The init function registers the
// object under its device name, and requests then reach the invocation function, which picks the
// action by method number. Open binds the caller's handle to that same object, so handles share it
// and no state is kept per handle. The register and vote methods print what their arguments hold,
// and close goes on to the default handler.
struct haldra_bw_info_t {
    uint32_t freq_khz;
    uint32_t ddr_bw_kbps;
    uint32_t tcm_bw_kbps;
};

enum : uint32_t { HALDRA_METHOD_REGISTER = 289, HALDRA_METHOD_UPDATE_VOTES = 291 };

// The object is static, so there is nothing to free here.
void haldra_driver_release(sarn_vyx_obj_t *obj) { printf("HALDRA LOG ***Release of obj: 0x%p\n", (void *)obj); }

int haldra_driver_invocation(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1, sarn_vyx_arg_t a2,
                             sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5, sarn_vyx_arg_t a6,
                             sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9);

// The invocation function is declared ahead of this object because each refers to the other: the
// object holds its address, and its open case hands out the object.
sarn_vyx_obj_t haldra_vyx_obj = {haldra_driver_invocation, 0x51FFFE, haldra_driver_release};

int haldra_driver_invocation(int handle, sarn_vyx_obj_t *obj, uint32_t method, sarn_vyx_arg_t a1, sarn_vyx_arg_t a2,
                             sarn_vyx_arg_t a3, sarn_vyx_arg_t a4, sarn_vyx_arg_t a5, sarn_vyx_arg_t a6,
                             sarn_vyx_arg_t a7, sarn_vyx_arg_t a8, sarn_vyx_arg_t a9)
{
    printf("HALDRA driver invoked!\n");
    switch (method) {
    case SARN_VYX_METHOD_OPEN:
        KESU_DRIVER_ENSURE(sarn_vyx_handle_create_from_obj_t(handle, &haldra_vyx_obj) == 0, -1,
                           "HALDRA Failed to Open\n");
        printf("HALDRA driver opened!\n");
        return 0;
    case SARN_VYX_METHOD_CLOSE:
        printf("Closing HALDRA driver, handle is: 0x%d\n", handle);
        return sarn_vyx_method_default(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    case HALDRA_METHOD_REGISTER:
        printf("HALDRA DERVA REGISTER\n");
        // Only the addresses are printed; nothing is read through them or kept, so null is
        // accepted.
        printf("dbgStatsPtr=%p\n", a1.ptr);
        printf("dbgModeEnablePtr=%p\n", a2.ptr);
        printf("clkBwInfoPtr=%p\n", a3.ptr);
        return 0;
    case HALDRA_METHOD_UPDATE_VOTES: {
        // a1 is read as an array indexed by core, so it must hold KESU_NUM_CORES records.
        const auto *bw = static_cast<const haldra_bw_info_t *>(a1.ptr);
        KESU_DRIVER_ENSURE(bw != nullptr, -1, "HALDRA Error: bw_info is: 0x%x\n", 0u);
        printf("HALDRA UPDATE VOTES:\n");
        for (uint32_t core = 0; core < KESU_NUM_CORES; core++) {
            printf("core%u bw_infou\n", core);
            printf("freq_khz=%u\n", bw[core].freq_khz);
            printf("ddr_bw_kbps=%u\n", bw[core].ddr_bw_kbps);
            printf("tcm_bw_kbps=%u\n", bw[core].tcm_bw_kbps);
        }
        return 0;
    }
    default:
        printf("HALDRA ERROR: Unknown method type!\n");
        return -1;
    }
}

}  // namespace

void haldra_driver_init(void)
{
    const int rc = sarn_vyx_devname_register("/pemra/haldra/vux", &haldra_vyx_obj);
    printf("HALDRA LOG ***Init Complete!!*** %d\n", rc);
    // Flushed so that the line appears at once even when stdout is buffered.
    fflush(stdout);
}
