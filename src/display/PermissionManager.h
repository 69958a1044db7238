#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QThreadPool;

namespace velmora {

class ScreenCapture;

// What the application knows about its permission to capture the screen. The display manager learns
// about a missing permission only from a failed capture probe (CaptureError::kDeclined); this holder
// is kept for the settings view. X11 has no such permission: the probe succeeds whenever the X server
// answers. Main thread.
class PermissionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                   hasScreenRecordingPermissionChanged)
    Q_PROPERTY(QString permissionStatus READ permissionStatus NOTIFY permissionStatusChanged)

  public:
    // capture: what requestPermission() probes; without one nothing can be probed.
    explicit PermissionManager(ScreenCapture* capture = nullptr, QObject* parent = nullptr);
    ~PermissionManager() override;

    bool hasScreenRecordingPermission() const { return m_hasPermission; }
    QString permissionStatus() const { return m_status; }

    // Probes capture off the main thread and answers on the main thread with the outcome; the two
    // properties follow it: "Granted", "Denied" (the user declined), or "Error: " + the reason.
    void requestPermission(std::function<void(bool granted)> completion);
    // requestPermission() without an answer.
    Q_INVOKABLE void recheckPermission();

  signals:
    void hasScreenRecordingPermissionChanged();
    void permissionStatusChanged();

  private:
    void setState(bool granted, const QString& status);

    ScreenCapture* m_capture;
    std::unique_ptr<QThreadPool> m_pool; // the probe's thread; joined on destruction
    bool m_hasPermission = false;
    QString m_status = QStringLiteral("Ready");
};

} // namespace velmora
