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
    std::vector<uint8_t> before(pictureBytes);
    for (size_t i = 0; i < pictureBytes; ++i)
        before[i] = uint8_t(i * 131 + 7);
    std::unique_ptr<uint8_t[]> picture(new uint8_t[pictureBytes]);
    std::memcpy(picture.get(), before.data(), pictureBytes);

    compositeCursor(picture.get(), stride, pictureRect, cursor);

    for (int row = 0; row < pictureHeight; ++row) {
        for (int column = 0; column < pictureWidth; ++column) {
            const QPoint root(pictureRect.x() + column, pictureRect.y() + row);
            const size_t at = size_t(row) * size_t(stride) + size_t(column) * 4;
            uint8_t want[4] = {before[at], before[at + 1], before[at + 2], before[at + 3]};
            if (cursor.rootRect.contains(root)) {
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
            FUZZ_CHECK(std::memcmp(picture.get() + at, want, 4) == 0, "pixel (%d, %d) of the picture", column,
                       row);
        }
        // The gap between rows is not the picture's: untouched.
        const size_t gapStart = size_t(row) * size_t(stride) + size_t(pictureWidth) * 4;
        const size_t gapEnd = std::min(pictureBytes, size_t(row + 1) * size_t(stride));
        for (size_t i = gapStart; i < gapEnd; ++i)
            FUZZ_CHECK(picture[i] == before[i], "byte %zu between rows changed", i);
    }
    return 0;
}
