#include "StreamWiring.h"

#include "core/Log.h"
#include "link/ConnectionManager.h"

namespace velmora {

FrameSink linkFrameSink(ConnectionManager& link) {
    FrameSink sink;
    // activeTransport is the reading of isConnected that is safe on the capture thread.
    sink.onFrameEncoded = [&link](QByteArray bytes) {
        if (link.activeTransport() != ConnectionType::None) link.sendVideoFrame(std::move(bytes));
    };
    sink.isFrameInFlight = [&link] { return link.isSendingFrame(); };
    return sink;
}

void wireStream(ConnectionManager& link, VirtualDisplayManager& display,
                std::function<bool()> autoCreateDisplay) {
    link.setOnScreenInfoReceived([&display, autoCreateDisplay = std::move(autoCreateDisplay)](int width,
                                                                                              int height) {
        const bool accepted = display.updateResolution(width, height);
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] iPad connected with resolution %1\u00D7%2").arg(width).arg(height);
        // No click needed, unless the user turned that off, the size was refused, or a creation is under way
        // already (the re-creation after a resize among them).
        if (accepted && autoCreateDisplay() && !display.isDisplayCreated() && !display.isCreatingDisplay()) {
            qCInfo(lcApp).noquote() << QStringLiteral("[App] Creating the display for the iPad");
            display.createDisplay();
        }
    });
    // A dropped frame breaks the tablet's reference chain, and a tablet that just connected has no picture:
    // both need a keyframe now rather than at the next periodic one.
    link.setOnVideoFrameDropped([&display] { display.requestKeyframe(); });
    QObject::connect(&link, &ConnectionManager::isConnectedChanged, &display, [&link, &display] {
        if (link.isConnected()) display.requestKeyframe();
    });
}

} // namespace velmora
