#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;

namespace velmora::test {

// One decoded 4:2:0 picture, planes copied out of the decoder.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    char type = '?';                   // 'I', 'P', 'B', ... as FFmpeg names picture types
    std::vector<std::uint8_t> y, u, v; // tightly packed: strides width and (width + 1) / 2
};

// FFmpeg's H.264 decoder (libavcodec) in low-delay mode, single-threaded so that a frame comes out
// as soon as its payload went in, unless the stream itself needs reordering.
class H264TestDecoder {
  public:
    H264TestDecoder();
    ~H264TestDecoder();
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    // Feeds one Annex-B payload; returns the pictures the decoder gives back right after it.
    // A payload the decoder rejects fails the calling test.
    std::vector<DecodedPicture> decode(const QByteArray& payload);
    // Drains what the decoder still holds.
    std::vector<DecodedPicture> flush();

  private:
    std::vector<DecodedPicture> receive();
    AVCodecContext* m_context = nullptr;
};

// The units of an Annex-B payload, split at 00 00 00 01 (a unit never contains 00 00 00: emulation
// prevention). Empty when the payload does not start with a start code.
std::vector<QByteArray> splitAnnexB(const QByteArray& payload);

// nal_unit_type of a unit: 1 slice, 5 IDR slice, 6 SEI, 7 SPS, 8 PPS.
inline int nalType(const QByteArray& unit) {
    return unit.isEmpty() ? -1 : (std::uint8_t(unit[0]) & 0x1f);
}

// slice_type of a slice unit modulo 5 (0 P, 1 B, 2 I), read from its header; -1 if unreadable.
int sliceType(const QByteArray& unit);

} // namespace velmora::test
