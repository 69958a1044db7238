#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace velmora::device {

namespace detail {
struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const;
};
struct FrameDeleter {
    void operator()(AVFrame* p) const;
};
struct PacketDeleter {
    void operator()(AVPacket* p) const;
};
struct SwsDeleter {
    void operator()(SwsContext* p) const;
};
} // namespace detail

// Decodes the Mac's video messages: each one is a whole H.264 access unit in Annex-B form.
// The stream has no B-frames, so the decoder runs in low-delay mode and one access unit in
// gives one picture out; an access unit that gives no picture counts as a decode error.
class H264Decoder {
  public:
    struct Result {
        bool decoded = false;  // a picture came out
        bool keyframe = false; // an IDR unit was in the access unit, or the picture is a key frame
        bool corrupt = false;  // the decoder concealed errors in the picture it gave
        int width = 0;
        int height = 0;
        QString error; // why nothing (or a damaged picture) came out
    };

    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // False when libavcodec has no H.264 decoder; decode() then reports every frame as an error.
    bool isValid() const { return bool(m_context); }
    const QString& openError() const { return m_openError; }

    Result decode(const QByteArray& accessUnit);

    // Forgets the reference pictures: a new connection starts a new stream. The latest picture
    // stays for snapshots.
    void reset();

    bool hasPicture() const;
    int pictureWidth() const;
    int pictureHeight() const;
    // The latest decoded picture as RGB, converted on first request after each new picture.
    QImage latestImage();

    // True when an Annex-B buffer holds an IDR slice (NAL type 5).
    static bool containsIdr(const QByteArray& annexB);

  private:
    void open();

    std::unique_ptr<AVCodecContext, detail::CodecContextDeleter> m_context;
    std::unique_ptr<AVPacket, detail::PacketDeleter> m_packet;
    std::unique_ptr<AVFrame, detail::FrameDeleter> m_frame;
    std::unique_ptr<AVFrame, detail::FrameDeleter> m_latest;
    std::unique_ptr<SwsContext, detail::SwsDeleter> m_sws;
    QImage m_converted;
    bool m_convertedIsCurrent = false;
    QString m_openError;
};

} // namespace velmora::device
