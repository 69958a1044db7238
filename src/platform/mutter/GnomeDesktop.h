#pragma once

#include "platform/Desktop.h"
#include "platform/mutter/MutterConnection.h"

#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

namespace velmora::mutter {

class GnomeDisplay;
class MutterDisplayConfiguration;
class MutterScreenCapture;

// GNOME on Wayland. A virtual display is a virtual monitor of a screen cast (RecordVirtual) tied to a
// remote-desktop session: Mutter makes the monitor at the size our PipeWire consumer asks for, and removes
// it when the session stops or our bus connection closes. Its pictures come over PipeWire, its pointer
// through the session's stream. The monitor's place is kept from Mutter's MonitorsChanged notices, so a
// touch asks nothing of the compositor; a session Mutter closes, a monitor that disappears, Mutter leaving
// the bus (it died) or the PipeWire stream failing ends the display. Nothing here waits for Mutter on the
// main thread: a display is made by asynchronous calls with a deadline each, and released without waiting for
// an answer.
class GnomeDesktop final : public QObject, public Desktop {
    Q_OBJECT

  public:
    explicit GnomeDesktop(std::shared_ptr<MutterConnection> desktop);
    ~GnomeDesktop() override;

    QString name() const override { return QStringLiteral("GNOME"); }
    void requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) override;
    // Mutter ends the sessions of a process that left the bus, so nothing is ever left behind.
    int cleanupLeftovers() override { return 0; }
    DisplayConfiguration& arrangement() override;
    // A virtual monitor's logical monitor takes the scales its mode supports.
    // Not in the physical layout mode (see GnomeDisplay::setScale).
    bool scalesDisplays() const override;
    // The monitors by connector name, the virtual ones made for the tablet left out, from the layout Mutter
    // reported last (none before it first did).
    std::vector<Screen> screens() override;
    // A screen cast of the monitor tied to a remote-desktop session of its own (for the pointer), asked for
    // step by step without waiting, with the same deadline for each step as a virtual monitor's.
    void requestMirror(const QString& screenName, QSize size, QObject* context,
                       DisplayAnswer answer) override;

  private:
    // requestMirror once the layout is known.
    void mirrorListed(const QString& screenName, QSize size, QObject* context, DisplayAnswer answer);
    void refuseMirror(const QString& screenName, const Refusal& refusal, QObject* context,
                      DisplayAnswer answer);
    void layoutChanged();

    std::shared_ptr<MutterConnection> m_desktop;
    std::unique_ptr<MutterScreenCapture> m_capture;
    std::unique_ptr<MutterDisplayConfiguration> m_arrangement;
    std::vector<QPointer<GnomeDisplay>> m_displays;
};

} // namespace velmora::mutter
