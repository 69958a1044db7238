#pragma once

// The moving pictures the X11 benchmarks draw on a display, one call a frame (about 1/60 s apart).

#include "X11TestSupport.h"

#include <QRect>
#include <QSize>
#include <cstdint>
#include <vector>
#include <xcb/xcb.h>

namespace velmora::bench {

// Busy: a textured area scrolling under a moving block below the top 160 rows: about half the picture
// changes every frame, in detail the encoder has to spend bits on.
inline void drawBusyFrame(xcb_connection_t* c, test::TestWindow& window, xcb_gcontext_t gc, QSize size,
                          int i) {
    const int w = size.width(), h = size.height();
    for (int colourIndex = 0; colourIndex < 8; ++colourIndex) {
        std::vector<xcb_rectangle_t> cells;
        for (int y = 160; y < h / 2 + 160; y += 24)
            for (int x = (colourIndex * 24 + i * 8) % 192; x < w; x += 192)
                cells.push_back({int16_t(x), int16_t(y + (x / 192 + colourIndex) % 3 * 4), 20, 18});
        const uint32_t foreground = uint32_t(0x2b1d0f * (colourIndex + 1) + 0x010203 * i) & 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &foreground);
        xcb_poly_fill_rectangle(c, window.id(), gc, uint32_t(cells.size()), cells.data());
    }
    window.fill(QRect((i * 24) % (w - 700), h / 2 + 200, 700, 500), uint32_t(0x1000 * i) ^ 0x40a0c0);
}

// Text: the character cell number `cell` typed at a caret that runs along lines of text.
inline void typeCharacter(test::TestWindow& window, int cell) {
    window.fill(QRect(200 + (cell % 150) * 10, 300 + (cell / 150 % 60) * 20, 8, 16), 0xe0e0e0);
}

} // namespace velmora::bench
