#include "display/StreamEncoder.h"

#include "core/VirtualDisplayLog.h"
#include "display/StreamFigures.h"
#include "display/VideoEncoder.h"

#include <QLoggingCategory>
#include <algorithm>

namespace velmora {

namespace {

// Where a keyframe's time goes, for bench/firstpicture: off unless
// QT_LOGGING_RULES="velmora.display.keyframes.debug=true".
Q_LOGGING_CATEGORY(lcKeyframes, "velmora.display.keyframes", QtInfoMsg)

void traceKeyframe(const QString& what) {
    qCDebug(lcKeyframes).noquote() << QStringLiteral("[VirtualDisplay] Keyframe ") + what;
}

} // namespace

StreamEncoder::StreamEncoder(FrameSink sink, StreamFigures& figures, std::function<void()> forcePicture)
    : m_sink(std::move(sink)), m_streamFigures(figures), m_forcePicture(std::move(forcePicture)) {}

StreamEncoder::~StreamEncoder() = default;

void StreamEncoder::reset() {
    std::unique_ptr<VideoEncoder> dropped;
    {
        std::lock_guard lock(m_encoderMutex);
        dropped = std::move(m_encoder);
    }
    dropped.reset();
}

void StreamEncoder::setBitRate(int mbit) {
    QString note;
    mbit = StreamQuality::clampBitRate(mbit, &note);
    if (!note.isEmpty()) writeVirtualDisplayLine(note);
    if (m_bitRateMbit.exchange(mbit) != mbit)
        writeVirtualDisplayLine(QStringLiteral("Bit rate: %1 Mbit/s").arg(mbit));
}

void StreamEncoder::setFrameRateCap(int fps) {
    QString note;
    fps = StreamQuality::clampFrameRateCap(fps, &note);
    if (!note.isEmpty()) writeVirtualDisplayLine(note);
    if (m_frameRateCap.exchange(fps) != fps)
        writeVirtualDisplayLine(QStringLiteral("Frame rate cap: %1 pictures a second").arg(fps));
}

bool StreamEncoder::withinFrameRateCap(std::chrono::nanoseconds takenAt) {
    const int cap = m_frameRateCap;
    // The capture itself delivers at most 60 a second.
    if (cap >= 60) {
        m_nextPictureDue.reset();
        return true;
    }
    // A picture may come this much before its time: the capture's 60-a-second pacing jitters. Over any
    // second at most cap + 1 pictures pass (each due time is a whole interval after the last one's, which
    // is never more than the slack before its picture).
    constexpr std::chrono::nanoseconds slack = std::chrono::milliseconds(4);
    const std::chrono::nanoseconds interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / cap;
    if (m_nextPictureDue && takenAt + slack < *m_nextPictureDue) return false;
    m_nextPictureDue = std::max(m_nextPictureDue.value_or(takenAt), takenAt - slack) + interval;
    return true;
}

void StreamEncoder::processFrame(const CapturedPicture& picture) {
    if (!picture.bgra) return;
    // A frame still on its way to the tablet: this picture would only be dropped after being encoded,
    // breaking the chain of references. Skip it and take the next one when the link is free.
    if (m_sink.isFrameInFlight && m_sink.isFrameInFlight()) {
        m_pictureOwed = true;
        m_pictureSkipped = true;
        m_streamFigures.addDropped();
        m_forcePicture();
        return;
    }
    m_pictureOwed = false;
    std::lock_guard lock(m_encoderMutex);
    // Too soon for the cap: not encoded, and the picture after it is asked for (it comes at the capture's
    // pace), so the tablet still ends on the current picture. Under the lock: two captures may overlap.
    if (!withinFrameRateCap(picture.timestamp)) {
        m_pictureOwed = true;
        m_pictureSkipped = true;
        m_forcePicture();
        return;
    }
    if (m_encoder && (picture.width != m_encoder->width() || picture.height != m_encoder->height())) {
        // The output's mode was changed behind us (the desktop's settings, xrandr): capture follows
        // it, so the tablet gets a new stream of the captured size, starting with a keyframe.
        writeVirtualDisplayLine(QStringLiteral("Captured size changed from %1x%2 to %3x%4: new video stream")
                                    .arg(m_encoder->width())
                                    .arg(m_encoder->height())
                                    .arg(picture.width)
                                    .arg(picture.height));
        m_encoder.reset();
    }
    const int cap = m_frameRateCap;
    if (m_encoder && m_encoder->expectedFrameRate() != cap) {
        // x264 shares its bit budget over the frames it expects a second, and takes a new count only
        // when opened: a new stream, starting with a keyframe.
        writeVirtualDisplayLine(QStringLiteral("Frame rate cap changed to %1: new video stream").arg(cap));
        m_encoder.reset();
    }
    const int bitRate = m_bitRateMbit;
    const bool newStream = !m_encoder;
    const bool traced = (newStream || m_keyframeRequested) && lcKeyframes().isDebugEnabled();
    if (traced)
        traceKeyframe(QStringLiteral("picture, taken at %1 us").arg(picture.timestamp.count() / 1000));
    if (newStream) {
        // The display's size, unless its mode was changed before capture started.
        VideoEncoderTuning tuning;
        tuning.bitRateKbit = bitRate * 1000;
        tuning.expectedFrameRate = cap;
        m_encoder = std::make_unique<VideoEncoder>(picture.width, picture.height, tuning);
        m_encoderBitRateMbit = bitRate;
        m_encoder->onEncodedData = [this](QByteArray payload) {
            m_streamFigures.addFrame(m_pictureTakenAt, std::chrono::steady_clock::now().time_since_epoch(),
                                     payload.size(), m_encoder->detailLowered());
            if (m_sink.onFrameEncoded) m_sink.onFrameEncoded(std::move(payload));
        };
        m_keyframeRequested = false; // its first frame is a keyframe anyway
        if (traced) traceKeyframe(QStringLiteral("encoder opened"));
    }
    if (bitRate != m_encoderBitRateMbit) {
        // Asked once a change: a rate x264 refused is not asked again with every picture.
        m_encoderBitRateMbit = bitRate;
        m_encoder->setBitRate(bitRate * 1000);
    }
    if (m_keyframeRequested.exchange(false)) m_encoder->requestKeyframe();
    m_pictureTakenAt = picture.timestamp;
    // After a skipped picture the encoder's last picture is older than the capture's.
    const bool whole = m_pictureSkipped.exchange(false);
    m_encoder->encode(BgraPicture{picture.bgra, picture.stride, picture.width, picture.height,
                                  whole ? 0 : picture.changedTop,
                                  whole ? picture.height : picture.changedBottom},
                      picture.timestamp);
    if (traced) traceKeyframe(QStringLiteral("encoded"));
    // Not encoded while the link catches up: the picture after it is asked for, so the tablet still
    // ends on the current picture.
    if (m_encoder->lastPictureSkipped()) {
        m_pictureOwed = true;
        m_forcePicture();
    }
}

} // namespace velmora
