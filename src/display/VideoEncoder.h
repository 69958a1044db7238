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

// How x264 is driven. The defaults are the product's; the benchmark compares others. Why each default is
// what it is, with the measurements: docs/encoder-tuning.md.
struct VideoEncoderTuning {
    // x264's preset; with CABAC forced on (a true Main profile).
    const char* preset = "ultrafast";
    // 1: encode on the calling thread; more: that many slices encoded in parallel (sliced threads, output
    // synchronous).
    int threads = 2;
    // Average bit rate in kbit/s; setBitRate changes it on a running encoder.
    int bitRateKbit = 5000;
    // Frames per second the bit budget is shared over.
    int expectedFrameRate = 60;
    // Rate-control buffer in milliseconds (x264's VBV, its maximum rate set to the average); 0: average only.
    int rateBufferMs = 1000;
    // Converts only the changed rows into the encoder's picture, which keeps the others from before.
    bool convertChangedRowsOnly = true;
    // 2: the rows to convert are split in two bands, one converted on a helper thread; 1: all on the calling
    // thread.
    int conversionThreads = 2;
    // Tells x264 which macroblocks did not change (its mb_info), so it codes them as skipped without
    // analysing them.
    bool markUnchangedMacroblocks = true;
    // Slices a frame is cut into; 0: one a thread.
    int slices = 0;
    // Periodic intra refresh instead of periodic keyframes (off: the payload would lead a refresh start with
    // parameter sets).
    bool intraRefresh = false;
    // Our own quantiser a frame (RateController), x264 in constant-quantiser mode, instead of x264's average
    // bit rate control.
    bool ownQuantiser = false;
    // x264's rate control estimates the quantiser (a cost estimate of the picture at half size) for one
    // frame in this many; the frames between reuse it, unless a keyframe or many more changed rows. 1:
    // every frame.
    int quantiserEstimateEvery = 4;
    // How much detail x264 spends: lowered while encoding cannot keep the expected frame rate
    // (DetailGovernor, from each picture's encode time), full again once pictures calm down; or fixed.
    enum class Detail { Adaptive, Full, Lowered };
    Detail detail = Detail::Adaptive;
    // x264 computes each frame's PSNR and SSIM against its input (lastPsnr, lastSsim), at some cost: for
    // measurements.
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

    // The last picture given to encode() was not encoded: the bit rate's buffer was over full. Its
    // changed rows go with the next encoded picture, so the owner must give one (the same picture
    // again is fine) for the tablet to end on the current picture.
    bool lastPictureSkipped() const { return m_lastPictureSkipped; }

    // The last picture was encoded with lowered detail, to keep the frame rate (VideoEncoderTuning::detail).
    bool detailLowered() const { return m_lastDetailLowered; }

    // Time spent in the last encode() on the BGRA to I420 conversion, for measurements.
    std::chrono::nanoseconds lastConversionTime() const { return m_lastConversionTime; }
    // PSNR in dB of the last frame against its input, over Y, U and V; 0 unless measureQuality is set.
    double lastPsnr() const { return m_lastPsnr; }
    // SSIM (0 to 1) of the last frame's luma against its input; 0 unless measureQuality is set.
    double lastSsim() const { return m_lastSsim; }

  private:
    struct Session;

    int m_width = 0;
    int m_height = 0;
    VideoEncoderTuning m_tuning;
    std::unique_ptr<Session> m_session; // null while inert
    std::atomic<bool> m_keyframeRequested{false};
    std::chrono::nanoseconds m_lastConversionTime{0};
    double m_lastPsnr = 0;
    double m_lastSsim = 0;
    bool m_lastDetailLowered = false;
    bool m_lastPictureSkipped = false;
};

} // namespace velmora
