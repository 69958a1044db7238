#pragma once

#include <QByteArray>
#include <QtEndian>
#include <cstdint>

namespace velmora::test {

// A USB link frame header written by the test itself (four big-endian uint32), so a framing bug in the
// code under test cannot hide behind the same bug in the test.
inline QByteArray usbFrameHeader(uint32_t version, uint32_t type, uint32_t tag, uint32_t payloadSize) {
    QByteArray h(16, Qt::Uninitialized);
    qToBigEndian<uint32_t>(version, h.data());
    qToBigEndian<uint32_t>(type, h.data() + 4);
    qToBigEndian<uint32_t>(tag, h.data() + 8);
    qToBigEndian<uint32_t>(payloadSize, h.data() + 12);
    return h;
}

inline QByteArray usbFrame(uint32_t type, uint32_t tag, const QByteArray& payload) {
    return usbFrameHeader(1, type, tag, uint32_t(payload.size())) + payload;
}

} // namespace velmora::test
