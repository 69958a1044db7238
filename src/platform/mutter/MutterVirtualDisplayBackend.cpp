/*
 * Turns a requested pixel size into a virtual monitor by starting a cast session, then wraps that
 * session in a display object. The display registers the cast with the shared desktop when it is
 * built and unregisters it when it is destroyed. A refused request ends as a log line and a null
 * result, with no display object made.
 */
#include "platform/mutter/MutterVirtualDisplayBackend.h"

#include "core/Log.h"
#include "platform/mutter/CastSession.h"

#include <cstdio>

namespace velmora::mutter {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[VirtualDisplay] ") + line;
}

class MutterVirtualDisplay final : public VirtualDisplay {
  public:
    MutterVirtualDisplay(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<CastSession> cast)
        : m_desktop(std::move(desktop)), m_cast(std::move(cast)) {
        m_desktop->registerCast(m_cast);
    }
    ~MutterVirtualDisplay() override { m_desktop->unregisterCast(m_cast.get()); }

    uint32_t displayID() const override { return m_cast->displayID(); }
    // Looked up afresh on each call, so the answer follows the desktop's current state; with no
    // state it is an empty rectangle.
    QRect bounds() const override {
        const auto state = m_desktop->state();
        return state ? state->globalRectOf(m_cast->connector()) : QRect();
    }

  private:
    std::shared_ptr<MutterDesktop> m_desktop;
    std::shared_ptr<CastSession> m_cast;
};

} // namespace

MutterVirtualDisplayBackend::MutterVirtualDisplayBackend(std::shared_ptr<MutterDesktop> desktop)
    : m_desktop(std::move(desktop)) {}

// The name goes into the log line only; the cast is started from the size alone.
std::unique_ptr<VirtualDisplay> MutterVirtualDisplayBackend::create(int32_t pixelWidth, int32_t pixelHeight,
                                                                    const QString& name) {
    if (pixelWidth <= 0 || pixelHeight <= 0) {
        log(QStringLiteral("Refused %1x%2: not a size a monitor can have").arg(pixelWidth).arg(pixelHeight));
        return nullptr;
    }
    QString why;
    auto cast = CastSession::startVirtual(*m_desktop, QSize(pixelWidth, pixelHeight), &why);
    if (!cast) {
        log(QStringLiteral("Refused %1x%2: %3").arg(pixelWidth).arg(pixelHeight).arg(why));
        return nullptr;
    }
    log(QStringLiteral("Made virtual monitor %1 at %2x%3 for \"%4\"")
            .arg(cast->connector())
            .arg(pixelWidth)
            .arg(pixelHeight)
            .arg(name));
    return std::make_unique<MutterVirtualDisplay>(m_desktop, std::move(cast));
}

} // namespace velmora::mutter
