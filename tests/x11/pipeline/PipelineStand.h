#pragma once

// What the display pipeline's tests share: a dummy Xorg with the real X11 desktop services, the
// defaults in a temp dir, the manager's standard output read back, and a thread-safe record of the
// encoded frames.

#include "H264TestDecoder.h"
#include "StdoutCapture.h"
#include "X11TestSupport.h"
#include "XServer.h"
#include "display/VirtualDisplayManager.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"
#include "platform/x11/X11ScreenCapture.h"

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::test {

// Encoded frames as the manager hands them over, from the capture thread.
class FrameRecorder {
  public:
    std::function<void(QByteArray)> sink() {
        return [this](QByteArray payload) {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(std::move(payload));
        };
    }
    int count() const {
        std::lock_guard lock(m_mutex);
        return int(m_frames.size());
    }
    std::vector<QByteArray> frames() const {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    QByteArray at(int i) const {
        std::lock_guard lock(m_mutex);
        return m_frames.at(size_t(i));
    }
    // Waits until no frame arrived for quietMs (the picture settled); false if that never happens.
    bool waitForQuiet(int quietMs, int timeoutMs = 10000) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_frames;
};

// Keeps a picture moving over a root rectangle from its own thread and X connection, about 60 changes a
// second, like video playing on the tablet's display: draw paints picture number i into the window.
class PicturePainter {
  public:
    using Draw = std::function<void(const x11::XcbConnection&, TestWindow&, int i)>;
    PicturePainter(const QString& displayName, QRect rootRect, uint32_t background, Draw draw);
    bool ready() const { return m_ready; }

  private:
    std::atomic<bool> m_ready{false};
    std::jthread m_thread;
};

// The benchmarks' busy picture (bench/common): detail the encoder has to spend its whole budget on.
PicturePainter::Draw busyPicture(QSize size);

// nal_unit_type of every unit of an Annex-B payload, in order.
std::vector<int> unitTypes(const QByteArray& payload);
// SPS, PPS and an IDR slice: a frame a decoder can start from.
bool isKeyframePayload(const QByteArray& payload);

// Decodes every payload in order (FFmpeg); the last picture that came out.
std::optional<DecodedPicture> decodeAll(const std::vector<QByteArray>& payloads);

// Every status the manager showed, in order, while the recorder lives.
class StatusRecorder {
  public:
    explicit StatusRecorder(VirtualDisplayManager& manager);
    QStringList statuses;

  private:
    QObject m_context; // ends the connection with the recorder
};

// The dummy Xorg stand with the capture and the defaults in a temp dir.
class PipelineStand : public DummyXorgStand {
  protected:
    void SetUp() override;

    // The services for a manager; the clock defaults to the real one.
    DisplayPlatform platform(std::shared_ptr<Clock> clock = nullptr);
    std::unique_ptr<VirtualDisplayManager>
    makeManager(qint64 width, qint64 height, std::shared_ptr<Clock> clock = nullptr, FrameSink sink = {});

    // The active display with this identifier, or an empty one.
    ActiveDisplay activeDisplay(uint32_t displayID);
    QSize screenSize();
    void parkPointer(QPoint rootPosition);

    std::unique_ptr<x11::X11ScreenCapture> capture;
    QTemporaryDir settingsDir;
    std::unique_ptr<QSettings> defaults;
};

} // namespace velmora::test
