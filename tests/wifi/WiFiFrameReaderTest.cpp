/*
 * Checks the WiFi frame format from both ends: the bytes encodeWiFiFrame produces, and the frames
 * WiFiFrameReader cuts back out of a byte stream. A frame is a big-endian 32-bit type, a
 * big-endian 32-bit payload length and then the payload. The helper cut() feeds a fresh reader in
 * pieces of a chosen size and collects what comes out, so different splits of the same stream can
 * be compared. Bare headers, whose announced length need not match the bytes behind them, drive
 * the partial and oversized cases.
 */
#include <QtEndian>
#include <gtest/gtest.h>
#include <wifi/WiFiFrameReader.h>

using namespace velmora;

namespace {

QByteArray header(uint32_t type, uint32_t length) {
    QByteArray h(8, '\0');
    qToBigEndian<uint32_t>(type, h.data());
    qToBigEndian<uint32_t>(length, h.data() + 4);
    return h;
}

// Everything the reader hands out for these bytes, fed in pieces of `piece` bytes (0: all at once).
struct Cut {
    std::vector<WiFiFrameReader::Frame> frames;
    bool error = false;
    qsizetype buffered = 0;
};
// Drains the reader after each append, since one piece can complete several frames, and stops
// feeding at the first error. Empty input makes the step 0, but then the loop is never entered, so
// it cannot spin.
Cut cut(const QByteArray& bytes, qsizetype piece, uint32_t maxPayload = WiFiFrameReader::kDefaultMaxPayload) {
    WiFiFrameReader reader(maxPayload);
    Cut out;
    const qsizetype step = piece > 0 ? piece : bytes.size();
    for (qsizetype at = 0; at < bytes.size() && !out.error; at += step) {
        // sliced() needs a range inside the view, so the last piece is shortened: 37 bytes in
        // pieces of 13 go in as 13, 13 and 11.
        reader.append(QByteArrayView(bytes).sliced(at, std::min(step, bytes.size() - at)));
        WiFiFrameReader::Frame frame;
        for (;;) {
            const auto status = reader.next(frame);
            if (status == WiFiFrameReader::Status::Frame)
                out.frames.push_back(frame);
            else {
                out.error = status == WiFiFrameReader::Status::Error;
                break;
            }
        }
    }
    out.buffered = reader.buffered();
    return out;
}

} // namespace

TEST(WiFiFrame, PingWithoutPayloadIsEightBytes) {
    EXPECT_EQ(encodeWiFiFrame(102, QByteArray()).toHex(), "0000006600000000");
    EXPECT_EQ(encodeWiFiFrame(200, "ab").toHex(), "000000c8000000026162");
}

TEST(WiFiFrame, SplitAnywhereGivesTheSameFrames) {
    const QByteArray stream = encodeWiFiFrame(104, QByteArray::fromHex("0000080000000600")) +
                              encodeWiFiFrame(103, QByteArray()) + encodeWiFiFrame(100, "hello");
    for (qsizetype piece : {0, 1, 3, 7, 8, 9, 13}) {
        const Cut c = cut(stream, piece);
        ASSERT_EQ(c.frames.size(), 3u) << piece;
        EXPECT_FALSE(c.error);
        EXPECT_EQ(c.frames[0].type, 104u);
        EXPECT_EQ(c.frames[0].payload.toHex(), "0000080000000600");
        EXPECT_EQ(c.frames[1].type, 103u);
        EXPECT_TRUE(c.frames[1].payload.isNull()) << "length 0 is a null payload, not an empty one";
        EXPECT_EQ(c.frames[2].payload, "hello");
        EXPECT_EQ(c.buffered, 0);
    }
}

TEST(WiFiFrame, PartialFrameIsHeldUntilComplete) {
    WiFiFrameReader reader;
    WiFiFrameReader::Frame frame;
    reader.append(header(201, 9) + QByteArray(4, 'x'));
    EXPECT_EQ(reader.next(frame), WiFiFrameReader::Status::NeedMore);
    // The 8 header bytes still count as buffered along with the 4 payload bytes, until the whole
    // frame can be handed out.
    EXPECT_EQ(reader.buffered(), 12);
    reader.append(QByteArray(5, 'y'));
    ASSERT_EQ(reader.next(frame), WiFiFrameReader::Status::Frame);
    EXPECT_EQ(frame.payload, "xxxxyyyyy");
}

TEST(WiFiFrame, OversizedAnnouncementIsAnErrorBeforeBuffering) {
    struct Case {
        const char* what;
        QByteArray bytes;
        size_t framesBefore;
    } cases[] = {
        {"alone", header(200, 20u * 1024 * 1024), 0},
        {"after valid frames in the same read",
         encodeWiFiFrame(103, {}) + encodeWiFiFrame(100, "hi") + header(200, 20u * 1024 * 1024) + "xyz", 2},
        {"the largest length", header(200, 0xffffffffu), 0},
    };
    for (const Case& c : cases) {
        // Fed at once, so in the second case the two good frames and the bad header share one
        // append. The good ones must still come out, and the "xyz" behind the header must not stay
        // buffered.
        const Cut result = cut(c.bytes, 0);
        EXPECT_TRUE(result.error) << c.what;
        EXPECT_EQ(result.frames.size(), c.framesBefore) << c.what;
        EXPECT_EQ(result.buffered, 0) << c.what;
    }
    WiFiFrameReader reader;
    reader.append(header(200, 16u * 1024 * 1024 + 1));
    WiFiFrameReader::Frame frame;
    EXPECT_EQ(reader.next(frame), WiFiFrameReader::Status::Error);
    EXPECT_EQ(reader.error(), "Frame of 16777217 bytes exceeds the limit of 16777216 bytes");
    reader.append(encodeWiFiFrame(103, {}));
    EXPECT_EQ(reader.next(frame), WiFiFrameReader::Status::Error) << "stays in error";
    // Exactly the cap is allowed.
    EXPECT_FALSE(cut(header(200, 16u) + QByteArray(16, 'a'), 0, 16).error);
}
