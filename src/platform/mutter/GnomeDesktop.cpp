#include "platform/mutter/GnomeDesktop.h"

#include "core/Log.h"
#include "platform/Letterbox.h"
#include "platform/mutter/CastPointer.h"
#include "platform/mutter/CastSession.h"
#include "platform/mutter/MutterDisplayConfiguration.h"
#include "platform/mutter/MutterScreenCapture.h"
#include "platform/pipewire/PipeWireConsumer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QTimer>
#include <algorithm>
#include <mutex>

namespace velmora::mutter {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

} // namespace

// A virtual monitor made for the tablet, or (letterboxTo given) a monitor that was there before, shown at
// that size letterboxed; the monitor itself stays when the display goes.
class GnomeDisplay final : public DesktopDisplay {
  public:
    GnomeDisplay(std::shared_ptr<MutterConnection> desktop, std::shared_ptr<CastSession> cast,
                 MutterScreenCapture& capture, QRect bounds, std::optional<QSize> letterboxTo = std::nullopt)
        : m_desktop(std::move(desktop)), m_cast(std::move(cast)), m_capture(capture), m_bounds(bounds),
          m_pointer(m_cast), m_letterboxTo(letterboxTo) {
        m_desktop->registerCast(m_cast);
        QPointer<GnomeDisplay> self(this);
        // From the session's signal thread.
        m_cast->setOnClosed([self] {
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (!self) return;
                    self->end(
                        self->m_letterboxTo
                            ? QStringLiteral("GNOME stopped the screen cast of screen %1 (switched off, "
                                             "unplugged or no longer shared)")
                                  .arg(self->connector())
                            : QStringLiteral("GNOME closed its screen-cast session"));
                },
                Qt::QueuedConnection);
        });
        // A compositor that dies sends no Closed: its stream failing, or its name leaving the bus, is
        // what says so.
        if (const auto consumer = m_cast->consumer()) {
            consumer->whenFailed([self, consumer = std::weak_ptr(consumer)] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, consumer] {
                        const auto c = consumer.lock();
                        if (self && c)
                            self->end(QStringLiteral("the PipeWire stream failed: ") + c->failureReason());
                    },
                    Qt::QueuedConnection);
            });
        }
        auto* watcher =
            new QDBusServiceWatcher(QStringLiteral("org.gnome.Mutter.ScreenCast"), m_desktop->bus(),
                                    QDBusServiceWatcher::WatchForUnregistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
                [this] { end(QStringLiteral("GNOME's compositor left the session bus")); });
    }
    ~GnomeDisplay() override {
        stopPictures();
        if (const auto consumer = m_cast->consumer()) consumer->whenFailed(nullptr);
        m_cast->setOnClosed(nullptr);
        m_desktop->unregisterCast(m_cast.get());
    }

    uint32_t displayID() const override { return m_cast->displayID(); }
    QRect bounds() const override { return m_ended ? QRect() : m_bounds; }
    QString connector() const { return m_cast->connector(); }

    bool startPictures(PictureCallback onPicture, QString* why) override {
        if (!m_letterboxTo) return m_pictures.start(m_capture, displayID(), std::move(onPicture), why);
        auto scaler = std::make_shared<LetterboxScaler>(*m_letterboxTo);
        return m_pictures.start(
            m_capture, displayID(),
            [scaler, onPicture = std::move(onPicture)](const CapturedPicture& picture) {
                const CapturedPicture scaled = scaler->scale(picture);
                if (scaled.bgra) onPicture(scaled);
            },
            why);
    }
    void stopPictures() override { m_pictures.stop(); }
    void forceNextPicture() override { m_pictures.force(); }

    bool movePointer(QPointF fraction) override {
        if (m_ended) return false;
        // A virtual monitor's stream coordinates are Mutter's layout coordinates from its corner: its logical
        // size where the layout is logical (a scaled monitor's pixels divided by its scale), else its pixels.
        // A mirrored monitor's are its stream's pixels.
        const QSize pixels = m_letterboxTo || m_bounds.isEmpty() ? m_cast->size() : m_bounds.size();
        if (m_letterboxTo) {
            const std::optional<QPointF> onMonitor =
                Letterbox::fit(pixels, *m_letterboxTo).sourceFraction(fraction);
            m_pointerOnDisplay = onMonitor.has_value();
            if (!onMonitor) return false; // a bar: nothing of the monitor is there
            fraction = *onMonitor;
        }
        return m_pointer.move(pointOnRect(QRect(QPoint(), pixels), fraction));
    }
    bool setButton(bool pressed) override {
        return !m_ended && m_pointerOnDisplay && m_pointer.button(pressed);
    }

    // The virtual monitor's logical monitor, through DisplayConfig; its stream keeps the mode's pixels. A
    // monitor that was there before is the user's: its scale is left alone.
    bool setScale(double scale) override {
        if (m_letterboxTo || m_ended || !m_arrangement) return false;
        // In the physical layout (GNOME without fractional scaling) a scaled monitor keeps its pixel size
        // in the layout, and where touches land on it was not shown to hold: such a display stays at 100 %.
        const std::optional<DisplayState>& state = m_arrangement->state();
        if (state && state->layoutMode == 2) return false;
        m_arrangement->applyScale(m_cast->connector(), scale);
        return true;
    }
    void setArrangement(MutterDisplayConfiguration* arrangement) { m_arrangement = arrangement; }

    // The layout Mutter reported last.
    void layoutChanged(const DisplayState& state) {
        if (m_ended) return;
        const QRect rect = state.globalRectOf(m_cast->connector());
        if (rect.isEmpty()) {
            end(m_letterboxTo
                    ? QStringLiteral("screen %1 was switched off or unplugged").arg(m_cast->connector())
                    : QStringLiteral("GNOME removed the virtual monitor %1").arg(m_cast->connector()));
            return;
        }
        m_bounds = rect;
    }

  private:
    void end(const QString& reason) {
        if (m_ended) return;
        m_ended = true;
        emit ended(reason);
    }

    std::shared_ptr<MutterConnection> m_desktop;
    std::shared_ptr<CastSession> m_cast;
    MutterScreenCapture& m_capture;
    QRect m_bounds;
    CastPointer m_pointer;
    std::optional<QSize> m_letterboxTo;
    QPointer<MutterDisplayConfiguration> m_arrangement;
    // False after a point on a bar: the buttons do nothing there.
    bool m_pointerOnDisplay = true;
    RunningPictures m_pictures;
    bool m_ended = false;
};

GnomeDesktop::GnomeDesktop(std::shared_ptr<MutterConnection> desktop)
    : m_desktop(std::move(desktop)), m_capture(std::make_unique<MutterScreenCapture>(m_desktop)),
      m_arrangement(std::make_unique<MutterDisplayConfiguration>(m_desktop)) {
    // The arrangement keeps the layout from Mutter's MonitorsChanged; each display takes its place from it.
    connect(m_arrangement.get(), &DisplayConfiguration::displaysChanged, this, &GnomeDesktop::layoutChanged);
}

GnomeDesktop::~GnomeDesktop() = default;

bool GnomeDesktop::scalesDisplays() const {
    const std::optional<DisplayState>& state = m_arrangement->state();
    return !state || state->layoutMode != 2;
}

DisplayConfiguration& GnomeDesktop::arrangement() {
    return *m_arrangement;
}

void GnomeDesktop::layoutChanged() {
    const std::optional<DisplayState>& state = m_arrangement->state();
    if (!state) return;
    std::erase_if(m_displays, [](const QPointer<GnomeDisplay>& d) { return d.isNull(); });
    for (const QPointer<GnomeDisplay>& display : std::vector(m_displays))
        if (display) display->layoutChanged(*state);
}

void GnomeDesktop::requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) {
    if (size.width() <= 0 || size.height() <= 0) {
        const QString reason = QStringLiteral("not a size a monitor can have");
        log(QStringLiteral("Refused %1x%2: %3").arg(size.width()).arg(size.height()).arg(reason));
        answerLater(context, nullptr, {reason, false}, std::move(answer));
        return;
    }
    // Every step is asked of Mutter without waiting; the answer comes when the last one is done, or when
    // one was not answered in time.
    CastSession::startVirtual(
        *m_desktop, size, this,
        [this, size, name, context = QPointer<QObject>(context), answer = std::move(answer)](
            std::shared_ptr<CastSession> cast, std::optional<DisplayState> state, Desktop::Refusal refusal) {
            QRect bounds;
            if (cast) {
                bounds = state ? state->globalRectOf(cast->connector()) : QRect();
                if (bounds.isEmpty()) {
                    refusal = {QStringLiteral("the virtual monitor is not in GNOME's layout"), false};
                    cast.reset();
                }
            }
            if (!cast) {
                log(QStringLiteral("Refused %1x%2: %3")
                        .arg(size.width())
                        .arg(size.height())
                        .arg(refusal.why));
                if (context) answer(nullptr, refusal);
                return;
            }
            log(QStringLiteral("Made virtual monitor %1 at %2x%3 for \"%4\"")
                    .arg(cast->connector())
                    .arg(size.width())
                    .arg(size.height())
                    .arg(name));
            // Asked for by someone who is gone: the monitor goes again with the cast.
            if (!context) return;
            // The layout with the new monitor is the newest Mutter told.
            m_arrangement->stateReported(*state);
            auto display = std::make_unique<GnomeDisplay>(m_desktop, std::move(cast), *m_capture, bounds);
            display->setArrangement(m_arrangement.get());
            m_displays.push_back(display.get());
            answer(std::move(display), {});
        });
}

std::vector<Desktop::Screen> GnomeDesktop::screens() {
    // A monitor being mirrored has a cast too, and stays listed: it is still the one being shown.
    const std::vector<std::shared_ptr<CastSession>> casts = m_desktop->casts();
    std::vector<Screen> screens;
    for (const ActiveDisplay& d : m_arrangement->activeDisplays())
        if (std::none_of(casts.begin(), casts.end(), [&](const std::shared_ptr<CastSession>& cast) {
                return cast->isVirtual() && cast->displayID() == d.displayID;
            }))
            screens.push_back({d.name, d.bounds});
    return screens;
}

void GnomeDesktop::requestMirror(const QString& screenName, QSize size, QObject* context,
                                 DisplayAnswer answer) {
    if (size.isEmpty()) {
        refuseMirror(screenName, {QStringLiteral("not a size to show a screen at"), false}, context,
                     std::move(answer));
        return;
    }
    if (m_arrangement->state()) {
        mirrorListed(screenName, size, context, std::move(answer));
        return;
    }
    // Mutter has not told its layout yet (just started, or it is coming back): the names are known once it
    // does, and it has as long for that as for any step.
    auto* waiting = new QObject(this);
    auto once = std::make_shared<bool>(false);
    auto go = [this, waiting, once, screenName, size, context = QPointer<QObject>(context), answer] {
        if (std::exchange(*once, true)) return;
        waiting->deleteLater();
        if (!context) return;
        if (!m_arrangement->state())
            refuseMirror(
                screenName,
                {QStringLiteral("GNOME did not tell its monitors within %1 s").arg(kAnswerTimeoutMs / 1000),
                 true},
                context, answer);
        else
            mirrorListed(screenName, size, context, answer);
    };
    connect(m_arrangement.get(), &DisplayConfiguration::displaysChanged, waiting, go);
    QTimer::singleShot(kAnswerTimeoutMs, waiting, go);
}

void GnomeDesktop::mirrorListed(const QString& screenName, QSize size, QObject* context,
                                DisplayAnswer answer) {
    const std::vector<Screen> listed = screens();
    if (std::none_of(listed.begin(), listed.end(), [&](const Screen& s) { return s.name == screenName; })) {
        refuseMirror(screenName, {unknownScreen(screenName), false}, context, std::move(answer));
        return;
    }
    // Every step is asked of Mutter without waiting, as for a display of the tablet's own.
    CastSession::startMonitorWithPointer(
        *m_desktop, screenName, this,
        [this, screenName, size, context = QPointer<QObject>(context), answer = std::move(answer)](
            std::shared_ptr<CastSession> cast, std::optional<DisplayState>, Desktop::Refusal refusal) {
            // Where the monitor is now: the layout kept, which its cast did not change.
            const std::optional<DisplayState>& state = m_arrangement->state();
            const QRect bounds = cast && state ? state->globalRectOf(cast->connector()) : QRect();
            if (cast && bounds.isEmpty()) {
                refusal = {QStringLiteral("screen %1 was switched off or unplugged").arg(screenName), false};
                cast.reset();
            }
            if (!cast) {
                log(QStringLiteral("Cannot mirror %1: %2").arg(screenName, refusal.why));
                if (context) answer(nullptr, refusal);
                return;
            }
            // Asked for by someone who is gone: the cast ends here, the monitor stays.
            if (!context) return;
            auto display =
                std::make_unique<GnomeDisplay>(m_desktop, std::move(cast), *m_capture, bounds, size);
            m_displays.push_back(display.get());
            answer(std::move(display), {});
        });
}

void GnomeDesktop::refuseMirror(const QString& screenName, const Refusal& refusal, QObject* context,
                                DisplayAnswer answer) {
    log(QStringLiteral("Cannot mirror %1: %2").arg(screenName, refusal.why));
    answerLater(context, nullptr, refusal, std::move(answer));
}

} // namespace velmora::mutter
