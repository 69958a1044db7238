#include "display/VideoEncoder.h"

#include "core/Log.h"
#include "display/RateController.h"
#include "display/X264Parameters.h"
#include "encode/DetailGovernor.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <libyuv/convert_from_argb.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

// Debug (off by default) adds x264's own information and statistics:
// QT_LOGGING_RULES="velmora.display.encoder.debug=true"
Q_LOGGING_CATEGORY(lcVideoEncoder, "velmora.display.encoder", QtInfoMsg)

namespace {

constexpr int keyframeInterval = 30; // frames
constexpr int averageBitRateKbit = 5000;
constexpr int maxSide = 16384; // pixels; far beyond any tablet, and keeps size arithmetic in range

// The system's messages: one line each on standard output.
void writeLine(const QString& line) {
    qCInfo(lcEncoder).noquote() << line;
}

// x264's own diagnostics are for developers: Qt logging.
void logFromX264(void*, int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    QString text = QString::fromLocal8Bit(line).trimmed();
    if (level <= X264_LOG_WARNING)
        qCWarning(lcVideoEncoder).noquote() << QStringLiteral("[VideoEncoder] x264: ") + text;
    else
        qCDebug(lcVideoEncoder).noquote() << QStringLiteral("[VideoEncoder] x264: ") + text;
}

struct X264Closer {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};

// 4:2:0 needs even sizes: the odd last column or row is repeated into the padding.
int evenCeiling(int size) {
    return size + (size & 1);
}

constexpr char startCode[] = {0, 0, 0, 1};
constexpr qsizetype startCodeSize = sizeof startCode;

// A unit as x264 wrote it, without the start code x264 put in front: 00 00 00 01 before SPS, PPS and
// the first unit of a call, the short 00 00 01 before the others (a frame's later slices).
QByteArrayView unitOf(const x264_nal_t& nal) {
    const int written = nal.b_long_startcode ? 4 : 3;
    return {reinterpret_cast<const char*>(nal.p_payload) + written, qsizetype(nal.i_payload - written)};
}

char* appendUnit(char* out, QByteArrayView unit) {
    out = std::copy_n(startCode, startCodeSize, out);
    return std::copy(unit.begin(), unit.end(), out);
}

// A second thread for the part of a picture's work that x264 does not spread itself: while it runs one
// half, x264's slice threads are idle, so the conversion can have both cores.
class HelperThread {
  public:
    HelperThread()
        : m_thread([this](std::stop_token stop) {
              std::unique_lock lock(m_mutex);
              while (m_wake.wait(lock, stop, [this] { return m_task != nullptr; })) {
                  (*m_task)();
                  m_task = nullptr;
                  m_done.notify_one();
              }
          }) {}

    // Runs theirs on the helper thread and mine on the calling one; returns when both have finished.
    void runBeside(const std::function<void()>& theirs, const std::function<void()>& mine) {
        {
            std::lock_guard lock(m_mutex);
            m_task = &theirs;
        }
        m_wake.notify_one();
        mine();
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_task == nullptr; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_done;
    const std::function<void()>* m_task = nullptr;
    std::jthread m_thread; // last: stopped and joined before the rest goes
};

// Fewer rows than this are converted on the calling thread: waking the helper would cost more than it
// saves (a typed character's 16 rows take ~0.01 ms).
constexpr int minRowsToShare = 64;

// A frame whose changed rows are more than this share of the picture over those of the frame x264's
// control last chose for gets its own estimate: a picture that turns busy is not coded at a still one's
// quantiser.
constexpr double changedShareMargin = 0.1;
// Lowered detail: the quantiser this much coarser than x264's control chose (fewer coefficients to code),
// estimated half as often, and the motion search no further than dia's smallest range.
constexpr int loweredQpStep = 3;
constexpr int loweredEstimateFactor = 2;
constexpr int loweredMeRange = 4;
constexpr int highestQp = 51;

} // namespace

struct VideoEncoder::Session {
    std::unique_ptr<x264_t, X264Closer> encoder;
    x264_picture_t input{};
    bool inputAllocated = false;
    bool inputFilled = false; // the whole input picture holds a converted picture
    bool changedRowsOnly = false;
    std::vector<std::uint8_t> mbInfo; // one byte a macroblock; empty: x264 is told nothing
    int mbColumns = 0;
    QByteArray parameterSets; // 00 00 00 01 SPS 00 00 00 01 PPS, in front of every keyframe
    std::int64_t lastPts = 0;
    bool hasPts = false;
    std::unique_ptr<HelperThread> helper; // null: everything on the calling thread
    std::optional<RateController> rate;   // our own quantiser; none: x264's control
    // Lowering and raising the detail: none while it is fixed.
    std::optional<DetailGovernor> governor;
    bool lowered = false;
    x264_param_t fullParameters{}; // as opened: full detail
    // The quantiser x264's control chose for the last frame it estimated, that frame's share of changed
    // rows, and the frames since; frames between estimates reuse it (VideoEncoderTuning).
    int estimateEvery = 1;
    int estimatedQp = -1;
    double estimatedShare = 0;
    int framesSinceEstimate = 0;
    // Rows [pendingTop, pendingBottom) changed in pictures skipped since the last encoded one.
    int pendingTop = 0, pendingBottom = 0;
    // Frames since the last keyframe, that one included: x264 makes a keyframe every keyframeInterval
    // frames (no scene cuts in ultrafast), and the quantiser is chosen for it before it is encoded.
    int framesSinceKeyframe = keyframeInterval;

    ~Session() {
        if (inputAllocated) x264_picture_clean(&input);
    }

    // Returns 0, or the failing step's negative status (-1: x264 refused the size or the parameters).
    int open(int width, int height, const VideoEncoderTuning& tuning);

    // BGRA rows [top, bottom) of the picture into the input picture (top even, bottom even or the last).
    void convertRows(const BgraPicture& picture, int top, int bottom);
    // Rows [top, bottom) of a picture.
    struct Rows {
        int top = 0;
        int bottom = 0;
    };
    // The rows to convert, in whole pairs: a chroma row covers two picture rows. A keyframe asked for
    // converts everything, so whatever went wrong before is gone with it; rows of pictures held back for
    // the rate go with this one.
    Rows rowsToConvert(const BgraPicture& picture, int height, bool keyframeAsked) const;
    // The same, shared with the helper thread when there are enough rows.
    void convert(const BgraPicture& picture, int top, int bottom, int width, int height);
    // Tells x264 that macroblock rows outside [top, bottom) did not change.
    void markUnchangedMacroblocks(int top, int bottom);
    void prepareInput(std::chrono::nanoseconds timestamp, bool keyframe, std::optional<int> qp);
    // x264 reconfigured for lowered or full detail.
    void setLowered(bool on);
    // The quantiser of a frame reused from x264's last estimate; none: x264's control estimates it.
    std::optional<int> reusedQuantiser(bool keyframe, double changedShare) const;
    void quantiserUsed(bool estimated, int qp, double changedShare);
    // The frame's units in Annex-B form, the parameter sets in front of a keyframe.
    QByteArray payloadOf(const x264_nal_t* nals, int count, bool keyframe) const;
};

int x264Parameters(x264_param_t& param, int width, int height, const VideoEncoderTuning& tuning) {
    // x264 refuses these too, but leaks a little on the way: refuse them first, with its status.
    if (width <= 0 || height <= 0 || width > maxSide || height > maxSide) return -1;
    if (int status = x264_param_default_preset(&param, tuning.preset, "zerolatency"); status < 0)
        return status;

    param.pf_log = logFromX264;
    if (lcVideoEncoder().isDebugEnabled()) {
        param.i_log_level = X264_LOG_INFO;
        param.analyse.b_psnr = 1; // reported with the statistics when the encoder closes
    } else {
        param.i_log_level = X264_LOG_WARNING;
    }
    if (tuning.measureQuality) {
        // x264 measures nothing below its information level; its lines go to the debug category.
        param.i_log_level = std::max(param.i_log_level, int(X264_LOG_INFO));
        param.analyse.b_psnr = 1;
        param.analyse.b_ssim = 1;
    }
    param.analyse.b_mb_info = tuning.markUnchangedMacroblocks ? 1 : 0;
    param.i_csp = X264_CSP_I420;
    param.i_width = evenCeiling(width);
    param.i_height = evenCeiling(height);

    // Synchronous output: one frame in, its units out of the same call.
    param.i_threads = std::max(1, tuning.threads); // 0 would let x264 choose
    param.b_sliced_threads = 1;
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;

    // Main profile: CABAC on (ultrafast alone would signal Constrained Baseline), no B-frames so
    // decode order is display order.
    param.b_cabac = 1;
    param.i_bframe = 0;
    param.i_keyint_max = keyframeInterval;
    param.b_open_gop = 0;
    param.i_slice_count = std::max(0, tuning.slices);
    param.b_intra_refresh = tuning.intraRefresh ? 1 : 0;

    // x264 can only follow real time (variable frame rate input) by holding every frame back until
    // the next one arrives, so the bit budget is per frame: average bit rate / expected frame rate.
    param.i_fps_num = std::max(1, tuning.expectedFrameRate);
    param.i_fps_den = 1;
    param.b_vfr_input = 0;
    const int bitRate = tuning.bitRateKbit > 0 ? tuning.bitRateKbit : averageBitRateKbit;
    if (tuning.ownQuantiser) {
        // Every frame's quantiser is given with it. x264 clamps a given one to the range it derives
        // from its constant quantiser and the keyframe and B-frame factors (neither is used otherwise,
        // with every quantiser given and no B-frames): they are set so that the range is ours.
        param.rc.i_rc_method = X264_RC_CQP;
        constexpr int middle = 30;
        param.rc.i_qp_constant = middle;
        param.rc.f_ip_factor = float(std::exp2((middle - RateController::lowestQp) / 6.0));
        param.rc.f_pb_factor = float(std::exp2((RateController::highestQp - middle) / 6.0 + 0.01));
    } else {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = bitRate;
        if (tuning.rateBufferMs > 0) {
            param.rc.i_vbv_max_bitrate = bitRate;
            param.rc.i_vbv_buffer_size = bitRate * tuning.rateBufferMs / 1000;
        }
    }

    // Annex-B units, parameter sets kept apart: encode() puts SPS and PPS in front of every keyframe
    // itself. x264's own repeated headers would also put its version SEI in front of the first frame.
    param.b_annexb = 1;
    param.b_repeat_headers = 0;
    param.b_aud = 0;

    return std::min(0, x264_param_apply_profile(&param, "main"));
}

int VideoEncoder::Session::open(int width, int height, const VideoEncoderTuning& tuning) {
    x264_param_t param;
    if (int status = x264Parameters(param, width, height, tuning); status < 0) return status;

    encoder.reset(x264_encoder_open(&param));
    if (!encoder) return -1;
    fullParameters = param;

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (int status = x264_encoder_headers(encoder.get(), &nals, &count); status < 0) return status;
    QByteArrayView sps, pps;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS)
            sps = unitOf(nals[i]);
        else if (nals[i].i_type == NAL_PPS)
            pps = unitOf(nals[i]);
    }
    if (sps.isEmpty() || pps.isEmpty()) return -2;
    parameterSets = QByteArray(2 * startCodeSize + sps.size() + pps.size(), Qt::Uninitialized);
    appendUnit(appendUnit(parameterSets.data(), sps), pps);

    if (int status = x264_picture_alloc(&input, X264_CSP_I420, param.i_width, param.i_height); status < 0)
        return status;
    inputAllocated = true;
    changedRowsOnly = tuning.convertChangedRowsOnly;
    if (tuning.markUnchangedMacroblocks) {
        mbColumns = (param.i_width + 15) / 16;
        mbInfo.assign(std::size_t(mbColumns) * std::size_t((param.i_height + 15) / 16), 0);
    }
    if (tuning.conversionThreads > 1) helper = std::make_unique<HelperThread>();
    estimateEvery = std::max(1, tuning.quantiserEstimateEvery);
    if (tuning.detail == VideoEncoderTuning::Detail::Adaptive && !tuning.ownQuantiser)
        governor.emplace(std::max(1, tuning.expectedFrameRate));
    if (tuning.detail == VideoEncoderTuning::Detail::Lowered && !tuning.ownQuantiser) setLowered(true);
    if (tuning.ownQuantiser) {
        rate.emplace(tuning.bitRateKbit > 0 ? tuning.bitRateKbit : averageBitRateKbit,
                     std::max(1, tuning.expectedFrameRate), tuning.rateBufferMs, width * height);
    }
    return 0;
}

void VideoEncoder::Session::convertRows(const BgraPicture& picture, int top, int bottom) {
    const x264_image_t& image = input.img;
    libyuv::ARGBToI420(picture.data + std::ptrdiff_t(top) * picture.stride, picture.stride,
                       image.plane[0] + std::ptrdiff_t(top) * image.i_stride[0], image.i_stride[0],
                       image.plane[1] + std::ptrdiff_t(top / 2) * image.i_stride[1], image.i_stride[1],
                       image.plane[2] + std::ptrdiff_t(top / 2) * image.i_stride[2], image.i_stride[2],
                       picture.width, bottom - top);
    if (picture.width & 1) {
        for (int row = top; row < bottom; ++row) {
            std::uint8_t* line = image.plane[0] + std::ptrdiff_t(row) * image.i_stride[0];
            line[picture.width] = line[picture.width - 1];
        }
    }
}

VideoEncoder::VideoEncoder(int width, int height, const VideoEncoderTuning& tuning)
    : m_width(width), m_height(height), m_tuning(tuning) {
    auto session = std::make_unique<Session>();
    const int status = session->open(width, height, tuning);
    if (status != 0) {
        writeLine(QStringLiteral("[VideoEncoder] Failed to create session: %1").arg(status));
        return;
    }
    m_session = std::move(session);
}

VideoEncoder::~VideoEncoder() = default;

bool VideoEncoder::isWorking() const {
    return m_session != nullptr;
}

bool VideoEncoder::setBitRate(int kbit) {
    if (!m_session || kbit <= 0) return false;
    if (kbit == m_tuning.bitRateKbit) return true;
    VideoEncoderTuning tuning = m_tuning;
    tuning.bitRateKbit = kbit;
    // A new session at the new rate, not x264_encoder_reconfig: reconfigured, x264's average rate control
    // climbs to a higher rate over ~4 s (its rate buffer's decay; 5 to 12 Mbit/s at 960 x 720 busy: 8.0
    // Mbit/s after 2 s), a new one is within 15 % after 1 s. Its first frame is a keyframe of the same size:
    // the tablet's decoder goes on.
    auto session = std::make_unique<Session>();
    if (const int status = session->open(m_width, m_height, tuning); status != 0) {
        writeLine(QStringLiteral("[VideoEncoder] Failed to change the bit rate: %1").arg(status));
        return false;
    }
    m_session = std::move(session);
    m_tuning = tuning;
    return true;
}

void VideoEncoder::requestKeyframe() {
    m_keyframeRequested.store(true, std::memory_order_relaxed);
}

void VideoEncoder::encode(const BgraPicture& picture, std::chrono::nanoseconds timestamp) {
    m_lastPictureSkipped = false; // only a picture held back for the rate counts as skipped
    if (!m_session) return;
    if (!picture.data || picture.width != m_width || picture.height != m_height ||
        picture.stride < 4 * picture.width)
        return;
    Session& s = *m_session;
    const bool keyframeAsked = m_keyframeRequested.exchange(false, std::memory_order_relaxed);
    const Session::Rows rows = s.rowsToConvert(picture, m_height, keyframeAsked);

    // Our own quantiser, or none: the picture waits until the link has taken what came before.
    const bool keyframe = keyframeAsked || (s.rate && s.framesSinceKeyframe >= keyframeInterval);
    const double changedShare = double(rows.bottom - rows.top) / m_height;
    std::optional<int> qp;
    if (s.rate) {
        qp = s.rate->quantiserFor(timestamp, keyframe, changedShare);
        if (!qp) {
            s.pendingTop = rows.top;
            s.pendingBottom = rows.bottom;
            if (keyframeAsked) requestKeyframe();
            m_lastPictureSkipped = true;
            return;
        }
    }
    s.pendingTop = s.pendingBottom = 0;
    s.inputFilled = true;
    // x264 makes one every keyframeInterval frames by itself: its quantiser is x264's.
    if (!s.rate) qp = s.reusedQuantiser(keyframe || s.framesSinceKeyframe >= keyframeInterval, changedShare);
    const bool estimated = !qp;
    m_lastDetailLowered = s.lowered;

    const auto conversionStart = std::chrono::steady_clock::now();
    s.convert(picture, rows.top, rows.bottom, m_width, m_height);
    m_lastConversionTime = std::chrono::steady_clock::now() - conversionStart;
    s.markUnchangedMacroblocks(rows.top, rows.bottom);
    s.prepareInput(timestamp, keyframe, qp);

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output{};
    const int size = x264_encoder_encode(s.encoder.get(), &nals, &count, &s.input, &output);
    if (size < 0) {
        // No payload for this frame; the next one must not lean on it.
        requestKeyframe();
        return;
    }
    m_lastPsnr = output.prop.f_psnr_avg;
    m_lastSsim = output.prop.f_ssim;
    if (!s.rate) s.quantiserUsed(estimated, output.i_qpplus1 - 1, changedShare);
    if (s.governor && s.governor->encoded(std::chrono::steady_clock::now() - conversionStart))
        s.setLowered(s.governor->detailLowered());
    s.framesSinceKeyframe = output.b_keyframe ? 1 : s.framesSinceKeyframe + 1;
    if (s.rate) s.rate->encoded(timestamp, output.b_keyframe, *qp, changedShare, size);
    if (size == 0 || count == 0) return;
    if (onEncodedData) onEncodedData(s.payloadOf(nals, count, output.b_keyframe));
}

VideoEncoder::Session::Rows VideoEncoder::Session::rowsToConvert(const BgraPicture& picture, int height,
                                                                 bool keyframeAsked) const {
    int top = 0, bottom = height;
    if (changedRowsOnly && inputFilled && !keyframeAsked) {
        top = std::clamp(picture.changedTop, 0, height) & ~1;
        bottom = std::clamp(picture.changedBottom, 0, height);
        bottom = std::min(height, bottom + (bottom & 1));
        if (bottom <= top) top = bottom = 0;
    }
    if (pendingBottom > pendingTop) {
        top = bottom > top ? std::min(top, pendingTop) : pendingTop;
        bottom = std::max(bottom, pendingBottom);
    }
    return {top, bottom};
}

void VideoEncoder::Session::convert(const BgraPicture& picture, int top, int bottom, int width, int height) {
    x264_image_t& image = input.img;
    if (helper && bottom - top >= minRowsToShare) {
        // Two bands of whole row pairs, the lower one on the helper.
        const int middle = (top + bottom) / 2 & ~1;
        helper->runBeside([&] { convertRows(picture, middle, bottom); },
                          [&] { convertRows(picture, top, middle); });
    } else if (bottom > top) {
        convertRows(picture, top, bottom);
    }
    if ((height & 1) && bottom == height) {
        std::uint8_t* last = image.plane[0] + std::ptrdiff_t(height) * image.i_stride[0];
        std::memcpy(last, last - image.i_stride[0], evenCeiling(width));
    }
}

void VideoEncoder::Session::markUnchangedMacroblocks(int top, int bottom) {
    // Macroblock rows outside the converted rows are the same as in the previous frame. x264 reads the
    // map while it encodes, which ends before x264_encoder_encode returns (no lookahead, sliced threads).
    input.prop.mb_info = nullptr;
    if (mbInfo.empty()) return;
    const int mbTop = top / 16, mbBottom = (bottom + 15) / 16;
    std::uint8_t* info = mbInfo.data();
    const std::size_t rows = mbInfo.size() / std::size_t(mbColumns);
    for (std::size_t row = 0; row < rows; ++row)
        std::memset(info + row * std::size_t(mbColumns),
                    int(row) >= mbTop && int(row) < mbBottom ? 0 : X264_MBINFO_CONSTANT,
                    std::size_t(mbColumns));
    input.prop.mb_info = info;
}

void VideoEncoder::Session::prepareInput(std::chrono::nanoseconds timestamp, bool keyframe,
                                         std::optional<int> qp) {
    // x264 wants rising timestamps; a repeated or backward one is nudged forward.
    std::int64_t pts = timestamp.count();
    if (hasPts && pts <= lastPts) pts = lastPts + 1;
    lastPts = pts;
    hasPts = true;
    input.i_pts = pts;
    input.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_qpplus1 = qp ? *qp + 1 : X264_QP_AUTO;
}

void VideoEncoder::Session::setLowered(bool on) {
    x264_param_t param = fullParameters;
    if (on) param.analyse.i_me_range = std::min(param.analyse.i_me_range, loweredMeRange);
    // Refused, it stays as it was; the quantiser part does not depend on x264.
    x264_encoder_reconfig(encoder.get(), &param);
    lowered = on;
}

std::optional<int> VideoEncoder::Session::reusedQuantiser(bool keyframe, double changedShare) const {
    if (keyframe || estimatedQp < 0) return std::nullopt;
    const int every = lowered ? loweredEstimateFactor * estimateEvery : estimateEvery;
    if (framesSinceEstimate + 1 >= every || changedShare > estimatedShare + changedShareMargin)
        return std::nullopt;
    return std::min(highestQp, estimatedQp + (lowered ? loweredQpStep : 0));
}

void VideoEncoder::Session::quantiserUsed(bool estimated, int qp, double changedShare) {
    if (!estimated) {
        ++framesSinceEstimate;
        return;
    }
    estimatedQp = qp;
    estimatedShare = changedShare;
    framesSinceEstimate = 0;
}

QByteArray VideoEncoder::Session::payloadOf(const x264_nal_t* nals, int count, bool keyframe) const {
    // One buffer sized up front, one copy of every unit: x264's buffer is reused by the next call.
    const QByteArrayView sets = keyframe ? QByteArrayView(parameterSets) : QByteArrayView();
    qsizetype total = sets.size();
    for (int i = 0; i < count; ++i)
        total += startCodeSize + unitOf(nals[i]).size();
    QByteArray payload(total, Qt::Uninitialized);
    char* out = std::copy(sets.begin(), sets.end(), payload.data());
    for (int i = 0; i < count; ++i)
        out = appendUnit(out, unitOf(nals[i]));
    return payload;
}

} // namespace velmora
