#pragma once

#include <chrono>
#include <optional>

namespace velmora {

// Chooses a quantiser for each picture so that the stream keeps to a bit rate, without x264's own rate
// control (whose cost estimates take 12-14 % of the encoder's CPU, docs/encoder-profile.md).
//
// A leaky bucket stands for the link: every encoded frame's bits go in, the bit rate drains it in real
// time (the pictures' timestamps). Each frame's size is predicted from a model fitted to the frames
// before, size = c x changed share x 2^(-QP/6), one c for keyframes and one for the others, and the
// quantiser is the lowest whose predicted size keeps the bucket near a quarter of its capacity. While
// the bucket holds more than its capacity (more than the buffer's time of bits waiting) no picture is
// encoded: even the highest quantiser cannot keep up (every pixel changing at a low bit rate), so the
// frame rate drops instead of the bit rate rising, and one busy frame cannot stall the link.
class RateController {
  public:
    static constexpr int lowestQp = 18;  // better is invisible and only costs bits and CPU
    static constexpr int highestQp = 51; // H.264's highest; x264 goes further only by dropping detail

    // pixels: the picture's, for a first guess at the keyframes' size.
    RateController(int bitRateKbit, int frameRate, int bufferMs, int pixels);

    // The quantiser for a picture taken at timestamp, changedShare of its rows changed (0 to 1; a
    // keyframe codes all of them), or nothing when the picture is to be skipped.
    std::optional<int> quantiserFor(std::chrono::nanoseconds timestamp, bool keyframe, double changedShare);

    // What the picture chosen for came out as.
    void encoded(std::chrono::nanoseconds timestamp, bool keyframe, int qp, double changedShare, int bytes);

    // Bits waiting in the bucket at timestamp, and its capacity: for tests and measurements.
    double fullnessAt(std::chrono::nanoseconds timestamp) const;
    double capacity() const { return m_capacity; }

  private:
    struct Model {
        double log2Scale;    // log2 of c: bits of a whole picture at QP 0
        bool fitted = false; // else a guess
    };

    void drainTo(std::chrono::nanoseconds timestamp);
    bool refines(bool keyframe, int qp, double changed) const;
    // Keyframes; frames that code the whole picture again more finely than it was; the others.
    const Model& modelFor(bool keyframe, int qp, double changed) const;
    double codedDetail(bool keyframe, int qp, double changed) const;
    double predictedBits(bool keyframe, int qp, double changed) const;
    // The finest quantiser, not finer than finest, whose frame is predicted within bits.
    int finestWithin(bool keyframe, double bits, double changed, int finest) const;

    double m_bitsPerSecond;
    double m_frameInterval; // seconds
    double m_capacity;      // bits
    double m_fullness = 0;  // bits
    std::optional<std::chrono::nanoseconds> m_drainedTo;
    Model m_keyModel;
    Model m_interModel;
    Model m_refineModel;
    int m_lastQp = highestQp;    // the last frame's that was not a keyframe
    int m_pictureQp = highestQp; // the last whole picture's: what the unchanged part was coded at
};

} // namespace velmora
