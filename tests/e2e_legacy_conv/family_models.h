// One layer of the convolution family whose record and tensors are given
// apart, so that a record can disagree with the tensors it runs on: a
// convolution (75), transposed convolution (80), average pool (81) or max
// pool (82), in its host form and in its accelerator form (reformatted
// weights, channel-sliced pooling input), and the outcome of one run of each
// with caller buffers of exactly the tensors' sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conv_models.h"

namespace convmodels {

struct FamilyLayer {
    uint32_t type = 75;
    int32_t cin = 8, cout = 8, h = 6, w = 6;  // the pools keep cin channels
    // The record's window, axis 1 (H) then axis 2 (W).
    int32_t kh = 3, kw = 3, sh = 1, sw = 1, dh = 1, dw = 1;
    int32_t ph0 = 0, ph1 = 0, pw0 = 0, pw1 = 0;
    // The tensors' extents: 0 takes what the record makes (the output's after
    // inline pooling).
    int32_t acc_h = 0, acc_w = 0, out_h = 0, out_w = 0;
    uint32_t pool_mode = 0;  // the record's inline pooling type (the output is pooled by it)
    int32_t batch = 1;
    // The bias tensor's values (dims {bias_len}): 0 takes one per output
    // channel; the pools carry none unless it is set.
    int32_t bias_len = 0;
    // The quantisation shift; kAutoShift takes one that brings the sums into s8.
    static constexpr int32_t kAutoShift = -1000;
    int32_t quant_shift = kAutoShift;
    // A 32-bit word of the record body (after the head) set to `word_value`
    // on both sides; -1 leaves the record as made.
    int32_t mutate_word = -1;
    uint32_t word_value = 0;
    std::string describe() const;
};

// The extent the record makes along axis 0 (H) or 1 (W), worked apart from
// the code under test: (in + p0 + p1 - d(k - 1) - 1) / s + 1, or for the
// transposed convolution (in - 1)s + d(k - 1) + 1 - p0 - p1; 0 when none.
int64_t record_extent(const FamilyLayer &l, int axis);

struct FamilyModels {
    mw::ModelDesc host, offload;
    std::vector<uint8_t> host_input, offload_input;
};
FamilyModels family_models(const FamilyLayer &l, uint32_t seed);

// How one case went: each side's result and the call that failed, what the
// offload run printed, canary bytes changed past the caller's buffers, and
// output bytes that differ when both ran.
struct FamilyOutcome {
    legacy_diff::Run host, offload;
    std::string log;
    size_t differing = 0;
    enum Kind { kIdentical, kRefusedAtInit, kRefusedAtApply, kRefusedLater, kDiffering } kind = kIdentical;
};
FamilyOutcome run_family(const FamilyLayer &l, uint32_t seed);
// The same for two given forms of a one-layer model (the offload form not yet
// flagged) with one model input each.
FamilyOutcome run_family_models(const FamilyModels &m);

// Counts of a family: run / identical / refused at init / refused at apply /
// refused later / differing.
struct FamilyTally {
    int run = 0, identical = 0, refused_init = 0, refused_apply = 0, refused_later = 0, differing = 0;
    void add(const FamilyOutcome &o);
    std::string line(const char *family) const;
};

}  // namespace convmodels
