// Pieces the post-processing chain shares with the props validation: the
// geometry inline pooling sees and the channel count of a pair of channel
// vectors. Defined in oru_op_postproc.cpp.
#pragma once

#include <cstdint>

#include "oru_tensor.h"

namespace oru_postproc {

// Geometry of a tensor as inline pooling sees it: channels C = dims[n-3]
// innermost, then the middle axis H = dims[n-2], then the outer axis
// W = dims[n-1]; every dimension before them is a batch dimension.
struct PoolGeometry {
    uint64_t batch;
    uint64_t c;
    uint64_t h;
    uint64_t w;
};

bool pool_geometry(const oru_tensor_offline *t, PoolGeometry *g);

// Window factors of an inline pooling mode along the middle and outer axes;
// false for a mode that does not pool.
bool pool_factors(uint32_t mode, uint32_t *fh, uint32_t *fw);

// The pooled geometry `go` has the channels and batch of `gi` and its windows
// of fh x fw fit inside `gi`.
bool pool_fits(const PoolGeometry &gi, const PoolGeometry &go, uint32_t fh, uint32_t fw);

// The same for two descriptors and an inline pooling mode; false also for a
// mode that does not pool or a descriptor of too many dimensions.
bool pool_geometry_matches(const oru_tensor_offline *in, const oru_tensor_offline *out, uint32_t mode);

// Channel count of a pair of channel vectors applied together: each must have
// one element or the common count. 0 when they disagree or one is empty.
uint32_t common_channels(const oru_tensor *a, const oru_tensor *b);

}  // namespace oru_postproc
