/*
 * Paints test pictures in YUV 4:2:0 and encodes them with libx264, turning each packet the encoder
 * returns into one entry of the result. A single frame and a single packet serve the whole run:
 * paint, send, drain, then the next picture. A null frame at the end flushes what the encoder
 * still holds. The libav objects sit in unique_ptrs with their own deleters, so an early return
 * frees them too.
 */
#include "TestH264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <memory>

namespace velmora::test {

namespace {
struct CtxFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// BT.601 limited range, what the decoder side assumes for an untagged stream.
struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

void paint(AVFrame* f, int index, bool last, bool noisy) {
    // The index shifts the seed, so successive pictures get different noise while a rerun paints
    // the same. Xorshift never leaves zero, so the start value must not be zero.
    uint32_t seed = 2463534242u + uint32_t(index);
    for (int y = 0; y < f->height; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < f->width; ++x) {
            if (noisy && !last) {
                seed ^= seed << 13; // xorshift: cheap noise that no encoder can predict
                seed ^= seed >> 17;
                seed ^= seed << 5;
                // Gives 16 to 235, the limited range for luma; a remainder of 219 makes 235.
                row[x] = uint8_t(16 + seed % 220);
            } else if (last)
                row[x] = x < f->width / 2 ? kRed.y : kBlue.y;
            else
                row[x] = uint8_t(16 + ((x + y + index * 7) % 220));
        }
    }
    // Chroma has half the width and height of luma, so the colour split moves from width / 2 to
    // width / 4: at width 320, luma changes at x = 160 and chroma at x = 80.
    for (int y = 0; y < f->height / 2; ++y) {
        uint8_t* u = f->data[1] + y * f->linesize[1];
        uint8_t* v = f->data[2] + y * f->linesize[2];
        for (int x = 0; x < f->width / 2; ++x) {
            if (last) {
                const Yuv c = x < f->width / 4 ? kRed : kBlue;
                u[x] = c.u;
                v[x] = c.v;
            } else {
                u[x] = uint8_t(128 + ((x + index) % 32) - 16);
                v[x] = uint8_t(128 + ((y + index) % 32) - 16);
            }
        }
    }
}

bool drain(AVCodecContext* ctx, AVPacket* pkt, std::vector<EncodedFrame>& out) {
    for (;;) {
        // EAGAIN means the encoder wants another picture and EOF that it is flushed; both end a
        // drain normally.
        const int rc = avcodec_receive_packet(ctx, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // The bytes are copied here because the unref below releases the packet's buffer.
        out.push_back({QByteArray(reinterpret_cast<const char*>(pkt->data), pkt->size),
                       (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
}
} // namespace

std::vector<EncodedFrame> encodeTestStream(int width, int height, int count, int gop, QString* error,
                                           bool noisy) {
    std::vector<EncodedFrame> out;
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return std::vector<EncodedFrame>{};
    };
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail(QStringLiteral("libavcodec has no libx264 encoder"));
    std::unique_ptr<AVCodecContext, CtxFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    // A keyframe exactly every `gop` frames, none on scene cuts, so the count is known.
    const QByteArray params = QStringLiteral("keyint=%1:min-keyint=%1:scenecut=0").arg(gop).toUtf8();
    av_opt_set(ctx->priv_data, "x264-params", params.constData(), 0);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return fail(QStringLiteral("cannot open libx264"));

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return fail(QStringLiteral("cannot allocate a picture"));
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold a reference to the last picture; this gives the frame a
        // buffer of its own before it is painted over.
        if (av_frame_make_writable(frame.get()) < 0) return fail(QStringLiteral("picture not writable"));
        paint(frame.get(), i, i == count - 1, noisy);
        // Counted in units of time_base, so picture 15 is shown at 15/30 s.
        frame->pts = i;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || !drain(ctx.get(), pkt.get(), out))
            return fail(QStringLiteral("encoding failed at frame %1").arg(i));
    }
    avcodec_send_frame(ctx.get(), nullptr);
    if (!drain(ctx.get(), pkt.get(), out)) return fail(QStringLiteral("draining the encoder failed"));
    return out;
}

} // namespace velmora::test
