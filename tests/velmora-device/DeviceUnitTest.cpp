// The device's pure parts, without a process: frame cutting, touch mapping, event lines.

#include "EventLog.h"
#include "Framing.h"
#include "H264Decoder.h"
#include "LinkMessages.h"
#include "TouchMapping.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>

using namespace velmora::device;

namespace {
// The 16-byte USB header is four big-endian 32-bit fields: version, type, tag, payload size. Tests
// below patch single bytes of it by offset, so bytes 0 to 3 are the version and 12 to 15 the size.
QByteArray usbFrame(quint32 type, quint32 tag, const QByteArray& payload) {
    return encodeFrame(UsbFraming{}, type, tag, payload);
}

// The frames a reader cuts from the wire fed in pieces of the given size; it must wait for more after
// every piece (no error) and hold nothing at the end.
std::vector<Frame> cutInPieces(const QByteArray& wire, qsizetype piece, quint32 maxPayload) {
    FrameReader reader(std::make_shared<UsbFraming>(), maxPayload);
    std::vector<Frame> frames;
    // The last piece may be shorter than the others, since mid() stops at the end of the wire.
    for (qsizetype off = 0; off < wire.size(); off += piece) {
        reader.append(wire.mid(off, piece));
        Frame f;
        FrameReader::Status st;
        // One piece can complete several frames, so the reader is drained before the next append.
        // The loop leaves in st the first status that is not Frame, which tells waiting from an
        // error.
        while ((st = reader.next(f)) == FrameReader::Status::Frame)
            frames.push_back(f);
        EXPECT_EQ(st, FrameReader::Status::NeedMore) << "at " << off;
    }
    EXPECT_EQ(reader.buffered(), 0);
    return frames;
}
} // namespace

TEST(FrameReader, CutsTheSameFramesWhateverTheSplit) {
    const QByteArray a = usbFrame(102, 0, {});
    const QByteArray b = usbFrame(200, 0xdeadbeef, QByteArray(1000, 'v'));
    const QByteArray c = usbFrame(106, 3, "name");
    const QByteArray wire = a + b + c;
    // The wire is 16 + 1016 + 20 = 1052 bytes. Sizes 1 to 40 go one by one, so the cuts fall at
    // many places inside the headers; after that the steps are 97 wide (137, 234 and so on up to
    // 1010).
    for (qsizetype piece = 1; piece <= wire.size(); piece += (piece < 40 ? 1 : 97)) {
        SCOPED_TRACE(piece);
        const std::vector<Frame> frames = cutInPieces(wire, piece, 4096);
        // ASSERT rather than EXPECT, because the lines below index into the vector.
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].type, 102u);
        EXPECT_TRUE(frames[0].payload.isEmpty());
        EXPECT_EQ(frames[1].tag, 0xdeadbeefu);
        EXPECT_EQ(frames[1].payload, QByteArray(1000, 'v'));
        EXPECT_EQ(frames[2].payload, QByteArray("name"));
    }
}

TEST(FrameReader, RefusesAnOversizeAnnouncementBeforeItsPayloadArrives) {
    FrameReader reader(std::make_shared<UsbFraming>(), 100);
    Frame f;
    reader.append(usbFrame(200, 0, QByteArray(100, 'x'))); // exactly the limit is fine
    ASSERT_EQ(reader.next(f), FrameReader::Status::Frame);
    EXPECT_EQ(f.payload.size(), 100);

    QByteArray header = usbFrame(200, 0, {});
    // Byte 15 is the low byte of the payload size, so the header now announces 101 bytes, one over
    // the limit. No payload follows, so the error has to come from the header alone.
    header[15] = char(101);
    reader.append(header);
    EXPECT_EQ(reader.next(f), FrameReader::Status::Error);
    EXPECT_TRUE(reader.error().contains("101"));
    // In error the reader takes nothing more and stays in error.
    reader.append(QByteArray(5000, 'y'));
    EXPECT_EQ(reader.buffered(), 0);
    EXPECT_EQ(reader.next(f), FrameReader::Status::Error);
}

TEST(FrameReader, RefusesAnyVersionButOne) {
    // The last value is a 1 in the wrong byte order (01 00 00 00), which a reader that swapped the
    // bytes would accept. Patching bytes 0 and 3 is enough because the middle two are zero in all
    // three values.
    for (quint32 version : {0u, 2u, 0x01000000u}) {
        QByteArray bytes = usbFrame(102, 0, {});
        bytes[0] = char(version >> 24);
        bytes[3] = char(version & 0xff);
        FrameReader reader(std::make_shared<UsbFraming>(), 100);
        reader.append(bytes);
        Frame f;
        EXPECT_EQ(reader.next(f), FrameReader::Status::Error) << version;
    }
}

// A frame larger than one socket read comes out whole whatever the split (the buffer grows as its payload
// arrives), and the frame after it is cut where it starts.
TEST(FrameReader, CutsFramesLargerThanOneRead) {
    QByteArray payload(300 * 1024, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes, so a block put back at the wrong multiple of 256 would
    // go unnoticed. The i / 251 term breaks that: a shift of 64 KiB changes each byte by 5 or 6.
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    const QByteArray wire = usbFrame(200, 1, payload) + usbFrame(106, 2, "after");
    // With 64 KiB pieces the fifth and last one holds the end of the big frame and the whole small
    // one; with wire.size() both frames arrive in a single append.
    for (qsizetype piece : {qsizetype(1000), qsizetype(64 * 1024), wire.size()}) {
        SCOPED_TRACE(piece);
        const std::vector<Frame> frames = cutInPieces(wire, piece, 1 << 20);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].payload, payload);
        EXPECT_EQ(frames[1].tag, 2u);
        EXPECT_EQ(frames[1].payload, QByteArray("after"));
    }
}

// Room is made for what arrives, not for what a header announces: a peer that announces 8 MiB (within the
// limit) and sends ten bytes makes the reader hold little.
TEST(FrameReader, HoldsWhatArrivedNotWhatWasAnnounced) {
    const auto heapInUse = [] {
        const struct mallinfo2 info = mallinfo2();
        // Large blocks are mapped outside the heap arenas and counted in hblkhd, so uordblks alone
        // would miss a big buffer.
        return qint64(info.uordblks + info.hblkhd);
    };
    {
        const qint64 before = heapInUse();
        // The volatile pointer keeps the compiler from dropping the malloc and free pair as
        // unused.
        void* volatile probe = std::malloc(4 << 20);
        const qint64 grown = heapInUse() - before;
        std::free(probe);
        // If a 4 MiB block does not show in the figures, the growth check at the end would pass
        // whatever the reader held, so the test is skipped.
        if (grown < (4 << 20)) GTEST_SKIP() << "the allocator does not report its heap (a sanitizer build)";
    }
    FrameReader reader(std::make_shared<UsbFraming>(), 16 << 20);
    QByteArray bytes = usbFrame(200, 0, {});
    bytes[13] = char(0x80); // payload size 0x00800000: 8 MiB
    bytes += "0123456789";
    // Measured after the input is built, so that its own memory does not count as growth.
    const qint64 before = heapInUse();
    reader.append(bytes);
    Frame f;
    ASSERT_EQ(reader.next(f), FrameReader::Status::NeedMore);
    EXPECT_EQ(reader.bytesWanted(), (8 << 20) - 10);
    EXPECT_LT(heapInUse() - before, 1 << 20);
}

TEST(FrameReader, BytesWantedTracksTheFrameInProgress) {
    FrameReader reader(std::make_shared<UsbFraming>(), 1000);
    EXPECT_EQ(reader.bytesWanted(), 16);
    const QByteArray f = usbFrame(200, 0, QByteArray(50, 'z'));
    reader.append(f.left(10));
    // Until the header is complete only its remainder is wanted: 16 - 10 = 6.
    EXPECT_EQ(reader.bytesWanted(), 6);
    reader.append(f.mid(10, 20));
    Frame out;
    EXPECT_EQ(reader.next(out), FrameReader::Status::NeedMore);
    // 30 bytes are in: 16 of header and 14 of payload, which leaves 50 - 14 = 36.
    EXPECT_EQ(reader.bytesWanted(), 36);
}

TEST(FrameReader, WifiHeaderHasTypeAndLengthOnly) {
    const WifiFraming wifi;
    // The tag 99 is dropped, as this header has no field for it; a frame read back over Wi-Fi
    // reports tag 0.
    EXPECT_EQ(wifi.encodeHeader(200, 99, 5).toHex(), QByteArray("000000c800000005"));
    FrameReader reader(std::make_shared<WifiFraming>(), 100);
    reader.append(QByteArray::fromHex("00000066000000000000006a00000003") + QByteArray("Mac"));
    Frame f;
    ASSERT_EQ(reader.next(f), FrameReader::Status::Frame);
    EXPECT_EQ(f.type, 102u);
    EXPECT_TRUE(f.payload.isEmpty());
    ASSERT_EQ(reader.next(f), FrameReader::Status::Frame);
    EXPECT_EQ(f.type, 106u);
    EXPECT_EQ(f.tag, 0u);
    EXPECT_EQ(f.payload, QByteArray("Mac"));
    EXPECT_EQ(reader.next(f), FrameReader::Status::NeedMore);
    EXPECT_TRUE(framingByName("usb") && framingByName("wifi") && !framingByName("bluetooth"));
}

TEST(LinkPayloads, ScreenAndTouchLayouts) {
    EXPECT_EQ(screenInfoPayload(2048, 1536).toHex(), QByteArray("0000080000000600"));
    EXPECT_EQ(screenInfoPayload(-2, 0).toHex(), QByteArray("fffffffe00000000"));
    // The floats are little-endian, unlike the integers: 0.5f is 0x3f000000 and goes out as 00 00
    // 00 3f after the one-byte first argument.
    EXPECT_EQ(touchEventPayload(2, 0.5f, 0.25f).toHex(), QByteArray("020000003f0000803e"));
    EXPECT_EQ(UsbFraming{}.encodeHeader(104, 7, 8).toHex(), QByteArray("00000001000000680000000700000008"));
    // c3 opens a two-byte sequence, but 28 is no continuation byte, so there is no value.
    EXPECT_FALSE(decodeUtf8(QByteArray::fromHex("c328")));
    EXPECT_EQ(decodeUtf8("Mac").value_or(QString()), QStringLiteral("Mac"));
}

TEST(TouchMapping, FractionsOfTheShownPicture) {
    // A 4:3 picture in a 1000x500 widget: 666.67 wide, centred, bars left and right.
    const QRectF shown = fitRect(QSizeF(2048, 1536), QRectF(0, 0, 1000, 500));
    // Height limits the scale: 500 / 1536 * 2048 = 666.67, and (1000 - 666.67) / 2 = 166.67 is
    // left on each side.
    EXPECT_NEAR(shown.width(), 666.67, 0.01);
    EXPECT_NEAR(shown.x(), 166.67, 0.01);
    struct Case {
        QPointF pos;
        bool clamp;
        std::optional<QPointF> fraction;
    };
    // The picture's edges count as inside. Without clamp a point on the bar gives no fraction;
    // with it each axis is pinned on its own, so (900, -20), right of 833.33 and above the top,
    // becomes (1, 0).
    const Case cases[] = {
        {{500, 250}, false, QPointF(0.5, 0.5)},      {shown.topLeft(), false, QPointF(0, 0)},
        {shown.bottomRight(), false, QPointF(1, 1)}, {{100, 250}, false, std::nullopt}, // on the bar
        {{100, 250}, true, QPointF(0, 0.5)}, // a drag pinned to the edge
        {{900, -20}, true, QPointF(1, 0)},
    };
    for (const Case& c : cases) {
        const auto got = touchFraction(shown, c.pos, c.clamp);
        ASSERT_EQ(got.has_value(), c.fraction.has_value()) << c.pos.x() << "," << c.pos.y();
        if (got) {
            EXPECT_NEAR(got->x(), c.fraction->x(), 1e-9);
            EXPECT_NEAR(got->y(), c.fraction->y(), 1e-9);
        }
    }
}

TEST(EventLine, EventComesFirstAndTextIsEscaped) {
    JsonLine line{{"event", QStringLiteral("presence")}, {"name", QStringLiteral("a \"b\"\n\\ ü")}, {"n", 3}};
    const QByteArray json = line.toJson();
    // Order is checked on the raw bytes, because QJsonObject sorts its keys and the parsed object
    // no longer shows it.
    EXPECT_TRUE(json.startsWith("{\"event\":\"presence\",")) << json.constData();
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(o.value("name").toString(), QStringLiteral("a \"b\"\n\\ ü"));
    EXPECT_EQ(o.value("n").toInt(), 3);
}

TEST(H264Decoder, FindsIdrUnitsBehindEitherStartCode) {
    // The low five bits of the byte after a start code give the unit type: 67 is 7, 68 is 8 and 65
    // is 5, the IDR. Here it comes last, behind a three-byte code that follows two four-byte ones.
    EXPECT_TRUE(H264Decoder::containsIdr(QByteArray::fromHex("0000000167aa00000168bb0000016588")));
    EXPECT_TRUE(H264Decoder::containsIdr(QByteArray::fromHex("0000016588")));
    // 41 has type 1, a slice of a non-IDR picture.
    EXPECT_FALSE(H264Decoder::containsIdr(QByteArray::fromHex("000000014188")));
    EXPECT_FALSE(H264Decoder::containsIdr(QByteArray::fromHex("650000"))); // no start code
    EXPECT_FALSE(H264Decoder::containsIdr(QByteArray::fromHex("000001"))); // start code at the very end
}
