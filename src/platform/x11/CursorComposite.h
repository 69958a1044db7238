#pragma once

#include <QRect>
#include <cstdint>
#include <vector>

namespace velmora::x11 {

// The pointer's picture as the server hands it over.
struct CursorImage {
    QRect rootRect;             // where the image lies on the root window
    std::vector<uint32_t> argb; // premultiplied, rootRect.width() x rootRect.height(), rows without gaps
    uint32_t serial = 0;
    bool valid = false;
};

// Draws the premultiplied ARGB cursor over the BGRx picture of pictureRect (root coordinates), rows
// stride bytes apart. Only the pixels where the two rectangles overlap are touched, and of them only
// the colour bytes.
void compositeCursor(uint8_t* picture, int stride, QRect pictureRect, const CursorImage& cursor);

} // namespace velmora::x11
