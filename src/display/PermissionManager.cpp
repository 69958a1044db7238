/*
 * Probes screen capture on a worker thread and publishes the outcome as two properties. Each
 * request becomes a pool task whose result is posted back to this object's thread, where the state
 * changes and the caller's completion runs.
 */
#include "display/PermissionManager.h"

#include "platform/ScreenCapture.h"

#include <QThreadPool>

namespace velmora {

// The capture is borrowed, not owned: it has to outlive this object, whose destructor may still
// wait for a probe using it.
PermissionManager::PermissionManager(ScreenCapture* capture, QObject* parent)
    : QObject(parent), m_capture(capture), m_pool(std::make_unique<QThreadPool>()) {
    // With one thread, overlapping requests are probed one after the other.
    m_pool->setMaxThreadCount(1);
}

PermissionManager::~PermissionManager() {
    // A probe still running uses the capture; answers it would post die with this object.
    m_pool->waitForDone();
}

void PermissionManager::requestPermission(std::function<void(bool granted)> completion) {
    // The state is set before the completion runs, so a completion that reads the properties sees
    // the new outcome.
    auto answer = [this, completion = std::move(completion)](bool granted, const QString& status) {
        setState(granted, status);
        if (completion) completion(granted);
    };
    // This answer is given directly, so the completion runs before requestPermission() returns.
    if (!m_capture) {
        answer(false, QStringLiteral("Error: screen capture is not available"));
        return;
    }
    ScreenCapture* capture = m_capture;
    // The destructor waits for this task, so the object outlives it; the answer dies with the object.
    m_pool->start([this, capture, answer = std::move(answer)] {
        CaptureError error;
        const bool granted = capture->probe(&error);
        QString status = QStringLiteral("Granted");
        if (!granted)
            status = error.code == CaptureError::kDeclined ? QStringLiteral("Denied")
                                                           : QStringLiteral("Error: ") + error.description;
        QMetaObject::invokeMethod(
            this, [answer, granted, status] { answer(granted, status); }, Qt::QueuedConnection);
    });
}

void PermissionManager::recheckPermission() {
    requestPermission(nullptr);
}

// Each signal is sent only on a real change: a first "Denied" leaves the flag at false and
// announces the status alone.
void PermissionManager::setState(bool granted, const QString& status) {
    if (granted != m_hasPermission) {
        m_hasPermission = granted;
        emit hasScreenRecordingPermissionChanged();
    }
    if (status != m_status) {
        m_status = status;
        emit permissionStatusChanged();
    }
}

} // namespace velmora
