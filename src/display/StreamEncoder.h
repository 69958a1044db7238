#pragma once

#include "display/StreamQuality.h"
#include "platform/ScreenCapture.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

class StreamFigures;
class VideoEncoder;

// Where encoded frames go. Both run on the capture thread, so they are fixed when the manager is made.
struct FrameSink {
    // Receives every encoded frame (one Annex-B buffer).
    std::function<void(QByteArray)> onFrameEncoded;
    // Asked before a picture is encoded: while it answers true (the link is still sending the last frame)
    // the picture is not encoded at all, and a fresh one is taken once the link is free, so the tablet
    // always ends on the current picture. Unset: every picture is encoded.
    std::function<bool()> isFrameInFlight;
};

// Turns the display's pictures into the tablet's stream, on the capture thread: the frame-rate cap, the
// back-pressure of a frame still in flight, and a new stream (a new encoder) when the captured size or the
// cap changes. A picture it does not encode is owed: it asks for the next one through forcePicture, so the
// tablet always ends on the current picture. What it encodes and drops goes into the figures.
class StreamEncoder {
  public:
    // forcePicture: any thread; asks the running capture for another picture, even of a still screen.
    StreamEncoder(FrameSink sink, StreamFigures& figures, std::function<void()> forcePicture);
    ~StreamEncoder();

    // One captured picture; the capture thread. Two captures may overlap for a moment while one replaces
    // the other: their pictures never meet in the encoder.
    void processFrame(const CapturedPicture& picture);

    // The user's choices, taken from the next picture on; out-of-range values are brought into
    // StreamQuality's range and logged. Any thread.
    void setBitRate(int mbit);
    void setFrameRateCap(int fps);
    int bitRate() const { return m_bitRateMbit; }
    int frameRateCap() const { return m_frameRateCap; }

    // The next encoded frame is a keyframe. Any thread.
    void requestKeyframe() { m_keyframeRequested = true; }
    // A picture was skipped and not taken again since; clears the mark.
    bool takeOwedPicture() { return m_pictureOwed.exchange(false); }
    // Drops the encoder: the next picture starts a new stream. Main thread, capture stopped.
    void reset();

  private:
    // False when the picture comes too soon for the frame-rate cap.
    bool withinFrameRateCap(std::chrono::nanoseconds takenAt);

    const FrameSink m_sink; // read on the capture thread; never changes
    StreamFigures& m_streamFigures;
    const std::function<void()> m_forcePicture;

    // Created on the capture thread by the first picture, dropped on the main thread by reset. Two captures
    // can overlap for a moment while one replaces the other: the lock keeps their pictures from meeting
    // in the encoder.
    std::mutex m_encoderMutex;
    std::unique_ptr<VideoEncoder> m_encoder;
    std::atomic<bool> m_keyframeRequested{false};
    // A picture was skipped while a frame was in flight and not taken again yet.
    std::atomic<bool> m_pictureOwed{false};
    // A picture was skipped since the encoder's last one: the next one's changed rows are not enough.
    std::atomic<bool> m_pictureSkipped{false};

    // What the user chose; the capture thread applies it to the encoder.
    std::atomic<int> m_bitRateMbit{StreamQuality::kDefaultBitRateMbit};
    std::atomic<int> m_frameRateCap{StreamQuality::kDefaultFrameRateCap};
    // Under m_encoderMutex: the bit rate last given to the encoder, and when the next picture may be
    // encoded under the cap (capture clock).
    int m_encoderBitRateMbit = 0;
    std::optional<std::chrono::nanoseconds> m_nextPictureDue;
    std::chrono::nanoseconds m_pictureTakenAt{0}; // of the picture being encoded; capture thread
};

} // namespace velmora
