#include "platform/mutter/MutterScreenCapture.h"

#include "platform/mutter/CastSession.h"
#include "platform/pipewire/PipeWireConsumer.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace velmora::mutter {

namespace {

void setError(CaptureError* error, int code, const QString& description) {
    if (error) {
        error->code = code;
        error->description = description;
    }
}

class MutterCaptureStream final : public CaptureStream {
  public:
    // ownedCast: a cast made for this capture alone, ended with it. A virtual display's cast is not held
    // here: releasing the display ends it even while a capture still runs (which then waits to be stopped).
    MutterCaptureStream(std::shared_ptr<pipewire::PipeWireConsumer> consumer,
                        std::shared_ptr<CastSession> ownedCast, const CaptureConfiguration& configuration,
                        ScreenCapture::PictureCallback onPicture)
        : m_ownedCast(std::move(ownedCast)), m_consumer(std::move(consumer)),
          m_interval(
              std::chrono::nanoseconds(1000000000LL / std::max(1, configuration.maxPicturesPerSecond))),
          m_onPicture(std::move(onPicture)) {
        m_thread = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    ~MutterCaptureStream() override { stop(); }

    void forceNextPicture() override {
        m_force.store(true);
        m_consumer->wake();
    }

    void stop() override {
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.request_stop(); // from within the callback: the loop ends when it returns
            return;
        }
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
    }

  private:
    void loop(std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any paced;
        uint64_t seen = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            {
                // No faster than the configured rate.
                std::unique_lock lock(mutex);
                if (paced.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) break;
            }
            const bool delivered = m_consumer->visitFrameAfter(
                seen, m_force, stop, [&](const pipewire::Frame& frame, pipewire::RowSpan changed) {
                    seen = frame.serial;
                    const auto now = std::chrono::steady_clock::now();
                    next = now + m_interval;
                    CapturedPicture picture;
                    picture.bgra = frame.bgrx.data();
                    picture.stride = frame.width * 4;
                    picture.width = frame.width;
                    picture.height = frame.height;
                    picture.timestamp = frame.arrived.time_since_epoch();
                    picture.changedTop = changed.top;
                    picture.changedBottom = changed.bottom;
                    m_onPicture(picture);
                });
            if (!delivered && m_consumer->failed()) {
                // The cast ended (the monitor went): nothing more comes; wait to be stopped.
                std::unique_lock lock(mutex);
                paced.wait(lock, stop, [] { return false; });
            }
        }
    }

    std::shared_ptr<CastSession> m_ownedCast;
    std::shared_ptr<pipewire::PipeWireConsumer> m_consumer;
    const std::chrono::nanoseconds m_interval;
    ScreenCapture::PictureCallback m_onPicture;
    std::atomic<bool> m_force{true}; // the first picture always comes
    std::jthread m_thread;
};

} // namespace

MutterScreenCapture::MutterScreenCapture(std::shared_ptr<MutterConnection> desktop)
    : m_desktop(std::move(desktop)) {}

bool MutterScreenCapture::capturableScreens(std::vector<CapturableDisplay>* displays, CaptureError* error) {
    QString why;
    const auto state = m_desktop->state(&why);
    if (!state) {
        setError(error, CaptureError::kNoServer, why);
        return false;
    }
    *displays = capturable(*state);
    return true;
}

std::vector<CapturableDisplay> MutterScreenCapture::capturable(const DisplayState& state) {
    std::vector<CapturableDisplay> displays;
    for (const ActiveDisplay& d : state.activeDisplays())
        displays.push_back({d.displayID, d.bounds});
    return displays;
}

void MutterScreenCapture::capturableScreensLater(QObject* context, ContentAnswer done) {
    DisplayState::readLater(m_desktop->bus(), context, kAnswerTimeoutMs,
                            [done = std::move(done)](std::optional<DisplayState> state, const QString& why) {
                                if (!state)
                                    done({}, {CaptureError::kNoServer, why});
                                else
                                    done(capturable(*state), {});
                            });
}

std::unique_ptr<CaptureStream> MutterScreenCapture::start(uint32_t displayID,
                                                          const CaptureConfiguration& configuration,
                                                          PictureCallback onPicture, CaptureError* error) {
    const auto virtualCast = m_desktop->castOf(displayID);
    if (!virtualCast) {
        // Another monitor needs a cast of its own, which takes Mutter several answers: never waited for.
        setError(error, CaptureError::kUnsupported,
                 QStringLiteral("display %1 is no display Velmora made; its capture starts with startLater")
                     .arg(displayID));
        return nullptr;
    }
    // The pointer is always in Mutter's pictures (embedded), whatever showsCursor asks for: a cast's
    // cursor mode is fixed when the cast is made, before any capture of it starts.
    return std::make_unique<MutterCaptureStream>(virtualCast->consumer(), nullptr, configuration,
                                                 std::move(onPicture));
}

void MutterScreenCapture::startLater(uint32_t displayID, const CaptureConfiguration& configuration,
                                     PictureCallback onPicture, QObject* context, StartAnswer done) {
    if (m_desktop->castOf(displayID)) {
        CaptureError error;
        // Held for the queued answer, which a function that may be copied carries.
        auto stream = std::make_shared<std::unique_ptr<CaptureStream>>(
            start(displayID, configuration, std::move(onPicture), &error));
        QMetaObject::invokeMethod(
            context, [stream, error, done = std::move(done)] { done(std::move(*stream), error); },
            Qt::QueuedConnection);
        return;
    }
    // Which monitor has the identifier, then a cast of it: each step with its deadline.
    DisplayState::readLater(
        m_desktop->bus(), context, kAnswerTimeoutMs,
        [desktop = m_desktop, displayID, configuration, onPicture = std::move(onPicture), context,
         done = std::move(done)](std::optional<DisplayState> state, const QString& why) mutable {
            if (!state) return done(nullptr, {CaptureError::kNoServer, why});
            QString connector;
            for (const ActiveDisplay& d : state->activeDisplays())
                if (d.displayID == displayID) connector = d.name;
            if (connector.isEmpty())
                return done(nullptr, {CaptureError::kDisplayNotFound,
                                      QStringLiteral("display %1 is not an active display").arg(displayID)});
            CastSession::startMonitor(
                *desktop, connector, context,
                [configuration, onPicture = std::move(onPicture),
                 done = std::move(done)](std::shared_ptr<CastSession> cast, std::optional<DisplayState>,
                                         const Desktop::Refusal& no) {
                    if (!cast) return done(nullptr, {CaptureError::kUnsupported, no.why});
                    auto consumer = cast->consumer();
                    done(std::make_unique<MutterCaptureStream>(std::move(consumer), std::move(cast),
                                                               configuration, onPicture),
                         {});
                });
        });
}

} // namespace velmora::mutter
