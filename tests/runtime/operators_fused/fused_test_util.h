// Helpers shared by the fused-layer tests: records with a filled head, props
// built field by field, tensors on the operator bench and captured output.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "opbench.h"
#include "oru_op_superlayer.h"

namespace fused_test {

// The record is cleared as raw bytes, so R must be a plain struct. Fields that a test does not set
// are zero, and the head carries the size of R.
template <typename R>
R fused_record(uint32_t type, uint32_t flags = 0)
{
    R rec;
    memset(&rec, 0, sizeof(rec));
    rec.layer = opbench::make_head(type, sizeof(R), 1, flags);
    return rec;
}

// Props with identity quantisation (scale 1, shift 0, offset 0).
inline SuperLayerProps props_with(uint32_t dequant_mode, uint32_t quant_en, uint32_t activation,
                                  uint32_t pooling = INLINE_POOL_NONE)
{
    SuperLayerProps p;
    memset(&p, 0, sizeof(p));
    // After the clearing a scale of 0 would quantise every value to 0, so 1 is needed for
    // identity.
    p.quant_scale = 1;
    p.mode_bits = superlayer_props_make_mode_bits(dequant_mode, quant_en, activation, pooling);
    return p;
}

// Types without a case here keep the default limits of TensorDesc.
inline opbench::TensorDesc desc(uint32_t type, std::vector<int32_t> dims, uint32_t form = ORU_DIMS_FORM_DEFAULT)
{
    opbench::TensorDesc d;
    d.data_type = type;
    d.dims = std::move(dims);
    d.dims_form = form;
    switch (type) {
    case ORU_DATA_TYPE_S16:
        d.min = -32768;
        d.max = 32767;
        break;
    case ORU_DATA_TYPE_U8:
        d.min = 0;
        d.max = 255;
        break;
    default:
        break;
    }
    return d;
}

// The size of the tensor is not checked: the caller must pass a T of the tensor's width and no
// more values than it holds.
template <typename T>
void fill(oru_tensor *t, const std::vector<T> &values)
{
    memcpy(t->data, values.data(), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> read(const oru_tensor *t, size_t n)
{
    const T *p = reinterpret_cast<const T *>(t->data);
    return std::vector<T>(p, p + n);
}

// GoogleTest allows one capture of standard output at a time, so calls must not be nested.
inline std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace fused_test
