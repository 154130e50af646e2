// Shared helpers: a small valid model description and parsing a written model
// the way initialisation does (locate and validate, section index, model info).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "brell_ctx.h"
#include "fake_adaptor.h"
#include "oru_model_parser.h"
#include "oru_model_writer.h"

namespace mw = oru_model_writer;

// Three layers over five tensors: t0 (constant) and t1 (model input) feed
// layer 0 -> t2 (scratch) -> layer 1 -> t3 (persistent) -> layer 2 -> t4 (model output).
inline mw::ModelDesc three_layer_model()
{
    mw::ModelDesc d;
    d.model_name = "three_layers";
    d.strings = {"layer_a", "layer_b"};
    d.scratch_mem_size = 256;
    d.persistent_mem_size = 128;
    auto tensor = [](mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims) {
        mw::TensorSpec t;
        t.kind = kind;
        t.flags = flags;
        t.dims = std::move(dims);
        return t;
    };
    d.tensors = {
        tensor(mw::TensorKind::kConstant, 0x1, {4}),
        tensor(mw::TensorKind::kScratch, 0x4 | 0x40000000, {1, 4}),
        tensor(mw::TensorKind::kScratch, 0x4, {1, 4}),
        tensor(mw::TensorKind::kPersistent, 0x80, {1, 4}),
        tensor(mw::TensorKind::kScratch, 0x4 | 0x80000000, {1, 4}),
    };
    d.tensors[0].mem_offset = 0;
    d.tensors[0].size = 4;
    d.tensor_data = {1, 2, 3, 4};
    d.tensors[1].mem_offset = 0;
    d.tensors[2].mem_offset = 64;
    d.tensors[3].mem_offset = 0;
    d.tensors[4].mem_offset = 128;
    for (auto &t : d.tensors) {
        t.size = 4;
    }
    d.layers.resize(3);
    d.layers[0].type = 20;
    d.layers[0].inputs = {1, 0};
    d.layers[0].outputs = {2};
    d.layers[0].body = {0xAA, 0xBB, 0xCC, 0xDD};
    d.layers[1].type = 20;
    d.layers[1].inputs = {2, -1};
    d.layers[1].outputs = {3};
    d.layers[2].type = 20;
    d.layers[2].inputs = {3};
    d.layers[2].outputs = {4};
    d.model_inputs = {1};
    d.model_outputs = {4};
    return d;
}

// A context parsed from a model buffer.
struct Parsed {
    std::unique_ptr<mw::ModelBuffer> buffer;
    brell_ctx_t *ctx = nullptr;
    ORU_RESULT validate_result = ORU_FAIL;
    ORU_RESULT setup_result = ORU_FAIL;

    Parsed() = default;
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed()
    {
        if (ctx != nullptr) {
            oru_model_parser_free(ctx->oru_parser);
            free(ctx);
        }
    }
};

// Validates, builds the section index and runs setup_model_info.
inline std::unique_ptr<Parsed> parse_image(const mw::ModelImage &image, uint32_t prefix = 0, uint32_t alignment = 256)
{
    auto p = std::make_unique<Parsed>();
    p->buffer = std::make_unique<mw::ModelBuffer>(image.bytes, prefix, alignment);
    oru_model_header *header = nullptr;
    p->validate_result = validate_model(p->buffer->data(), p->buffer->size(), &header);
    if (p->validate_result != ORU_SUCCESS) {
        return p;
    }
    p->ctx = static_cast<brell_ctx_t *>(calloc(1, sizeof(brell_ctx_t)));
    p->ctx->cur_layer_index = -1;
    p->ctx->oru_model.oru_header = header;
    p->ctx->oru_parser = oru_model_parser_create(p->buffer->data(), p->buffer->size());
    if (p->ctx->oru_parser == nullptr) {
        p->setup_result = ORU_FAIL;
        return p;
    }
    p->setup_result = setup_model_info(p->ctx);
    return p;
}

// Runs `fn` with standard output captured and returns what it printed.
template <typename Fn>
std::string captured_stdout(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
