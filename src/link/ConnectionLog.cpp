#include "ConnectionLog.h"

#include "core/Log.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>

namespace velmora {

namespace {

// The locale's time of day with seconds and without a zone, like "3:04:05 PM".
QString mediumTimeOfDay() {
    static const QString format = [] {
        QString f = QLocale::system().timeFormat(QLocale::LongFormat);
        f.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b\\s*")));
        return f.trimmed();
    }();
    // A flood of lines would format the same second over and over.
    thread_local int second = -1;
    thread_local QString text;
    const QTime now = QTime::currentTime();
    if (now.msecsSinceStartOfDay() / 1000 != second) {
        second = now.msecsSinceStartOfDay() / 1000;
        text = QLocale::system().toString(now, format);
    }
    return text;
}

} // namespace

void ConnectionLog::add(const QString& text) {
    const QString message = LinkLog::singleLine(text);
    QString line = QLatin1Char('[') + mediumTimeOfDay() + QStringLiteral("] ") + message;
    bool flushDue = false;
    {
        const std::lock_guard lock(m_pendingMutex);
        flushDue = m_pending.empty();
        m_pending.push_back(std::move(line));
        // Lines that come faster than the main thread takes them: only the newest could stay in the log.
        if (int(m_pending.size()) > kMaxLines) m_pending.pop_front();
    }
    // One event and one change for a burst of lines, not one for each: the window reads the whole log
    // on every change.
    if (flushDue)
        QMetaObject::invokeMethod(
            this, [this] { flushPending(); }, Qt::QueuedConnection);
    // The window's log keeps every line; what reaches stdout and syslog follows the category
    // (QT_LOGGING_RULES).
    qCInfo(lcLink).noquote() << QStringLiteral("[Velmora] ") + message;
}

void ConnectionLog::flushPending() {
    std::deque<QString> lines;
    {
        const std::lock_guard lock(m_pendingMutex);
        lines.swap(m_pending);
    }
    for (const QString& line : lines)
        m_log.append(line);
    if (!lines.empty()) emit changed();
}

} // namespace velmora
