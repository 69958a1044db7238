#pragma once

#include "platform/VirtualDisplayBackend.h"
#include "platform/mutter/MutterDesktop.h"

#include <memory>

namespace velmora::mutter {

// A virtual display on GNOME is a virtual monitor of a screen cast (RecordVirtual) tied to a
// remote-desktop session: Mutter makes the monitor at the size our PipeWire consumer asks for, and
// removes it when the session stops or our bus connection closes. Placing it right of the main
// display is left to the caller's arrangement, as on X11.
class MutterVirtualDisplayBackend final : public VirtualDisplayBackend {
  public:
    explicit MutterVirtualDisplayBackend(std::shared_ptr<MutterDesktop> desktop);

    std::unique_ptr<VirtualDisplay> create(int32_t pixelWidth, int32_t pixelHeight,
                                           const QString& name) override;
    // Mutter ends the sessions of a process that left the bus, so nothing is ever left behind.
    int cleanupLeftovers() override { return 0; }

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
};

} // namespace velmora::mutter
