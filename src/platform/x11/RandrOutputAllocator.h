#pragma once

#include "platform/x11/Refusable.h"
#include "platform/x11/XcbSupport.h"

#include <QSize>
#include <QString>
#include <memory>
#include <set>
#include <xcb/randr.h>

namespace velmora::x11 {

struct RandrOutput;
struct RandrState;
class RandrStateCache;
using HeldOutputs = std::set<uint32_t>;

// Finds the tablet an output and lights it: an output that lights nothing gets a CVT mode of the tablet's
// exact pixel size, and its CRTC is placed right of the main display. Also removes what an earlier run
// left. Main thread.
class RandrOutputAllocator {
  public:
    // Every mode this allocator makes is named "velmora-<W>x<H>-<output>", so a later run finds leftovers.
    static constexpr const char* kModePrefix = "velmora-";

    // An output lit for the tablet. keptScreenSize: what the screen shrinks to at most when it goes (empty:
    // to what the remaining displays need).
    struct Allocation {
        xcb_randr_output_t output = 0;
        QString outputName;
        xcb_randr_mode_t mode = 0;
        QSize keptScreenSize;
    };

    RandrOutputAllocator(std::shared_ptr<XcbConnection> connection, std::shared_ptr<RandrStateCache> layout);

    // Lights an output not in held at the size, under a server grab; what the server refused otherwise.
    // Nothing of ours is left behind by a refusal.
    Refusable<Allocation> allocate(QSize size, const HeldOutputs& held);
    // Switches off and removes the modes an earlier run left; how many modes there were.
    int removeLeftovers();

    // Removes a mode we made: off every output that lists it, then from the server.
    static void destroyMode(const XcbConnection& conn, const RandrState& state, xcb_randr_mode_t mode);

  private:
    struct FreeOutput {
        const RandrOutput* output = nullptr;
        xcb_randr_crtc_t crtc = 0; // a free one the output can use
    };

    Refusable<FreeOutput> pickOutput(const RandrState& state, const HeldOutputs& held) const;
    Refusable<xcb_randr_mode_t> makeMode(QSize size, const QString& name) const;
    Refusable<xcb_randr_mode_t> ensureMode(const RandrState& state, const RandrOutput& output,
                                           QSize size) const;
    std::optional<ServerRefusal> lightRightOfMain(const FreeOutput& free, xcb_randr_mode_t mode, QSize size,
                                                  QSize screenSizeBefore) const;

    std::shared_ptr<XcbConnection> m_connection;
    std::shared_ptr<RandrStateCache> m_layout;
    xcb_randr_output_t m_lastOutput = 0; // the output handed out last
};

} // namespace velmora::x11
