#include "display/RateController.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// The bucket is steered towards this share of its capacity: room left for a keyframe or a sudden busy
// frame, and little waiting on the link.
constexpr double targetFill = 0.25;
// Pictures are skipped only above this share: a keyframe's or a busy frame's excess is paid back by
// several frames, not by a run of skipped ones (after which a moving picture costs as much as a
// keyframe, as its motion is too far for the search).
constexpr double skipFill = 0.3;
// Seconds over which a bucket away from its target is brought back.
constexpr double correctionSeconds = 0.25;
// A frame's quantiser falls by at most this much from the frame before: a mispredicted easy frame does
// not swing the next one, and x264 skips an unchanged block only against a reference coded at most as
// finely, so a falling quantiser costs those skips.
constexpr int largestFall = 2;
// A keyframe never takes more than this share of the room left in the bucket, nor a frame that codes
// a still picture again more finely this one; a keyframe is at most this much finer than the frames
// before it.
constexpr double keyframeRoom = 0.4;
constexpr double refineRoom = 0.2;
constexpr int keyframeGain = 3;
// Smaller changes are taken to be this big (a frame's headers).
constexpr double leastShare = 1.0 / 128;
// Before the first keyframe: bits a pixel at quantiser 0 (a busy picture's keyframe came out ~80 at quantiser
// 42, typed text less; too high a guess only makes the first keyframe coarser).
constexpr double firstBitsPerPixel = 64;
// Until the first frame that is not a keyframe: such a frame is taken to be this much smaller (log2).
constexpr double interGuess = 2;
// A model off by more than this (log2 of its size) is replaced, not corrected.
constexpr double farOffLog2 = 2;
constexpr double seconds(std::chrono::nanoseconds time) {
    return std::chrono::duration<double>(time).count();
}

} // namespace

RateController::RateController(int bitRateKbit, int frameRate, int bufferMs, int pixels)
    : m_bitsPerSecond(1000.0 * std::max(1, bitRateKbit)), m_frameInterval(1.0 / std::max(1, frameRate)),
      m_capacity(m_bitsPerSecond * (bufferMs > 0 ? bufferMs : 1000) / 1000.0),
      m_keyModel{std::log2(firstBitsPerPixel * std::max(1, pixels))},
      m_interModel{m_keyModel.log2Scale - interGuess}, m_refineModel{m_keyModel.log2Scale} {}

double RateController::fullnessAt(std::chrono::nanoseconds timestamp) const {
    if (!m_drainedTo || timestamp <= *m_drainedTo) return m_fullness;
    return std::max(0.0, m_fullness - seconds(timestamp - *m_drainedTo) * m_bitsPerSecond);
}

void RateController::drainTo(std::chrono::nanoseconds timestamp) {
    m_fullness = fullnessAt(timestamp);
    if (!m_drainedTo || timestamp > *m_drainedTo) m_drainedTo = timestamp;
}

bool RateController::refines(bool keyframe, int qp, double changed) const {
    // Finer than the picture's unchanged part was coded: x264 codes that part again (it skips an
    // unchanged block only against a reference coded at most as finely).
    return !keyframe && changed < 1 && qp < m_pictureQp;
}

const RateController::Model& RateController::modelFor(bool keyframe, int qp, double changed) const {
    return keyframe ? m_keyModel : refines(keyframe, qp, changed) ? m_refineModel : m_interModel;
}

// The share of the picture coded and the detail added at qp: a keyframe and the changed rows from
// nothing, a picture coded again more finely only the difference between its old quantiser and qp.
double RateController::codedDetail(bool keyframe, int qp, double changed) const {
    if (keyframe) return std::exp2(-qp / 6.0);
    if (refines(keyframe, qp, changed)) return std::exp2(-qp / 6.0) - std::exp2(-m_pictureQp / 6.0);
    return changed * std::exp2(-qp / 6.0);
}

double RateController::predictedBits(bool keyframe, int qp, double changed) const {
    return std::exp2(modelFor(keyframe, qp, changed).log2Scale) * codedDetail(keyframe, qp, changed);
}

int RateController::finestWithin(bool keyframe, double bits, double changed, int finest) const {
    int qp = std::max(finest, lowestQp);
    while (qp < highestQp && predictedBits(keyframe, qp, changed) > bits)
        ++qp;
    return qp;
}

std::optional<int> RateController::quantiserFor(std::chrono::nanoseconds timestamp, bool keyframe,
                                                double changedShare) {
    drainTo(timestamp);
    if (m_fullness > m_capacity) return std::nullopt;
    const double room = m_capacity - m_fullness;
    const double changed = std::clamp(changedShare, leastShare, 1.0);

    int qp;
    double target;
    if (keyframe) {
        // Not much finer than the frames around it (a busy picture's would take the room for nothing),
        // and never more than its share of the room.
        target = room * keyframeRoom;
        qp = finestWithin(true, target, 1, std::min(m_lastQp, m_pictureQp) - keyframeGain);
    } else {
        const double perFrame = m_bitsPerSecond * m_frameInterval;
        const double correction =
            (targetFill * m_capacity - m_fullness) / std::max(1.0, correctionSeconds / m_frameInterval);
        target = std::max(perFrame + correction, 0.1 * perFrame);
        const int finest = m_interModel.fitted ? m_lastQp - largestFall : lowestQp;
        // The changed rows alone, not finer than the rest of the picture.
        qp = finestWithin(false, target, changed, changed < 1 ? std::max(finest, m_pictureQp) : finest);
        if (changed < 1 && m_fullness < targetFill * m_capacity) {
            // The link has room: the whole picture coded again more finely, by as much as a share of
            // the room allows (a still page gets better step by step).
            const int finer = finestWithin(false, std::max(target, room * refineRoom), changed, finest);
            if (finer < m_pictureQp) qp = finer;
        }
        // Never more than the room left, whatever the quantiser it takes.
        while (qp < highestQp && predictedBits(false, qp, changed) > room)
            ++qp;
    }
    // Even the highest quantiser is too big and the link is behind: let it catch up first. Below the
    // level the frame goes, so the frame rate is what the bit rate allows.
    if (qp >= highestQp && predictedBits(keyframe, highestQp, changed) > target &&
        m_fullness > skipFill * m_capacity)
        return std::nullopt;
    return qp;
}

void RateController::encoded(std::chrono::nanoseconds timestamp, bool keyframe, int qp, double changedShare,
                             int bytes) {
    drainTo(timestamp);
    const double bits = 8.0 * std::max(bytes, 1);
    m_fullness += bits;
    const double changed = std::clamp(changedShare, leastShare, 1.0);
    Model& model = const_cast<Model&>(modelFor(keyframe, qp, changed));
    // What this frame says c is; the model follows it halfway, or all the way when it was far off (a
    // busy picture after typed text).
    const double observed = std::log2(bits / codedDetail(keyframe, qp, changed));
    const bool farOff = std::abs(observed - model.log2Scale) > farOffLog2;
    model.log2Scale = model.fitted && !farOff ? (model.log2Scale + observed) / 2 : observed;
    model.fitted = true;
    // Until the first frame of their own, the guesses follow the keyframes.
    if (keyframe && !m_interModel.fitted) m_interModel.log2Scale = observed - interGuess;
    if (keyframe && !m_refineModel.fitted) m_refineModel.log2Scale = observed;

    if (keyframe || changed >= 1 || qp < m_pictureQp) m_pictureQp = qp;
    if (!keyframe) m_lastQp = qp;
}

} // namespace velmora
