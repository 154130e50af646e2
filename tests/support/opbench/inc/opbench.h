// Operator test bench: makes tensor descriptors, online tensors, a layer
// record and a layer object in memory and calls the layer's load, init, load2,
// forward and reset through the real dispatch tables, the way the runtime
// does, without a model file. Also a recording fake of the offload adaptor
// calls that operators make, and scoped replacement of table rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "brell_ctx.h"
#include "oru_layer.h"
#include "oru_op_tables.h"
#include "oru_result.h"
#include "oru_tensor.h"

namespace opbench {

// One tensor of the bench. Quantisation fields default to an identity step.
struct TensorDesc {
    uint32_t data_type = ORU_DATA_TYPE_S8;
    std::vector<int32_t> dims;
    uint32_t dims_form = ORU_DIMS_FORM_DEFAULT;
    int16_t zero = 0;
    int16_t min = -128;
    int16_t max = 127;
    int32_t step_size = 1;
    uint32_t step_size_q = 0;
    uint32_t flags = ORU_TENSOR_FLAG_ACTIVATION;
};

// The 16-byte head of a layer record.
oru_op_layer_offline make_head(uint32_t type, uint32_t record_size, uint8_t version = 1, uint32_t flags = 0,
                               int16_t layer_index = 0);

// A record of type R whose head is filled by make_head(type, sizeof(R), ...).
template <typename R>
R make_record(uint32_t type, uint8_t version = 1, uint32_t flags = 0)
{
    R rec;
    memset(&rec, 0, sizeof(rec));
    rec.base = make_head(type, sizeof(R), version, flags);
    return rec;
}

class OpBench {
public:
    // object_capacity: bytes reserved for the layer object.
    explicit OpBench(uint32_t object_capacity = 4096);
    ~OpBench();
    OpBench(const OpBench &) = delete;
    OpBench &operator=(const OpBench &) = delete;

    // A tensor with its own zeroed, 64-byte aligned data (NULL data when
    // `with_data` is false). The pointer stays valid for the bench's life.
    oru_tensor *add_tensor(const TensorDesc &desc, bool with_data = true);

    // The layer's record: the bytes are kept by the bench; the head's size is
    // taken as given so tests can make short records.
    void set_record_bytes(const void *record, size_t bytes);
    template <typename R>
    void set_record(const R &rec)
    {
        set_record_bytes(&rec, sizeof(rec));
    }
    std::vector<uint8_t> &record_bytes() { return record_; }

    // Inputs and outputs of the layer (NULL entries allowed).
    void set_io(const std::vector<oru_tensor *> &inputs, const std::vector<oru_tensor *> &outputs);

    // The entries, as the runtime calls them:
    // load: on a zero-filled object whose header is filled from the record,
    //   twice (as the memory plan and apply do); both runs must agree on the
    //   result and the size, and the size must be a multiple of 8 inside the
    //   object memory (else 1 with a line). A missing load gives 1.
    // init: skipped (0) for a layer flagged 0x80 unless NO_OP; empty entry 0.
    // load2: skipped (0) for a layer flagged 0x80; empty entry 0.
    // forward, reset: an empty entry gives 1.
    ORU_RESULT load();
    ORU_RESULT init();
    ORU_RESULT load2();
    ORU_RESULT forward();
    ORU_RESULT reset();
    // load, init and load2 in order; the first failure is the result.
    ORU_RESULT prepare();

    // Every entry above that runs the type's registered function checks that
    // the inputs the type does not list as written (its registration row's
    // `writes`) keep their bytes, and fails the running test naming the
    // input when one changed: the parse-time checks trust that list to know
    // every tensor a layer writes. An input that shares bytes with an output
    // or with a listed input is not checked, nor one whose data lies outside
    // the bench's own buffers. The listed positions whose bytes an entry did
    // change are collected here.
    const std::set<uint32_t> &written_inputs_seen() const { return written_seen_; }
    // The unlisted input positions an entry was checked against.
    const std::set<uint32_t> &kept_inputs_checked() const { return kept_checked_; }
    // How many entries ran under the check (0 when every one was replaced).
    uint32_t checked_entries() const { return checked_entries_; }

    oru_op_layer *layer() { return reinterpret_cast<oru_op_layer *>(object_.get()); }
    template <typename T>
    T *object()
    {
        return reinterpret_cast<T *>(object_.get());
    }
    uint32_t object_capacity() const { return capacity_; }
    brell_ctx_t *ctx() { return ctx_.get(); }

    // Relocation buffers of the instance, by buffer id.
    void set_relocation_buffers(const std::vector<uint8_t *> &buffers);
    // The model's HW_CFGS and HAL_META sections.
    void set_hw_sections(uint8_t *hw_cfgs, uint32_t hw_cfgs_size, uint8_t *hal_meta, uint32_t hal_meta_size);

    template <typename T>
    static T *data(oru_tensor *t)
    {
        return reinterpret_cast<T *>(t->data);
    }

private:
    ORU_RESULT load_once(uint64_t *object);

    // The bytes of the inputs an entry must keep, taken before it runs.
    struct InputBytes {
        uint32_t position;
        const uint8_t *data;
        std::vector<uint8_t> bytes;
        bool listed;  // a position the type lists as written
    };
    // The bench buffer bytes [data, data + size) lies in, clipped to it: 0
    // when `data` is in none of them.
    size_t readable_bytes(const uint8_t *data, uint64_t size) const;
    std::vector<InputBytes> input_bytes(uint32_t type) const;
    void check_input_bytes(uint32_t type, const char *entry, const std::vector<InputBytes> &before);
    template <typename Fn>
    ORU_RESULT guarded(uint32_t type, bool registered, const char *entry, Fn run);

    uint32_t capacity_;
    std::unique_ptr<uint64_t[]> object_;
    std::vector<uint64_t> state_;  // a stateful recurrent layer's state area
    std::unique_ptr<brell_ctx_t> ctx_;
    std::deque<oru_tensor_offline> descriptors_;
    std::deque<oru_tensor> tensors_;
    std::vector<std::unique_ptr<uint64_t[]>> data_;
    std::vector<size_t> data_bytes_;  // the size of each buffer in data_
    std::set<uint32_t> written_seen_;
    std::set<uint32_t> kept_checked_;
    uint32_t checked_entries_ = 0;
    std::vector<uint8_t> record_;
    std::vector<oru_tensor *> inputs_;
    std::vector<oru_tensor *> outputs_;
    std::vector<uint8_t *> relocation_;
};

// Replaces the rows of one layer type for the scope's life.
class ScopedRows {
public:
    ScopedRows(uint32_t type, const oru_op_init_fptr_t &init_row, const oru_op_exec_fptr_t &exec_row);
    ~ScopedRows();
    ScopedRows(const ScopedRows &) = delete;
    ScopedRows &operator=(const ScopedRows &) = delete;

private:
    uint32_t type_;
    oru_op_init_fptr_t saved_init_{};
    oru_op_exec_fptr_t saved_exec_{};
};

// What the operators asked of the offload adaptor, and what it answers.
struct CacheOpCall {
    void *address;
    uint32_t size;
    bool flush;
    bool invalidate;
    bool validate;
};

struct FakeOffloadAdaptor {
    std::vector<CacheOpCall> cache_ops;
    std::vector<ORU_RESULT> cache_op_results;  // answer of call i; 0 beyond the list
    std::vector<const oru_op_layer *> resets;         // precompiled-path layer resets
    std::vector<const oru_op_layer *> legacy_resets;  // legacy-path layer resets
    ORU_RESULT reset_result = ORU_SUCCESS;
};

FakeOffloadAdaptor &fake_adaptor();
void fake_adaptor_reset();

}  // namespace opbench
