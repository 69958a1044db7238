/*
 * Blends a premultiplied cursor image into a 32-bit picture in place, visiting only the rectangle
 * that both share.
 */
#include "platform/x11/CursorComposite.h"

namespace velmora::x11 {

void compositeCursor(uint8_t* picture, int stride, QRect pictureRect, const CursorImage& cursor) {
    const QRect area = cursor.rootRect.intersected(pictureRect);
    if (area.isEmpty()) return;
    const int cursorWidth = cursor.rootRect.width();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // Both pointers start at the overlap's left edge on each row, so a cursor cut off at the
        // left or top skips its hidden pixels.
        const uint32_t* src = cursor.argb.data() + size_t(y - cursor.rootRect.top()) * size_t(cursorWidth) +
                              (area.left() - cursor.rootRect.left());
        uint8_t* dst = picture + size_t(y - pictureRect.top()) * size_t(stride) +
                       size_t(area.left() - pictureRect.left()) * 4;
        for (int x = area.left(); x <= area.right(); ++x, ++src, dst += 4) {
            const uint32_t p = *src;
            const uint32_t a = p >> 24;
            if (a == 0) continue;
            // Premultiplied colours never exceed alpha, so no sum passes 255: colour 100 at alpha
            // 128 over 200 gives 100 + (200 * 127 + 127) / 255 = 200.
            const uint32_t inverse = 255 - a;
            dst[0] = uint8_t((p & 0xff) + (dst[0] * inverse + 127) / 255);
            dst[1] = uint8_t(((p >> 8) & 0xff) + (dst[1] * inverse + 127) / 255);
            dst[2] = uint8_t(((p >> 16) & 0xff) + (dst[2] * inverse + 127) / 255);
        }
    }
}

} // namespace velmora::x11
