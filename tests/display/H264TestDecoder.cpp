/*
 * Decodes Annex-B payloads with libavcodec and takes them apart into units without decoding.
 * decode and flush each hand the decoder some input, then let receive collect the pictures that
 * are ready. They share one codec context, which is null when the constructor could not open the
 * decoder; both then return no pictures. splitAnnexB and sliceType need no decoder and work on the
 * bytes alone.
 */
#include "H264TestDecoder.h"

#include <cstring>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace velmora::test {

namespace {

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Copies row by row because FFmpeg may pad its rows. With width 100 and stride 128, row 2 is read
// at offset 256 and written at 200.
void copyPlane(std::vector<std::uint8_t>& out, const std::uint8_t* src, int stride, int width, int height) {
    out.resize(std::size_t(width) * height);
    for (int row = 0; row < height; ++row)
        std::memcpy(out.data() + std::size_t(row) * width, src + std::ptrdiff_t(row) * stride, width);
}

// Reads exp-Golomb codes from a unit's payload with emulation-prevention bytes removed.
class BitReader {
  public:
    explicit BitReader(const QByteArray& unit) {
        int zeros = 0;
        for (qsizetype i = 1; i < unit.size(); ++i) { // skip the NAL header byte
            const auto b = std::uint8_t(unit[i]);
            // After two zeros a 3 is only a stuffing byte: 00 00 03 01 is stored as 00 00 01. The
            // zero count restarts, so a later 3 is kept unless two new zeros precede it.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            m_bytes.push_back(b);
        }
    }
    // Most significant bit first; -1 once the bytes are used up.
    int bit() {
        if (m_pos >= m_bytes.size() * 8) return -1;
        const int value = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return value;
    }
    // Counts the zeros before the first 1, then reads as many bits after it. For 00101 there are
    // two zeros and the suffix 01, so the result is 4 - 1 + 1 = 4.
    long ue() {
        int leadingZeros = 0;
        for (int b = bit(); b == 0; b = bit())
            ++leadingZeros;
        if (leadingZeros > 31) return -1;
        long value = 0;
        for (int i = 0; i < leadingZeros; ++i) {
            const int b = bit();
            if (b < 0) return -1;
            value = value << 1 | b;
        }
        return (1L << leadingZeros) - 1 + value;
    }

  private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

} // namespace

H264TestDecoder::H264TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        ADD_FAILURE() << "FFmpeg has no H.264 decoder";
        return;
    }
    m_context = avcodec_alloc_context3(codec);
    m_context->thread_count = 1;
    m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (int status = avcodec_open2(m_context, codec, nullptr); status < 0) {
        ADD_FAILURE() << "avcodec_open2: " << averror(status);
        // Also sets m_context to null, which is what decode and flush test.
        avcodec_free_context(&m_context);
    }
}

H264TestDecoder::~H264TestDecoder() {
    avcodec_free_context(&m_context);
}

std::vector<DecodedPicture> H264TestDecoder::decode(const QByteArray& payload) {
    if (!m_context) return {};
    AVPacket* packet = av_packet_alloc();
    // Allocates the zeroed padding behind the data that libavcodec requires, which the payload's
    // own buffer does not promise.
    av_new_packet(packet, int(payload.size()));
    std::memcpy(packet->data, payload.constData(), payload.size());
    const int status = avcodec_send_packet(m_context, packet);
    av_packet_free(&packet);
    // Not an ASSERT, which needs a function returning void; pictures are still collected after a
    // rejected payload.
    EXPECT_GE(status, 0) << "avcodec_send_packet: " << averror(status);
    return receive();
}

std::vector<DecodedPicture> H264TestDecoder::flush() {
    if (!m_context) return {};
    // A null packet starts draining. The decoder then takes no further payloads, so flush belongs
    // after the last decode.
    avcodec_send_packet(m_context, nullptr);
    return receive();
}

std::vector<DecodedPicture> H264TestDecoder::receive() {
    std::vector<DecodedPicture> pictures;
    AVFrame* frame = av_frame_alloc();
    for (;;) {
        const int status = avcodec_receive_frame(m_context, frame);
        // EAGAIN means more input is needed, EOF that draining is complete; neither is an error.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) {
            ADD_FAILURE() << "avcodec_receive_frame: " << averror(status);
            break;
        }
        // The plane copies below rely on this format: one byte per sample, chroma halved both
        // ways.
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
        DecodedPicture picture;
        picture.width = frame->width;
        picture.height = frame->height;
        picture.type = av_get_picture_type_char(frame->pict_type);
        // Rounded up, so a picture 5 pixels wide has 3 chroma columns.
        const int chromaWidth = (frame->width + 1) / 2, chromaHeight = (frame->height + 1) / 2;
        copyPlane(picture.y, frame->data[0], frame->linesize[0], frame->width, frame->height);
        copyPlane(picture.u, frame->data[1], frame->linesize[1], chromaWidth, chromaHeight);
        copyPlane(picture.v, frame->data[2], frame->linesize[2], chromaWidth, chromaHeight);
        pictures.push_back(std::move(picture));
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    return pictures;
}

std::vector<QByteArray> splitAnnexB(const QByteArray& payload) {
    // The explicit length is needed because the literal begins with a zero byte.
    static const QByteArray startCode("\0\0\0\1", 4);
    std::vector<QByteArray> units;
    if (!payload.startsWith(startCode)) return units;
    qsizetype begin = startCode.size();
    for (;;) {
        const qsizetype next = payload.indexOf(startCode, begin);
        // A length of -1 takes the rest. Start codes with nothing between them, or one at the very
        // end, yield an empty unit.
        units.push_back(payload.mid(begin, next < 0 ? -1 : next - begin));
        if (next < 0) break;
        begin = next + startCode.size();
    }
    return units;
}

int sliceType(const QByteArray& unit) {
    BitReader reader(unit);
    // The value is not used, but its length varies, so it must be read to reach the slice type.
    if (reader.ue() < 0) // first_mb_in_slice
        return -1;
    const long type = reader.ue();
    return type < 0 ? -1 : int(type % 5);
}

} // namespace velmora::test
