#include "H264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace velmora::device {

namespace detail {
// The FFmpeg call takes the address of the pointer and nulls it; here that only clears the local
// copy.
void CodecContextDeleter::operator()(AVCodecContext* p) const {
    avcodec_free_context(&p);
}
void FrameDeleter::operator()(AVFrame* p) const {
    av_frame_free(&p);
}
void PacketDeleter::operator()(AVPacket* p) const {
    av_packet_free(&p);
}
void SwsDeleter::operator()(SwsContext* p) const {
    sws_freeContext(p);
}
} // namespace detail

namespace {
QString avErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromUtf8(buf);
}
} // namespace

H264Decoder::H264Decoder() {
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    m_latest.reset(av_frame_alloc());
    open();
}

H264Decoder::~H264Decoder() = default;

void H264Decoder::open() {
    m_context.reset();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        m_openError = QStringLiteral("libavcodec has no H.264 decoder");
        return;
    }
    std::unique_ptr<AVCodecContext, detail::CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx || !m_packet || !m_frame || !m_latest) {
        m_openError = QStringLiteral("out of memory");
        return;
    }
    // No reordering in the stream: show each picture as soon as its access unit is in. Frame
    // threading would hold pictures back by a frame per thread, so decode on this thread.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    ctx->thread_type = 0;
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        m_openError = QStringLiteral("cannot open the H.264 decoder: %1").arg(avErrorText(rc));
        return;
    }
    m_openError.clear();
    m_context = std::move(ctx);
}

// The latest picture is left alone, so it can still be shown until the new stream yields one.
void H264Decoder::reset() {
    // A flush keeps the parameter sets; a fresh context is what a new stream deserves.
    open();
}

// Looks for the start code 00 00 01 and tests the low five bits of the byte after it, where type 5
// is an IDR slice. In 00 00 00 01 65 the match is at index 1, and 0x65 & 0x1f is 5. The loop bound
// keeps that header byte inside the data; a four-byte start code needs no case of its own because
// it ends in the three-byte one.
bool H264Decoder::containsIdr(const QByteArray& annexB) {
    const auto* p = reinterpret_cast<const unsigned char*>(annexB.constData());
    const qsizetype n = annexB.size();
    for (qsizetype i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if ((p[i + 3] & 0x1f) == 5) return true;
            i += 2;
        }
    }
    return false;
}

H264Decoder::Result H264Decoder::decode(const QByteArray& accessUnit) {
    Result result;
    result.keyframe = containsIdr(accessUnit);
    if (!m_context) {
        result.error = m_openError;
        return result;
    }
    if (accessUnit.isEmpty()) {
        // An empty packet would mean "drain" to libavcodec and end the stream.
        result.error = QStringLiteral("empty access unit");
        return result;
    }
    av_packet_unref(m_packet.get());
    if (const int rc = av_new_packet(m_packet.get(), int(accessUnit.size())); rc < 0) {
        result.error = QStringLiteral("cannot allocate a packet: %1").arg(avErrorText(rc));
        return result;
    }
    std::memcpy(m_packet->data, accessUnit.constData(), size_t(accessUnit.size()));

    int rc = avcodec_send_packet(m_context.get(), m_packet.get());
    av_packet_unref(m_packet.get());
    if (rc < 0) {
        result.error = avErrorText(rc);
        return result;
    }
    int pictures = 0;
    while ((rc = avcodec_receive_frame(m_context.get(), m_frame.get())) == 0) {
        ++pictures;
        result.decoded = true;
        result.width = m_frame->width;
        result.height = m_frame->height;
#ifdef AV_FRAME_FLAG_KEY // FFmpeg 6.1 moved it into the flags
        if (m_frame->flags & AV_FRAME_FLAG_KEY) result.keyframe = true;
#else
        if (m_frame->key_frame) result.keyframe = true;
#endif
        if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT))
            result.corrupt = true;
        av_frame_unref(m_latest.get());
        av_frame_move_ref(m_latest.get(), m_frame.get());
        m_convertedIsCurrent = false;
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        result.error = avErrorText(rc);
    else if (pictures == 0)
        result.error = QStringLiteral("no picture");
    else if (result.corrupt)
        result.error = QStringLiteral("picture decoded with errors concealed");
    return result;
}

bool H264Decoder::hasPicture() const {
    return m_latest && m_latest->data[0] != nullptr;
}
int H264Decoder::pictureWidth() const {
    return hasPicture() ? m_latest->width : 0;
}
int H264Decoder::pictureHeight() const {
    return hasPicture() ? m_latest->height : 0;
}

QImage H264Decoder::latestImage() {
    if (!hasPicture()) return {};
    if (m_convertedIsCurrent) return m_converted;
    const int w = m_latest->width;
    const int h = m_latest->height;
    SwsContext* sws = sws_getCachedContext(m_sws.release(), w, h, AVPixelFormat(m_latest->format), w, h,
                                           AV_PIX_FMT_RGB32, SWS_POINT, nullptr, nullptr, nullptr);
    m_sws.reset(sws);
    if (!sws) return {};
    // AV_PIX_FMT_RGB32 is 0xAARRGGBB in native byte order, the layout of QImage::Format_RGB32. swscale's
    // vector code writes whole blocks of pixels, past the end of a row whose width is not a multiple of
    // them (1180): the rows are padded to 64 pixels, and the picture is copied out of them.
    QImage padded((w + 63) & ~63, h, QImage::Format_RGB32);
    if (padded.isNull()) return {};
    uint8_t* dst[4] = {padded.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(padded.bytesPerLine()), 0, 0, 0};
    sws_scale(sws, m_latest->data, m_latest->linesize, 0, h, dst, dstStride);
    m_converted = padded.copy(0, 0, w, h);
    m_convertedIsCurrent = true;
    return m_converted;
}

} // namespace velmora::device
