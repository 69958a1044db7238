// The pointer drawn into a captured picture: random cursor and picture rectangles in the ranges the
// X server reports (16-bit positions and sizes). Only the overlap's colour bytes change, each to the
// premultiplied blend, and nothing outside the picture's rows is read or written.

#include "FuzzSupport.h"
#include "platform/x11/CursorComposite.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

using namespace velmora::x11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    // Coordinates near the edges of the 16-bit space as often as near the origin.
    auto coordinate = [&in] {
        return in.ConsumeBool() ? int(in.ConsumeIntegral<int16_t>()) : in.ConsumeIntegralInRange(-80, 80);
    };
    const bool premultiplied = in.ConsumeBool();

    // The picture: a display's rectangle on the root window, kept small enough to allocate.
    const int pictureWidth = in.ConsumeIntegralInRange(1, 96);
    const int pictureHeight = in.ConsumeIntegralInRange(1, 96);
    const QRect pictureRect(coordinate(), coordinate(), pictureWidth, pictureHeight);
    const int stride = pictureWidth * 4 + in.ConsumeIntegralInRange(0, 3) * 4;

    // The cursor: position minus hot spot, image size as XFixes gives it (up to 16 bits each way,
    // mostly small).
    CursorImage cursor;
    const int cursorWidth =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 64) : in.ConsumeIntegralInRange(0, 700);
    const int cursorHeight = in.ConsumeIntegralInRange(0, 64);
    cursor.rootRect =
        QRect(coordinate() - in.ConsumeIntegralInRange(0, 64), coordinate(), cursorWidth, cursorHeight);
    cursor.argb.resize(size_t(cursorWidth) * size_t(cursorHeight));
    for (uint32_t& pixel : cursor.argb) {
        // Past the input's end every pixel would be 0, which the resize has written already.
        if (in.remaining_bytes() == 0) break;
        pixel = in.ConsumeIntegral<uint32_t>();
        if (premultiplied) {
            const uint32_t a = pixel >> 24;
            uint32_t out = a << 24;
            for (int shift = 0; shift < 24; shift += 8)
                out |= std::min((pixel >> shift) & 0xff, a) << shift;
            pixel = out;
        }
    }
    cursor.valid = true;

    // Rows without a byte to spare: the last row ends where the allocation ends.
    const size_t pictureBytes = size_t(stride) * size_t(pictureHeight - 1) + size_t(pictureWidth) * 4;
    // The picture's bytes before drawing: one pattern for every input, made once for the largest picture.
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> bytes(size_t(96 * 4 + 3 * 4) * 95 + 96 * 4);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 131 + 7);
        return bytes;
    }();
    FUZZ_CHECK(pictureBytes <= pattern.size());
    const uint8_t* const before = pattern.data();
    std::unique_ptr<uint8_t[]> picture(new uint8_t[pictureBytes]);
    std::memcpy(picture.get(), before, pictureBytes);

    compositeCursor(picture.get(), stride, pictureRect, cursor);

    // The cursor's edges on the root window, worked out here rather than through QRect's own tests.
    const int cursorLeft = cursor.rootRect.x(), cursorTop = cursor.rootRect.y();
    for (int row = 0; row < pictureHeight; ++row) {
        const int rootY = pictureRect.y() + row;
        const bool cursorRow = rootY >= cursorTop && rootY < cursorTop + cursorHeight;
        for (int column = 0; column < pictureWidth; ++column) {
            const QPoint root(pictureRect.x() + column, rootY);
            const size_t at = size_t(row) * size_t(stride) + size_t(column) * 4;
            uint8_t want[4] = {before[at], before[at + 1], before[at + 2], before[at + 3]};
            if (cursorRow && root.x() >= cursorLeft && root.x() < cursorLeft + cursorWidth) {
                const uint32_t p = cursor.argb[size_t(root.y() - cursor.rootRect.y()) * size_t(cursorWidth) +
                                               size_t(root.x() - cursor.rootRect.x())];
                const uint32_t a = p >> 24;
                if (a != 0) {
                    for (int c = 0; c < 3; ++c) {
                        const uint32_t blended = ((p >> (8 * c)) & 0xff) + (want[c] * (255 - a) + 127) / 255;
                        if (premultiplied)
                            FUZZ_CHECK(blended <= 255, "a premultiplied pixel blends past 255");
                        want[c] = uint8_t(blended);
                    }
                }
            }
            // Byte by byte: a memcmp per pixel costs more in the sanitizers' hooks than the drawing itself.
            const uint8_t* const got = picture.get() + at;
            FUZZ_CHECK(got[0] == want[0] && got[1] == want[1] && got[2] == want[2] && got[3] == want[3],
                       "pixel (%d, %d) of the picture", column, row);
        }
        // The gap between rows is not the picture's: untouched.
        const size_t gapStart = size_t(row) * size_t(stride) + size_t(pictureWidth) * 4;
        const size_t gapEnd = std::min(pictureBytes, size_t(row + 1) * size_t(stride));
        for (size_t i = gapStart; i < gapEnd; ++i)
            FUZZ_CHECK(picture[i] == before[i], "byte %zu between rows changed", i);
    }
    return 0;
}
