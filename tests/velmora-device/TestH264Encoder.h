#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace velmora::test {

struct EncodedFrame {
    QByteArray annexB; // one access unit, start codes, parameter sets in front of keyframes
    bool keyframe = false;
};

// A real H.264 stream made with libx264 through libavcodec, set up as the Mac's encoder is:
// zero latency, no B-frames, a keyframe every `gop` frames. Frame i shows a moving gradient; the
// last frame is split in a red left half and a blue right half, so a snapshot can be checked for
// colour as well as size. `noisy` fills the pictures with noise instead, which compresses badly and
// so makes large frames. Empty with `error` set when the encoder is not available.
std::vector<EncodedFrame> encodeTestStream(int width, int height, int count, int gop, QString* error,
                                           bool noisy = false);

} // namespace velmora::test
