/*
 * Brings up a display stand, builds display managers on it, puts moving pictures on the virtual
 * display and judges the encoded stream that results. SetUp must have run first, because
 * makeManager passes on the desktop and settings that the fixture holds. Painting runs on a thread
 * and X connection of its own, while the caller waits for the recorded frames to settle, then
 * checks their NAL units or decodes them.
 */
#include "PipelineStand.h"

#include "H264TestDecoder.h"
#include "MovingPictures.h"
#include "Wait.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace velmora::test {

// Polls the count every 10 ms, so a quiet spell is measured to about that precision. With quietMs
// 250 and a last frame at 400 ms, it returns true at roughly 650 ms. Having no frames at all also
// counts as quiet, so callers that need a picture check count() first.
bool FrameRecorder::waitForQuiet(int quietMs, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int seen = count();
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = count();
        if (now != seen) {
            seen = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange >= std::chrono::milliseconds(quietMs)) {
            return true;
        }
    }
    return false;
}

std::vector<int> unitTypes(const QByteArray& payload) {
    std::vector<int> types;
    for (const QByteArray& unit : splitAnnexB(payload))
        types.push_back(nalType(unit));
    return types;
}

bool isKeyframePayload(const QByteArray& payload) {
    const std::vector<int> types = unitTypes(payload);
    // The size test guards the two indexed reads. Types 7, 8, 6, 5 pass, while 7, 8, 1 has no IDR
    // slice and fails.
    return types.size() >= 3 && types[0] == 7 && types[1] == 8 &&
           std::find(types.begin(), types.end(), 5) != types.end();
}

StatusRecorder::StatusRecorder(VirtualDisplayManager& manager) {
    // As the context object, m_context is destroyed before statuses, so the lambda can't append to
    // a dead list.
    QObject::connect(&manager, &VirtualDisplayManager::statusChanged, &m_context,
                     [this, &manager] { statuses << manager.status(); });
}

void PipelineStand::SetUp() {
    DummyXorgStand::SetUp();
    // A skip or fatal assertion in the base returns only from the base's own function, so it has
    // to be checked before server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    capture = std::make_unique<x11::X11ScreenCapture>(server->displayName());
    ASSERT_TRUE(settingsDir.isValid());
    defaults = std::make_unique<QSettings>(settingsDir.filePath(QStringLiteral("Velmora.conf")),
                                           QSettings::IniFormat);
    // The pointer rests on the main display, out of every picture of the virtual one.
    parkPointer(QPoint(10, 10));
}

// The desktop and defaults are lent as bare pointers, so a manager must be gone before the fixture
// is.
DisplayPlatform PipelineStand::platform(std::shared_ptr<Clock> clock) {
    DisplayPlatform p;
    p.desktop = backend.get();
    p.defaults = defaults.get();
    p.clock = std::move(clock);
    return p;
}

std::unique_ptr<VirtualDisplayManager>
PipelineStand::makeManager(qint64 width, qint64 height, std::shared_ptr<Clock> clock, FrameSink sink) {
    return std::make_unique<VirtualDisplayManager>(width, height, QStringLiteral("Velmora iPad"),
                                                   platform(std::move(clock)), std::move(sink));
}

ActiveDisplay PipelineStand::activeDisplay(uint32_t displayID) {
    for (const ActiveDisplay& d : configuration->activeDisplays(64))
        if (d.displayID == displayID) return d;
    return {};
}

QSize PipelineStand::screenSize() {
    // Asked of the server on each call, because the size in the connection's setup data doesn't
    // follow later RandR changes.
    auto geometry = x11::reply(xcb_get_geometry_reply, connection->get(),
                               xcb_get_geometry(connection->get(), connection->root()));
    return geometry ? QSize(geometry->width, geometry->height) : QSize();
}

void PipelineStand::parkPointer(QPoint p) {
    xcb_warp_pointer(connection->get(), XCB_NONE, connection->root(), 0, 0, 0, 0, int16_t(p.x()),
                     int16_t(p.y()));
    // A warp has no reply. Waiting for this later request's reply proves the server has already
    // handled the warp.
    x11::reply(xcb_get_input_focus_reply, connection->get(), xcb_get_input_focus(connection->get()));
}

PicturePainter::PicturePainter(const QString& displayName, QRect rootRect, uint32_t background, Draw draw) {
    m_thread = std::jthread([this, displayName, rootRect, background, draw](std::stop_token stop) {
        QString why;
        auto connection = x11::XcbConnection::open(displayName, &why);
        // Leaves ready() false for good, so callers wait for it with a timeout.
        if (!connection) return;
        TestWindow window(*connection, rootRect, 0, background);
        m_ready = true;
        for (int i = 0; !stop.stop_requested(); ++i) {
            draw(*connection, window, i);
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
    });
}

PicturePainter::Draw busyPicture(QSize size) {
    // The graphics context is made on the first call and kept in the closure, which ties a used
    // Draw to one connection and window.
    return [size, gc = xcb_gcontext_t(0)](const x11::XcbConnection& connection, TestWindow& window,
                                          int i) mutable {
        if (!gc) {
            gc = xcb_generate_id(connection.get());
            xcb_create_gc(connection.get(), gc, window.id(), 0, nullptr);
        }
        bench::drawBusyFrame(connection.get(), window, gc, size, i);
    };
}

std::optional<DecodedPicture> decodeAll(const std::vector<QByteArray>& payloads) {
    // One decoder takes the whole sequence, since frames between keyframes build on earlier ones.
    H264TestDecoder decoder;
    std::optional<DecodedPicture> last;
    for (const QByteArray& payload : payloads)
        for (DecodedPicture& picture : decoder.decode(payload))
            last = std::move(picture);
    // Pictures the decoder still holds come out only here, and the newest may be among them.
    for (DecodedPicture& picture : decoder.flush())
        last = std::move(picture);
    return last;
}

} // namespace velmora::test
