#pragma once

#include "platform/Desktop.h"
#include "platform/x11/RandrOutputAllocator.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace velmora::x11 {

class RandrStateCache;
class X11DisplayConfiguration;
class X11ScreenCapture;
class X11OutputDisplay;
class XTestPointerInjector;
class XcbConnection;

// The X11 desktop. A virtual display is a real RandR output driven by a real CRTC: an output that lights
// nothing gets a CVT mode of the tablet's exact pixel size, and its CRTC is placed right of the main display.
// (An enlarged screen without a CRTC would not do: the server keeps the pointer inside CRTC areas, so such
// an area could never be touched.) Its pictures come through MIT-SHM, its pointer through XTest. The server's
// RandR notices tell when someone else switched the output off.
class X11Desktop final : public Desktop {
  public:
    // Every mode this desktop makes is named "velmora-<W>x<H>-<output>", so a later run finds leftovers.
    static constexpr const char* kModePrefix = RandrOutputAllocator::kModePrefix;

    // Empty name: $DISPLAY. Null with the reason when the server does not answer or has no RandR 1.3.
    // Without XTest the displays are made, but touches move nothing (logged).
    static std::unique_ptr<X11Desktop> open(const QString& displayName, QString* why);
    ~X11Desktop() override;

    QString name() const override { return QStringLiteral("X11"); }
    void requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) override;
    int cleanupLeftovers() override;
    DisplayConfiguration& arrangement() override;
    // Lit RandR outputs by output name, those lit for the tablet left out.
    std::vector<Screen> screens() override;
    void requestMirror(const QString& screenName, QSize size, QObject* context,
                       DisplayAnswer answer) override;

    // The display at once; null with the reason when the server refuses (also logged).
    std::unique_ptr<DesktopDisplay> create(int32_t pixelWidth, int32_t pixelHeight, const QString& name,
                                           QString* why = nullptr);

  private:
    X11Desktop(QString displayName, std::shared_ptr<XcbConnection> connection);
    // Reads the server's notices; a display whose output no longer lights is ended.
    void checkDisplays();

    QString m_displayName;
    std::shared_ptr<XcbConnection> m_connection;
    // The layout the displays' bounds are read from, shared by all of them.
    std::shared_ptr<RandrStateCache> m_layout;
    // Outputs of the displays alive now: never handed out again before they are released, so a
    // release may switch off whatever lights its output.
    std::shared_ptr<HeldOutputs> m_held;
    std::unique_ptr<RandrOutputAllocator> m_allocator;
    std::shared_ptr<X11ScreenCapture> m_capture;
    std::shared_ptr<XTestPointerInjector> m_pointer; // null without XTest
    std::unique_ptr<X11DisplayConfiguration> m_arrangement;
    std::unique_ptr<QSocketNotifier> m_notices;
    // The displays made or mirrored for the tablet, to be ended when their output goes dark.
    std::vector<QPointer<X11OutputDisplay>> m_displays;
};

} // namespace velmora::x11
