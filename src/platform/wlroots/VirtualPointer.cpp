/*
 * Drives one virtual pointer over its own Wayland connection, from the Qt event loop. open() sends
 * the first requests and returns before Sway has answered; the socket notifier then calls
 * readEvents(), whose dispatching runs the listeners that make the pointer, set m_ready and emit
 * readyChanged. Until then, and after fail(), moveTo() and setLeftButton() return false. Buttons
 * set while a motion awaits Sway's answer wait in m_waitingButtons and are sent from that answer's
 * listener. Requests only enter libwayland's buffer, so a path that makes some has to end in
 * flush().
 */
#include "platform/wlroots/VirtualPointer.h"

#include "platform/wlroots/WaylandClient.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace velmora::wlroots {

namespace {
constexpr uint32_t kLeftButton = 0x110; // BTN_LEFT of linux/input-event-codes.h
// Absolute motion is in whole units of the extent: a finer grid than pixels keeps fractions of a pixel.
constexpr int kUnitsPerPixel = 8;

// Cut to 32 bits, the count wraps after about 49.7 days, so only differences between timestamps
// mean anything.
uint32_t milliseconds() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}
} // namespace

// Members are destroyed in reverse order of declaration: the display, to which the other objects
// belong, must stay first so that it goes last.
class PointerConnection {
  public:
    Owned<wl_display> display;
    Owned<wl_registry> registry;
    Owned<zwlr_virtual_pointer_manager_v1> manager;
    Owned<zwlr_virtual_pointer_v1> pointer;
    Owned<wl_callback> made;  // answers once the pointer exists
    Owned<wl_callback> moved; // answers once Sway took the last motion
};

// Null only when the connection cannot be made; a Sway without the pointer protocol is found out
// later and reported through lost. The listeners keep the object's bare address, which stays the
// same as the unique_ptr passes to the caller.
std::unique_ptr<VirtualPointer> VirtualPointer::open(const QByteArray& waylandSocket, QString* why) {
    std::unique_ptr<VirtualPointer> p(new VirtualPointer);
    p->m_connection = std::make_unique<PointerConnection>();
    PointerConnection& c = *p->m_connection;
    c.display.reset(wl_display_connect(waylandSocket.constData()));
    if (!c.display) {
        *why = QStringLiteral("cannot connect to Sway's Wayland socket %1: %2")
                   .arg(QString::fromLocal8Bit(waylandSocket), QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    c.registry.reset(wl_display_get_registry(c.display.get()));
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
            auto* self = static_cast<VirtualPointer*>(data);
            PointerConnection& c = *self->m_connection;
            if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) != 0 || c.manager)
                return;
            c.manager.reset(static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 1u))));
            c.pointer.reset(zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c.manager.get(), nullptr));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(c.registry.get(), &listener, p.get());
    // Answered after the globals (and a pointer made in their callback): then it exists, or Sway has none.
    c.made.reset(wl_display_sync(c.display.get()));
    static const wl_callback_listener madeListener = {[](void* data, wl_callback*, uint32_t) {
        auto* self = static_cast<VirtualPointer*>(data);
        self->m_connection->made.reset();
        if (!self->m_connection->pointer) {
            self->fail(
                QStringLiteral("Sway offers no zwlr_virtual_pointer_manager_v1: touches move nothing"));
            return;
        }
        // A second round: the pointer request went out in the globals' callback, after the first sync.
        self->m_connection->made.reset(wl_display_sync(self->m_connection->display.get()));
        static const wl_callback_listener pointerMade = {[](void* data, wl_callback*, uint32_t) {
            auto* self = static_cast<VirtualPointer*>(data);
            self->m_connection->made.reset();
            self->m_ready = true;
            emit self->readyChanged();
        }};
        wl_callback_add_listener(self->m_connection->made.get(), &pointerMade, self);
    }};
    wl_callback_add_listener(c.made.get(), &madeListener, p.get());
    p->m_notifier =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(c.display.get()), QSocketNotifier::Read);
    QObject::connect(p->m_notifier.get(), &QSocketNotifier::activated, p.get(),
                     [raw = p.get()] { raw->readEvents(); });
    p->flush();
    return p;
}

VirtualPointer::~VirtualPointer() {
    m_notifier.reset();
    // The pointer goes before the manager that made it. The flush sends these last requests, which
    // closing the display would otherwise leave in the buffer.
    if (m_connection && m_connection->display && !m_failed) {
        m_connection->made.reset();
        m_connection->pointer.reset();
        m_connection->manager.reset();
        wl_display_flush(m_connection->display.get());
    }
}

void VirtualPointer::readEvents() {
    if (m_failed) return;
    // Only what the socket holds now: wl_display_dispatch would poll for more, and for room to write to a
    // Sway that stopped reading.
    wl_display* d = m_connection->display.get();
    const auto gone = [this] {
        fail(QStringLiteral("Sway went away (the pointer's Wayland connection closed)"));
    };
    // libwayland refuses to prepare a read while events are queued, so those are dispatched first.
    // A successful prepare must be followed by wl_display_read_events() or a cancel, so nothing
    // may return in between.
    while (wl_display_prepare_read(d) != 0)
        if (wl_display_dispatch_pending(d) < 0) return gone();
    if (wl_display_read_events(d) < 0 && errno != EAGAIN) return gone();
    if (wl_display_dispatch_pending(d) < 0) return gone();
    // Sends what the listeners just requested, such as the second sync that m_ready depends on.
    flush();
}

bool VirtualPointer::flush() {
    if (m_failed) return false;
    // EAGAIN means the socket is full: the rest stays in libwayland's buffer for a later flush,
    // and this counts as success.
    if (wl_display_flush(m_connection->display.get()) < 0 && errno != EAGAIN) {
        fail(QStringLiteral("Sway went away (the pointer's Wayland connection closed)"));
        return false;
    }
    return true;
}

void VirtualPointer::fail(const QString& reason) {
    if (m_failed) return;
    m_failed = true;
    m_ready = false;
    // A closed socket stays readable, so an enabled notifier would keep waking the event loop.
    if (m_notifier) m_notifier->setEnabled(false);
    emit lost(reason);
}

bool VirtualPointer::moveTo(QPointF layoutPoint, const QRect& layout) {
    zwlr_virtual_pointer_v1* pointer = m_connection->pointer.get();
    if (!m_ready || !pointer || layout.isEmpty()) return false;
    // With a layout starting at x 1920 and 1000 wide, x 2420.25 becomes 500.25 * 8 = 4002 of 8000.
    // Points outside land on the edge, which also keeps a negative value from wrapping in
    // uint32_t.
    const auto units = [](double v, int extent) {
        return uint32_t(std::clamp(std::lround(v * kUnitsPerPixel), 0L, long(extent) * kUnitsPerPixel));
    };
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer, milliseconds(), units(layoutPoint.x() - layout.x(), layout.width()),
        units(layoutPoint.y() - layout.y(), layout.height()), uint32_t(layout.width() * kUnitsPerPixel),
        uint32_t(layout.height() * kUnitsPerPixel));
    zwlr_virtual_pointer_v1_frame(pointer);
    // Sway 1.7 drops a button that comes with the motion that brought the pointer onto a window: the
    // buttons wait until Sway answers after the motion.
    if (!m_connection->moved) {
        m_connection->moved.reset(wl_display_sync(m_connection->display.get()));
        static const wl_callback_listener listener = {[](void* data, wl_callback*, uint32_t) {
            auto* self = static_cast<VirtualPointer*>(data);
            // Cleared before the buttons go out, so a later setLeftButton() sends directly again.
            // The queue is emptied in order, which keeps a press ahead of its release.
            self->m_connection->moved.reset();
            for (bool pressed : std::exchange(self->m_waitingButtons, {}))
                self->sendButton(pressed);
            self->flush();
        }};
        wl_callback_add_listener(m_connection->moved.get(), &listener, this);
    }
    return flush();
}

// True can also mean that the button is only queued behind a motion, not yet sent.
bool VirtualPointer::setLeftButton(bool pressed) {
    if (!m_ready || !m_connection->pointer) return false;
    if (m_connection->moved) {
        m_waitingButtons.push_back(pressed);
        return true;
    }
    sendButton(pressed);
    return flush();
}

// Leaves the flush to the caller, so several waiting buttons go out together. Each button gets its
// own frame, so a queued press and release stay separate events.
void VirtualPointer::sendButton(bool pressed) {
    zwlr_virtual_pointer_v1* pointer = m_connection->pointer.get();
    zwlr_virtual_pointer_v1_button(pointer, milliseconds(), kLeftButton,
                                   pressed ? WL_POINTER_BUTTON_STATE_PRESSED
                                           : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer);
}

} // namespace velmora::wlroots
