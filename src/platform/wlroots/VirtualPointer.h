#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QString>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace velmora::wlroots {

class PointerConnection;

// One zwlr_virtual_pointer_v1 for the session, on its own Wayland connection read on the main thread's event
// loop. It is made as soon as the compositor's globals arrive, before any display exists: Sway tells a
// window of a pointer only when the seat has one, so it must exist before the windows the tablet touches ask
// for pointer input. Requests are sent without waiting for any answer.
class VirtualPointer : public QObject {
    Q_OBJECT

  public:
    // Connects (a local socket: at once) and asks for the globals; null with the reason when the socket
    // cannot be reached.
    static std::unique_ptr<VirtualPointer> open(const QByteArray& waylandSocket, QString* why);
    ~VirtualPointer() override;

    // The pointer exists at the compositor.
    bool ready() const { return m_ready; }
    // The pointer to a point of the output layout (Sway's coordinates) whose bounding box is `layout`.
    bool moveTo(QPointF layoutPoint, const QRect& layout);
    bool setLeftButton(bool pressed);

  signals:
    void readyChanged();
    // The connection ended (Sway went away) or Sway has no virtual pointers. Once.
    void lost(const QString& reason);

  private:
    VirtualPointer() = default;
    void readEvents();
    bool flush();
    void fail(const QString& reason);
    void sendButton(bool pressed);

    std::unique_ptr<PointerConnection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_ready = false;
    bool m_failed = false;
    std::vector<bool> m_waitingButtons; // pressed or released, in order
    friend class PointerConnection;
};

} // namespace velmora::wlroots
