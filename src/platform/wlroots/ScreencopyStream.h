#pragma once

#include "platform/ScreenCapture.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::wlroots {

// The pictures of one Sway output through zwlr_screencopy_manager_v1, on a thread of its own with its own
// Wayland connection (so nothing of it touches the main thread's event loop). One picture is asked for at a
// time, with the cursor drawn in, the next one as soon as the last is in hand (so Sway takes it while the
// last is encoded); from version 2 of the manager with copy_with_damage, so the compositor
// answers only once the output changed (a still screen costs nothing) and says which rectangles did: those
// rows are the picture's changed rows. Pictures come at most 60 a second. A picture that changes size or
// format gets a new buffer; a picture Sway cannot take is asked for again a few times, then the stream ends.
class ScreencopyStream final : public CaptureStream {
  public:
    using PictureCallback = std::function<void(const CapturedPicture&)>;
    // Why the pictures stopped for good (the output went, Sway went away: swayGone, its connection
    // closed); called once, on the capture thread, and never after stop() returned.
    using EndCallback = std::function<void(const QString& reason, bool swayGone)>;

    // Starts at once; connecting and finding the output happen on the capture thread, so a compositor
    // that does not answer holds up nothing here.
    ScreencopyStream(QByteArray waylandSocket, QString outputName, PictureCallback onPicture,
                     EndCallback onEnded);
    ~ScreencopyStream() override;

    void forceNextPicture() override;
    void stop() override;

  private:
    void run();
    void wake();

    QByteArray m_socket;
    QString m_outputName;
    PictureCallback m_onPicture;
    EndCallback m_onEnded;
    int m_wakeFd = -1;
    std::atomic<bool> m_force{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    friend class ScreencopySession;
};

} // namespace velmora::wlroots
