#pragma once

#include "platform/VirtualDisplayBackend.h"

#include <memory>
#include <set>

namespace velmora::x11 {

class RandrStateCache;
class XcbConnection;
using HeldOutputs = std::set<uint32_t>;

// A virtual display on X11 is a real RandR output driven by a real CRTC: an output that lights
// nothing gets a CVT mode of the tablet's exact pixel size, and its CRTC is placed right of the
// main display. (An enlarged screen without a CRTC would not do: the server keeps the pointer
// inside CRTC areas, so such an area could never be touched.)
class X11VirtualDisplayBackend final : public VirtualDisplayBackend {
  public:
    // Every mode this backend makes is named "velmora-<W>x<H>-<output>", so a later run finds leftovers.
    static constexpr const char* kModePrefix = "velmora-";

    // Empty name: $DISPLAY. Null with the reason when the server does not answer or has no RandR 1.3.
    static std::unique_ptr<X11VirtualDisplayBackend> open(const QString& displayName, QString* why);
    ~X11VirtualDisplayBackend() override;

    std::unique_ptr<VirtualDisplay> create(int32_t pixelWidth, int32_t pixelHeight,
                                           const QString& name) override;
    int cleanupLeftovers() override;

  private:
    explicit X11VirtualDisplayBackend(std::shared_ptr<XcbConnection> connection);
    std::shared_ptr<XcbConnection> m_connection;
    // The layout the displays' bounds are read from, shared by all of them.
    std::shared_ptr<RandrStateCache> m_layout;
    // Outputs of the displays alive now: never handed out again before they are released, so a
    // release may switch off whatever lights its output.
    std::shared_ptr<HeldOutputs> m_held;
    uint32_t m_lastOutput = 0; // the output handed out last
};

} // namespace velmora::x11
