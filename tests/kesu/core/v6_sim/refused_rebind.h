// One refused re-binding of an op already run once: the call, made either
// with a buffer the cores cannot address whole (one whose bytes end past the
// 4 GB they address, or that starts 16 bytes below it) or with the op's own
// update entry made to refuse once its real work is done, through
// kesu_hal_op_update_io_bufs, kesu_hal_op_reinit, or kesu_hal_op_reinit with
// a full buffer set. The caller then runs the op on its old buffers and
// expects the bytes of the first run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kesu_hal_legacy.h"
#include "kesu_hal_legacy_dispatch.h"

namespace hal_legacy::refused_rebind {

enum class At { NearTop, StartsJustBelowTop, AfterTheNodesMoved };
enum class Entry { UpdateIoBufs, Reinit, ReinitFullSet };

inline const char *name_of(At a) {
    static const char *const n[] = {"NearTop", "StartsJustBelowTop", "AfterTheNodesMoved"};
    return n[(int)a];
}
inline const char *name_of(Entry e) {
    static const char *const n[] = {"UpdateIoBufs", "Reinit", "ReinitFullSet"};
    return n[(int)e];
}

// An address `below` bytes under the top of the space the cores address; the
// refused calls never touch it.
inline void *near_top(uint64_t below) { return reinterpret_cast<void *>((uintptr_t)((uint64_t{1} << 32) - below)); }

// The wrapped entries hand the call to the real table, then refuse.
inline const kesu_hal_legacy_dispatch_t *g_real = nullptr;
inline HAL_RESULT refuse_after_update_io(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                         kesu_hal_update_in_out_buffers *bufs) {
    const HAL_RESULT r = g_real->rows[e->layer_type].update_io(op, e, view, bufs);
    EXPECT_EQ(r, HAL_SUCCESS) << "the real update itself refused";
    return HAL_FAIL;
}
inline HAL_RESULT refuse_after_reinit_bufs(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e,
                                           kesu_hal_job_set_t *view, kesu_hal_update_in_out_buffers *bufs) {
    const HAL_RESULT r = g_real->rows[e->layer_type].reinit_bufs(op, e, view, bufs);
    EXPECT_EQ(r, HAL_SUCCESS) << "the real update itself refused";
    return HAL_FAIL;
}

// The call to refuse: op `idx` of the chain headed by `head`, of layer type
// `type`, gets `new_out` as its output (the full set: as output 0 when
// `full_set_slot` is 0, else as output `full_set_slot` with output 0 kept)
// and, when `new_in` is given, as its input.
struct Call {
    kesu_hal_t head;
    uint16_t idx;
    KESU_HAL_LAYER_TYPE type;
    void *new_in;    // nullptr: the input stays
    void *moved_out;  // a good new output, for the injected refusal
    uint8_t full_set_slot = 0;
};

// The output address the refusal point names for an output of `bytes` (more
// than 16): its bytes end past 4 GB.
inline void *refused_out(At at, uint64_t bytes, void *moved_out) {
    const uint64_t half = bytes / 2 / 16 * 16;
    return at == At::NearTop              ? near_top(half > 16 ? half : 16)
           : at == At::StartsJustBelowTop ? near_top(16)
                                          : moved_out;
}

// Makes the call and checks it is refused with a line.
inline void refuse(const Call &c, At at, Entry entry, uint64_t out_bytes) {
    kesu_hal_legacy_dispatch_t wrapped;
    if (at == At::AfterTheNodesMoved) {
        g_real = kesu_hal_legacy_default_table();
        wrapped = *g_real;
        wrapped.rows[c.type].update_io = refuse_after_update_io;
        wrapped.rows[c.type].reinit_bufs = refuse_after_reinit_bufs;
        kesu_hal_legacy_set_dispatch(&wrapped);
    }
    void *new_out = refused_out(at, out_bytes, c.moved_out);
    void *outs[2] = {new_out, nullptr}, *ins[2] = {c.new_in, nullptr};
    kesu_hal_update_in_out_buffers u{};
    u.op_idx = c.idx;
    u.num_out_bufs = 1, u.out_tensor_data_buf = outs;
    if (c.new_in != nullptr) u.num_in_bufs = 1, u.in_tensor_data_buf = ins;
    if (entry == Entry::ReinitFullSet) {
        if (c.full_set_slot != 0) outs[0] = nullptr, outs[1] = new_out;
        u.num_out_bufs = 2, u.num_in_bufs = 2, u.in_tensor_data_buf = ins;
    }
    testing::internal::CaptureStdout();
    const HAL_RESULT r = entry == Entry::UpdateIoBufs ? kesu_hal_op_update_io_bufs(c.head, &u)
                                                      : kesu_hal_op_reinit(c.head, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, &u);
    const std::string line = testing::internal::GetCapturedStdout();
    kesu_hal_legacy_set_dispatch(nullptr);
    ASSERT_NE(r, HAL_SUCCESS) << "an output of " << out_bytes << " bytes at " << new_out << " was bound";
    EXPECT_NE(line.find("ERR"), std::string::npos) << line;
}

}  // namespace hal_legacy::refused_rebind
