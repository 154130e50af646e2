// Fixtures of the legacy translation's tests: runtime tensors (descriptor,
// online record and low-memory data) and runtime layer objects built in
// memory, with their GRAPH records where a type reads one, and a translation
// record that is released at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accmem.h"
#include "oru_adaptor_translate.h"
#include "oru_layer.h"
#include "oru_op_superlayer.h"
#include "oru_tensor.h"

namespace adaptor_translate_test {

using hal_legacy::kesu_hal_tensor_t;

// What `fn` printed on standard output.
inline std::string out_of(const std::function<void()> &fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// One runtime tensor with its data in low memory (room for a front skip before it).
struct Tensor {
    oru_tensor_offline d{};
    oru_tensor_online on{};
    uint8_t *mem = nullptr;
    ~Tensor() { accmem_free(mem); }
};

// Element widths of the runtime types used here.
inline uint32_t oru_bits(uint32_t type) {
    switch (type) {
    case ORU_DATA_TYPE_U8: case ORU_DATA_TYPE_S8: return 8;
    case ORU_DATA_TYPE_U16: case ORU_DATA_TYPE_S16: return 16;
    case ORU_DATA_TYPE_S4: case ORU_DATA_TYPE_U4: return 4;
    default: return 32;
    }
}

constexpr uint32_t kAct = ORU_TENSOR_FLAG_ACTIVATION;
constexpr uint32_t kConst = ORU_TENSOR_FLAG_CONSTANT;

// A set of runtime tensors and layers; everything lives as long as the model.
class Model {
public:
    // A tensor of the given dims; `extra` bytes of data beyond its size (metadata).
    oru_tensor *tensor(const std::vector<int32_t> &dims, uint32_t type = ORU_DATA_TYPE_S8, uint32_t flags = kAct,
                       uint32_t dims_form = ORU_DIMS_FORM_DEFAULT, uint32_t extra = 0) {
        Tensor &t = tensors_.emplace_back();
        oru_tensor_offline_set_ndim(&t.d, (uint32_t)dims.size());
        uint64_t n = 1;
        for (size_t i = 0; i < dims.size(); i++) n *= (uint64_t)(t.d.dims[i] = dims[i]);
        oru_tensor_offline_set_data_type(&t.d, type);
        t.d.flags = flags;
        t.d.dims_form = dims_form;
        t.d.index = (uint16_t)(tensors_.size() - 1);
        const uint64_t bytes = (n * oru_bits(type) + 4) / 8 + extra;
        t.d.size = (uint32_t)bytes;
        t.mem = static_cast<uint8_t *>(accmem_alloc(bytes + 128, 64));
        std::memset(t.mem, 0, bytes + 128);
        t.on.offline_tensor = &t.d;
        t.on.data = t.mem + 64;
        return &t.on;
    }

    // A layer object of type T (zeroed), with its tensors.
    template <typename T>
    T *layer(uint32_t type, const std::vector<oru_tensor *> &ins, const std::vector<oru_tensor *> &outs,
             uint16_t index = 5) {
        auto obj = std::shared_ptr<void>(new T{}, [](void *p) { delete static_cast<T *>(p); });
        T *o = static_cast<T *>(obj.get());
        objects_.push_back(obj);
        auto *l = reinterpret_cast<oru_op_layer *>(o);
        l->type = type;
        l->size = (int16_t)sizeof(T);
        l->layer_index = index;
        l->flags = ORU_LAYER_FLAG_OFFLOAD;
        auto &in = ptr_lists_.emplace_back(ins.begin(), ins.end());
        auto &out = ptr_lists_.emplace_back(outs.begin(), outs.end());
        l->input_count = (int16_t)in.size();
        l->output_count = (int16_t)out.size();
        l->input_tensors = in.data();
        l->output_tensors = out.data();
        return o;
    }

    // A GRAPH record of type R given to the layer.
    template <typename R>
    R *record(oru_op_layer *l) {
        auto rec = std::shared_ptr<void>(new R{}, [](void *p) { delete static_cast<R *>(p); });
        objects_.push_back(rec);
        R *r = static_cast<R *>(rec.get());
        auto *head = reinterpret_cast<oru_op_layer_offline *>(r);
        head->type = l->type;
        head->size = (int32_t)sizeof(R);
        head->layer_index = (int16_t)l->layer_index;
        l->offline_layer_ptr = head;
        return r;
    }

private:
    std::deque<Tensor> tensors_;
    std::deque<std::vector<oru_tensor_online *>> ptr_lists_;
    std::vector<std::shared_ptr<void>> objects_;
};

// Props with the given modes; everything else 0.
inline SuperLayerProps props_of(uint32_t dequant_mode, uint32_t quant_en, uint32_t activation, uint32_t pool = 0) {
    SuperLayerProps p{};
    p.mode_bits = superlayer_props_make_mode_bits(dequant_mode, quant_en, activation, pool);
    return p;
}

// A translation record over a layer, released when it goes.
struct Translation {
    adaptor_translate tr{};
    explicit Translation(oru_op_layer *layer, bool disable_async = false, bool disable_ubuf = false) {
        tr.oru_layer = layer;
        tr.disable_async = disable_async;
        tr.disable_ubuf = disable_ubuf;
        tr.oru_buffer_mem_types = {ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR, ORU_MEM_TYPE_DDR};
    }
    ~Translation() { adaptor_translate_deinit(&tr); }
    ORU_RESULT run() { return adaptor_translate_layer(&tr); }
    template <typename R>
    R *rec() { return reinterpret_cast<R *>(tr.hal_layer); }
    // Slot i behind a record of type R.
    template <typename R>
    kesu_hal_tensor_t *slot(uint32_t i) {
        return reinterpret_cast<kesu_hal_tensor_t *>(reinterpret_cast<uint8_t *>(tr.hal_layer) + sizeof(R)) + i;
    }
};

}  // namespace adaptor_translate_test
