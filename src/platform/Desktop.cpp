/*
 * Runs the capture stream behind a display and gives desktops their shared refusals and queued
 * answers. start, stop and force share m_stream under m_mutex; the stream is started and stopped
 * outside that lock, while force holds it throughout its call so that stop cannot take the stream
 * away midway.
 */
#include "platform/Desktop.h"

#include <QStringList>

namespace velmora {

bool RunningPictures::start(ScreenCapture& capture, uint32_t displayID,
                            DesktopDisplay::PictureCallback onPicture, QString* why) {
    stop();
    CaptureConfiguration configuration;
    configuration.maxPicturesPerSecond = 60;
    configuration.showsCursor = true;
    CaptureError error;
    std::shared_ptr<CaptureStream> stream =
        capture.start(displayID, configuration, std::move(onPicture), &error);
    if (!stream) {
        if (why) *why = error.description;
        return false;
    }
    // Locked only to publish the stream: a force() that comes earlier finds none and does nothing.
    std::lock_guard lock(m_mutex);
    m_stream = std::move(stream);
    return true;
}

void RunningPictures::stop() {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(m_mutex);
        // Emptying m_stream under the lock lets only one of two stop() calls get the stream.
        stream = std::exchange(m_stream, nullptr);
    }
    // Outside the lock: stopping waits for the capture thread, which may be forcing a picture.
    if (stream) stream->stop();
}

void RunningPictures::force() {
    std::lock_guard lock(m_mutex);
    if (m_stream) m_stream->forceNextPicture();
}

void Desktop::requestMirror(const QString&, QSize, QObject* context, DisplayAnswer answer) {
    answerLater(context, nullptr, {QStringLiteral("%1 cannot mirror a screen").arg(name()), false},
                std::move(answer));
}

QString Desktop::unknownScreen(const QString& screenName) {
    QStringList names;
    for (const Screen& screen : screens())
        names << screen.name;
    // Both values go into one arg call, so a "%2" inside a screen name is not replaced.
    return QStringLiteral("no screen is called \"%1\" (screens: %2)")
        .arg(screenName, names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")));
}

void Desktop::answerLater(QObject* context, std::unique_ptr<DesktopDisplay> display, const Refusal& refusal,
                          DisplayAnswer answer) {
    // Shared, since the queued call may copy its function.
    auto held = std::make_shared<std::unique_ptr<DesktopDisplay>>(std::move(display));
    // If context goes first, Qt drops the queued call, and the display still in held is destroyed
    // with it.
    QMetaObject::invokeMethod(
        context, [held, refusal, answer = std::move(answer)] { answer(std::move(*held), refusal); },
        Qt::QueuedConnection);
}

} // namespace velmora
