#pragma once

// The moving pictures the X11 benchmarks draw on a display, one call a frame (about 1/60 s apart).

#include "X11TestSupport.h"

#include <QRect>
#include <QSize>
#include <algorithm>
#include <cmath>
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

// A photo-like picture of the display's size: smooth colour fields, the soft edges of shapes and a
// camera's fine grain, which the encoder cannot skip or predict cheaply. Its rows repeat every display
// height; it is held twice over in a pixmap of the server's, so a scroll is one server-side copy a frame.
class Photo {
  public:
    Photo(xcb_connection_t* c, xcb_drawable_t window, xcb_gcontext_t gc, QSize size)
        : m_connection(c), m_pixmap(xcb_generate_id(c)), m_size(size) {
        const int w = size.width(), h = size.height();
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        const uint8_t depth = geometry ? geometry->depth : 24;
        free(geometry);
        xcb_create_pixmap(c, depth, m_pixmap, window, uint16_t(w), uint16_t(2 * h));
        constexpr int band = 16; // rows a request: well under the core protocol's request size
        std::vector<uint32_t> pixels(std::size_t(w) * band);
        uint32_t grain = 2463534242u;
        const double tau = 6.283185307179586;
        for (int top = 0; top < h; top += band) {
            const int rows = std::min(band, h - top);
            for (int y = top; y < top + rows; ++y) {
                const double v = tau * y / h; // periodic in y: the scroll wraps without a seam
                for (int x = 0; x < w; ++x) {
                    const double u = tau * x / w;
                    grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;
                    const double noise = double(grain & 15) - 7.5;
                    const double shape =
                        std::sin(3 * u + std::cos(2 * v)) * std::cos(4 * v - u) > 0.25 ? 40 : 0;
                    auto channel = [&](double base, double a, double b) {
                        const double value = base + 50 * std::sin(a * u + v) + 35 * std::cos(b * v - 2 * u) +
                                             12 * std::sin(23 * u + 17 * v) + shape + noise;
                        return uint32_t(std::clamp(value, 0.0, 255.0));
                    };
                    pixels[std::size_t(y - top) * w + x] =
                        channel(120, 2, 3) << 16 | channel(110, 3, 2) << 8 | channel(90, 1, 5);
                }
            }
            for (int copy = 0; copy < 2; ++copy)
                xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_pixmap, gc, uint16_t(w), uint16_t(rows), 0,
                              int16_t(top + copy * h), 0, depth, uint32_t(std::size_t(w) * rows * 4),
                              reinterpret_cast<const uint8_t*>(pixels.data()));
        }
        xcb_flush(c);
    }
    ~Photo() {
        xcb_free_pixmap(m_connection, m_pixmap);
        xcb_flush(m_connection);
    }
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;

    // The photo's rows from `scroll` on (wrapping), its columns from `from`, onto the window at `to`.
    void copy(xcb_drawable_t window, xcb_gcontext_t gc, QPoint from, int scroll, QRect to) const {
        xcb_copy_area(m_connection, m_pixmap, window, gc, int16_t(from.x()),
                      int16_t(from.y() + scroll % m_size.height()), int16_t(to.x()), int16_t(to.y()),
                      uint16_t(to.width()), uint16_t(to.height()));
    }

  private:
    xcb_connection_t* m_connection;
    xcb_pixmap_t m_pixmap;
    QSize m_size;
};

// The whole display a photo scrolling up 4 rows a frame: every pixel changes, as in a picture viewer.
inline void drawScrollingPhoto(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc,
                               const Photo& photo, QSize size, int i) {
    photo.copy(window, gc, QPoint(0, 0), i * 4, QRect(QPoint(0, 0), size));
    xcb_flush(c);
}

// A 320x240 box (a part of the photo) moving 8 pixels a frame over the same photo standing still, as a
// video playing in a window that is dragged: only the box's old and new places change.
class BoxOnPhoto {
  public:
    static constexpr int kWidth = 320, kHeight = 240;

    void draw(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc, const Photo& photo, QSize size,
              int i) {
        if (m_last.isNull())
            photo.copy(window, gc, QPoint(0, 0), 0, QRect(QPoint(0, 0), size));
        else
            photo.copy(window, gc, m_last.topLeft(), 0, m_last); // the photo again where the box was
        const int spanX = size.width() - kWidth, spanY = size.height() - kHeight;
        const int x = (i * 8) % (2 * spanX), y = (i * 3) % (2 * spanY);
        m_last = QRect(x < spanX ? x : 2 * spanX - x, y < spanY ? y : 2 * spanY - y, kWidth, kHeight);
        // The box shows the photo from half a picture away, moving with the box.
        photo.copy(window, gc, QPoint(m_last.x(), 0), m_last.y() + size.height() / 2, m_last);
        xcb_flush(c);
    }

  private:
    QRect m_last;
};

} // namespace velmora::bench
