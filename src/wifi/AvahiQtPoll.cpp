/*
 * Implements Avahi's poll interface with Qt objects. Avahi calls the functions listed in the
 * AvahiPoll table to make, change and free watches and timeouts; each one holds a notifier or
 * timer whose signal calls back into Avahi. Those callbacks may free the very object that is
 * firing, so Qt objects are disconnected at once but deleted later by the event loop.
 */
#include "AvahiQtPoll.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <avahi-common/timeval.h>

// Avahi declares these structs opaque and leaves their content to the poll implementation.
struct AvahiWatch {
    int fd = -1;
    // The event last passed to the callback, which watchGetEvents() returns.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    QPointer<QSocketNotifier> read;
    QPointer<QSocketNotifier> write;
};

struct AvahiTimeout {
    QPointer<QTimer> timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
};

namespace velmora::avahi {

namespace {

// A notifier may be freed from inside its own signal: leave the deletion to the event loop.
void dispose(QPointer<QSocketNotifier>& notifier) {
    if (notifier) {
        // Disabled at once, so that updateWatch() can make a new notifier for the same descriptor
        // before this one is deleted.
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    notifier = nullptr;
}

void fire(AvahiWatch* w, AvahiWatchEvent event) {
    // Set before the call, so that Avahi can ask for the events from inside its callback.
    w->happened = event;
    w->callback(w, w->fd, event, w->userdata); // may free w
}

void updateWatch(AvahiWatch* w, AvahiWatchEvent events) {
    // Qt has no separate notifier for hang-ups and errors, so they share the read notifier and are
    // reported as AVAHI_WATCH_IN.
    const bool wantRead = events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR);
    const bool wantWrite = events & AVAHI_WATCH_OUT;
    if (wantRead && !w->read) {
        w->read = new QSocketNotifier(w->fd, QSocketNotifier::Read);
        QObject::connect(w->read, &QSocketNotifier::activated, w->read, [w] { fire(w, AVAHI_WATCH_IN); });
    } else if (!wantRead) {
        dispose(w->read);
    }
    if (wantWrite && !w->write) {
        w->write = new QSocketNotifier(w->fd, QSocketNotifier::Write);
        QObject::connect(w->write, &QSocketNotifier::activated, w->write, [w] { fire(w, AVAHI_WATCH_OUT); });
    } else if (!wantWrite) {
        dispose(w->write);
    }
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata) {
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    updateWatch(w, events);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) {
    return w->happened;
}

void watchFree(AvahiWatch* w) {
    // The notifiers' lambdas hold w, so both must be disconnected before it is deleted.
    dispose(w->read);
    dispose(w->write);
    delete w;
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
    if (!tv) {
        t->timer->stop();
        return;
    }
    // avahi_age is how long ago tv was, in microseconds: negative while tv lies ahead.
    const AvahiUsec age = avahi_age(tv);
    // Rounded up to whole milliseconds so as not to fire early: 1500 microseconds ahead gives
    // (1500 + 999) / 1000 = 2 ms. A time already past gives 0, which fires on the next pass of the
    // event loop.
    t->timer->start(age >= 0 ? 0 : int((-age + 999) / 1000));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer;
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { t->callback(t, t->userdata); });
    armTimeout(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout* t) {
    if (t->timer) {
        // The lambda holds t, which is deleted right below, while the timer itself lives on until
        // the event loop deletes it.
        t->timer->stop();
        t->timer->disconnect();
        t->timer->deleteLater();
    }
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll() {
    m_api.userdata = this;
    m_api.watch_new = watchNew;
    m_api.watch_update = updateWatch;
    m_api.watch_get_events = watchGetEvents;
    m_api.watch_free = watchFree;
    m_api.timeout_new = timeoutNew;
    m_api.timeout_update = armTimeout;
    m_api.timeout_free = timeoutFree;
}

} // namespace velmora::avahi
