#pragma once

// A snapshot of the RandR configuration of one screen: outputs, CRTCs, modes and the screen size.
// Root coordinates here; "global" coordinates (what the portable interfaces speak) put the
// main display's top-left corner at the origin, so global = root - mainOrigin().

#include "platform/x11/XcbSupport.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <xcb/randr.h>

namespace velmora::x11 {

struct RandrMode {
    xcb_randr_mode_t id = 0;
    QString name;
    QSize size;
};

struct RandrCrtc {
    xcb_randr_crtc_t id = 0;
    QRect rect; // root coordinates; empty when the CRTC is off
    xcb_randr_mode_t mode = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;

    bool inUse() const { return mode != 0 && !outputs.empty(); }
};

struct RandrOutput {
    xcb_randr_output_t id = 0;
    QString name;
    xcb_randr_crtc_t crtc = 0;
    uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
    std::vector<xcb_randr_crtc_t> possibleCrtcs;
    std::vector<xcb_randr_mode_t> modes;
};

struct RandrState {
    xcb_timestamp_t configTimestamp = 0;
    QSize screenSize;
    QSize screenSizeMm;
    QSize minSize;
    QSize maxSize;
    xcb_randr_output_t primary = 0;
    std::vector<RandrMode> modes;
    std::vector<RandrCrtc> crtcs;
    std::vector<RandrOutput> outputs;

    // Reads the current configuration without asking drivers to probe. Null with the reason when
    // the server has no usable RandR (1.3 or later).
    static std::optional<RandrState> read(const XcbConnection& c, QString* why = nullptr);

    const RandrCrtc* crtc(xcb_randr_crtc_t id) const;
    const RandrOutput* output(xcb_randr_output_t id) const;
    const RandrMode* mode(xcb_randr_mode_t id) const;

    // Outputs that light a CRTC, in the server's order.
    std::vector<const RandrOutput*> activeOutputs() const;
    // The primary output when it is active; else the active one whose CRTC sits at the root origin;
    // else the first active one. 0 when nothing is lit.
    xcb_randr_output_t mainOutput() const;
    // Root position of the main display's top-left corner: what global (0, 0) means.
    QPoint mainOrigin() const;
    // Bounding box of every lit CRTC, in root coordinates.
    QRect litArea() const;
};

// The configuration as last read, read again only once the server has announced a change: for readers
// that ask at every touch, where a read costs a dozen requests. It takes over the connection's events,
// so nothing else may ask for events on that connection. Any thread.
class RandrStateCache {
  public:
    // Asks the server for notice of changes to the screen and its CRTCs.
    explicit RandrStateCache(std::shared_ptr<XcbConnection> connection);

    // Null when the server does not answer.
    std::shared_ptr<const RandrState> current();
    // For a change made through this connection: read again without waiting for its notice.
    void invalidate();
    // Reads the notices that arrived, asking the server nothing; true when there were any (the next
    // current() reads the configuration again).
    bool takeNotices();

  private:
    bool drainEvents();

    std::shared_ptr<XcbConnection> m_connection;
    std::mutex m_mutex;
    std::shared_ptr<const RandrState> m_state; // null: read again
};

// eDP, LVDS and DSI connectors are panels built into the machine.
bool isBuiltinOutputName(const QString& name);

// RandR 1.6 marks head-mounted displays and the like "non-desktop": never use them for the desktop.
bool isNonDesktopOutput(const XcbConnection& c, xcb_randr_output_t output);

} // namespace velmora::x11
