#pragma once

#include "LinkLog.h"

#include <QObject>
#include <QString>
#include <deque>
#include <mutex>

namespace velmora {

// The connection log the window shows: lines from any thread, stamped with the time of day, gathered on
// the main thread. Each line also goes to the link category (stdout and syslog follow QT_LOGGING_RULES).
// Lives on the main thread; text() and changed() only there.
class ConnectionLog : public QObject {
    Q_OBJECT

  public:
    // The log keeps this many lines; older ones are dropped.
    static constexpr int kMaxLines = LinkLog::kMaxLines;

    using QObject::QObject;

    // Callable from any thread.
    void add(const QString& text);
    QString text() const { return m_log.text(); }

  signals:
    // Once for a burst of lines.
    void changed();

  private:
    void flushPending();

    LinkLog m_log;
    std::mutex m_pendingMutex;
    std::deque<QString> m_pending; // lines from any thread, on their way to m_log
};

} // namespace velmora
