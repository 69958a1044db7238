#pragma once

#include "display/VideoEncoder.h"

#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace velmora {

// The parameters VideoEncoder opens x264 with for a picture of width x height (rounded up to even), its
// output form included: Annex-B units, no parameter sets in the frames. Returns 0, or the failing
// step's negative status (-1 for a size out of range). Apart from the encoder so that a test can open
// x264 exactly as the product does.
int x264Parameters(x264_param_t& param, int width, int height, const VideoEncoderTuning& tuning);

} // namespace velmora
