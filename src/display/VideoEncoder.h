#pragma once

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace velmora {

// One captured picture: 32-bit BGRA (blue, green, red, alpha bytes in memory; alpha is ignored), rows
// stride bytes apart, as the capture delivers it (CapturedPicture).
struct BgraPicture {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    // Rows [changedTop, changedBottom) hold everything that differs from the previous picture given to
    // the encoder (CapturedPicture's changed rows); the default is all of them.
    int changedTop = 0;
    int changedBottom = std::numeric_limits<int>::max();
};

// How x264 is driven. The defaults are the product's; the benchmark compares others.
struct VideoEncoderTuning {
    // With CABAC forced on (a true Main profile). superfast needs ~30 % more CPU a frame (bench/encoder:
    // ~18 against ~14 ms at 2048 x 1536), over one core at 60 frames a second, for smaller keyframes
    // but no better PSNR at 5 Mbit/s.
    const char* preset = "ultrafast";
    // 1: encode on the calling thread. More: that many slices encoded in parallel (sliced threads keep
    // the output synchronous; frame threads would add frames of delay). Two: at 2048 x 1536 one thread
    // needs ~13 ms of CPU a frame (bench/encoder), over the 8 ms latency budget. Split in two slices,
    // the same work (same CPU and bit rate, measured) has a critical path of ~7.5 ms by per-thread CPU
    // time, which only a free second core turns into latency; with both cores busy it is no slower.
    // Three threads (three slices) on two cores: the same CPU (busy 17.2 against 16.8 ms a frame, text
    // 13.0 against 12.9) and PSNR, so no gain (bench/encoder, one run, load ~5).
    int threads = 2;
    // Average bit rate in kbit/s; setBitRate changes it on a running encoder.
    int bitRateKbit = 5000;
    // Frames per second the bit budget is shared over. Capture delivers up to 60 and skips unchanged
    // pictures; at this rate or below, the stream stays within the 5 Mbit/s average.
    int expectedFrameRate = 60;
    // Rate-control buffer in milliseconds (x264's VBV, its maximum rate set to the average): caps the
    // rate over any such window at the average without capping single frames. x264's one-pass average
    // alone settles ~12 % over it with a keyframe every 30 frames; with a one-second window the excess is
    // one buffer's worth, ~2 % over 20 s (bench/encoder). 0: average only. A 250 ms window cuts the
    // largest payload (busy page 138 to 94 KiB, keyframe encode p99 40 to 28 ms) but costs picture
    // (PSNR 26.2 to 23.5 dB busy, 33.3 to 30.9 dB text); none runs ~13 % (busy) to ~50 % (text) over.
    int rateBufferMs = 1000;
    // Converts only the changed rows into the encoder's picture, which keeps the others from before:
    // a character typed on a still page 2.0 ms down to 0.01 ms at 2048 x 1536 (3.0 ms at 2388 x 1668),
    // 12.7 to 10.9 ms CPU a picture in all; a busy page with 84 % of its rows changing 1.7 to 1.4 ms
    // (bench/pipeline split).
    bool convertChangedRowsOnly = true;
    // 2: the rows to convert are split in two bands, one converted on a helper thread while the calling
    // thread converts the other (x264's threads wait for the picture meanwhile). 1: the calling thread
    // converts them all. The same CPU either way (busy 2388 x 1668: libyuv ~9.5 % of the encoder's
    // samples, half of it on the helper; docs/encoder-profile.md); it shortens a picture's path only
    // where a second core is free, which the shared machine it was measured on never had (two busy
    // threads took twice one's time there), so the gain in time is not measured yet.
    int conversionThreads = 2;
    // Tells x264 which macroblocks did not change (its mb_info), so it codes them as skipped without
    // analysing them, where the reference frame is at least as good as this frame will be (x264 checks
    // that, so the picture stays as good: PSNR 33.3 dB either way). Typed text: 10.9 to 9.7 ms CPU a
    // picture, x264's time 7.7 to 7.0 ms p50 (bench/pipeline split); 15.8 to 12.9 ms CPU a frame
    // (bench/encoder); busy: no change.
    // With x264's average bit rate control it helps less than it could: that control lowers the
    // quantizer on a still picture, so the reference is seldom good enough to skip against.
    bool markUnchangedMacroblocks = true;
    // Slices a frame is cut into; 0: one a thread. Four slices on two threads: the same CPU and PSNR
    // (bench/encoder), so no.
    int slices = 0;
    // Periodic intra refresh (a column of intra blocks sweeping the picture) instead of periodic
    // keyframes. Smaller spikes (largest payload 138 to 94 KiB busy, 240 to 98 KiB text) but a worse
    // picture at 5 Mbit/s (PSNR 26.2 to 22.7 dB busy, 33.3 to 30.5 dB text; bench/encoder), so off.
    // x264 also flags the frame where a refresh starts as a keyframe, which the payload would then
    // wrongly lead with parameter sets and call independent: turning this on needs that handled.
    bool intraRefresh = false;
    // x264 computes each frame's PSNR against its input (lastPsnr), at some cost: for measurements.
    bool measureQuality = false;
};

// Compresses captured pictures to H.264 (Main profile, no B-frames, a keyframe at least every 30
// frames, 5 Mbit/s on average) and hands every frame on as its video payload in Annex-B form: every
// unit behind 00 00 00 01, SPS and PPS in front of every keyframe.
//
// Encoding is synchronous: onEncodedData runs on the thread that calls encode(), before encode()
// returns. encode() and the destructor belong to one thread (the capture thread); requestKeyframe()
// may be called from any thread.
class VideoEncoder {
  public:
    // Never fails as a whole: when x264 cannot be opened for this size, the encoder is inert (logs
    // "[VideoEncoder] Failed to create session: <status>"), encode() returns at once and no payload
    // ever comes. An odd width or height is padded to even by repeating the last column or row, since
    // 4:2:0 H.264 can only crop in steps of two: the decoder sees the size rounded up to even.
    VideoEncoder(int width, int height, const VideoEncoderTuning& tuning = {});
    ~VideoEncoder();

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Receives every finished payload. Set by the owner after construction, before the first encode().
    std::function<void(QByteArray)> onEncodedData;

    // Encodes one picture of the encoder's size; a picture of another size, or arriving while inert, is
    // dropped. The timestamp is the picture's presentation time.
    void encode(const BgraPicture& picture, std::chrono::nanoseconds timestamp);

    // A new average bit rate in kbit/s for the frames to come, starting with a keyframe of the same size:
    // the tablet keeps decoding. Same thread as encode(). False when x264 refused it; the
    // rate stays as it was.
    bool setBitRate(int kbit);
    int bitRate() const { return m_tuning.bitRateKbit; }
    int expectedFrameRate() const { return m_tuning.expectedFrameRate; }

    // Makes the next encoded frame a keyframe (IDR with parameter sets): after a dropped payload, or
    // when a tablet starts receiving, so it never decodes from a broken reference chain.
    void requestKeyframe();

    bool isWorking() const;
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Time spent in the last encode() on the BGRA to I420 conversion, for measurements.
    std::chrono::nanoseconds lastConversionTime() const { return m_lastConversionTime; }
    // PSNR in dB of the last frame against its input, over Y, U and V; 0 unless measureQuality is set.
    double lastPsnr() const { return m_lastPsnr; }

  private:
    struct Session;

    int m_width = 0;
    int m_height = 0;
    VideoEncoderTuning m_tuning;
    std::unique_ptr<Session> m_session; // null while inert
    std::atomic<bool> m_keyframeRequested{false};
    std::chrono::nanoseconds m_lastConversionTime{0};
    double m_lastPsnr = 0;
};

} // namespace velmora
