// Fused ("super") layers: the SuperLayerProps record and its validation
// (oru_op_superlayer_props.h), the post-processing chain that turns a layer's
// 32-bit accumulator into its output (oru_op_postproc.h) and DIRECTPP, the
// chain alone applied to an input tensor (oru_op_directpp.h). Code that needs
// one of them includes its header; this one brings all three.
#pragma once

#include "oru_op_directpp.h"
#include "oru_op_postproc.h"
#include "oru_op_superlayer_props.h"
