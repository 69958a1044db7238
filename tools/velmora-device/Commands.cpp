/*
 * Turns text lines into calls on the device, whether they come from stdin, a local control socket
 * or a script file. Each route hands a trimmed, non-empty line to runCommand, which checks the
 * arguments, calls the device and returns a CommandReply; the route then decides how that reply is
 * shown. A quit command does nothing to the device: it marks the reply, and the route that ran it
 * emits quitRequested and leaves its loop.
 */
#include "Commands.h"

#include "Device.h"
#include "EventLog.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <unistd.h>

namespace velmora::device {

namespace {

// Splits "word rest of line" at the first run of spaces.
std::pair<QString, QString> splitCommand(const QString& line) {
    const QString trimmed = line.trimmed();
    // Only a space separates the word from the rest, so "touch 1 20 30" gives "touch" and "1 20
    // 30", while a tab would stay part of the word.
    const qsizetype space = trimmed.indexOf(QLatin1Char(' '));
    if (space < 0) return {trimmed, {}};
    return {trimmed.left(space), trimmed.mid(space + 1).trimmed()};
}

// Leaves out untouched on failure. A minus sign is accepted, so "-5x10" parses as QSize(-5, 10);
// digits that overflow an int match the pattern but fail in toInt.
bool parseSize(const QString& text, QSize& out) {
    static const QRegularExpression re(QStringLiteral("^(-?\\d+)x(-?\\d+)$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return false;
    bool okW = false, okH = false;
    const int w = m.captured(1).toInt(&okW);
    const int h = m.captured(2).toInt(&okH);
    if (!okW || !okH) return false;
    out = QSize(w, h);
    return true;
}

// Device methods report failure as a non-empty string, so an empty one becomes a plain "ok" reply.
CommandReply fromResult(const QString& error) {
    return error.isEmpty() ? CommandReply{} : CommandReply::failure(error);
}

} // namespace

CommandReply runCommand(Device& device, const QString& line) {
    const auto [word, rest] = splitCommand(line);
    if (word == QLatin1String("status")) {
        CommandReply r;
        r.lines.append(device.statusLine());
        return r;
    }
    if (word == QLatin1String("silent")) {
        if (rest == QLatin1String("on"))
            device.setSilent(true);
        else if (rest == QLatin1String("off"))
            device.setSilent(false);
        else
            return CommandReply::failure(QStringLiteral("usage: silent on|off"));
        return {};
    }
    if (word == QLatin1String("touch")) {
        // Skipping empty parts lets "touch 1  20 30", with two spaces, still count as three
        // arguments.
        const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool okKind = false, okX = false, okY = false;
        if (args.size() != 3) return CommandReply::failure(QStringLiteral("usage: touch KIND X Y"));
        const uint kind = args[0].toUInt(&okKind);
        const float x = args[1].toFloat(&okX);
        const float y = args[2].toFloat(&okY);
        // The limit must be checked before the cast below: quint8(256) would wrap to 0 and send a
        // different kind.
        if (!okKind || kind > 255 || !okX || !okY)
            return CommandReply::failure(
                QStringLiteral("usage: touch KIND X Y (KIND 0-255, X and Y numbers)"));
        return fromResult(device.sendTouch(quint8(kind), x, y));
    }
    if (word == QLatin1String("text")) {
        // Everything after "text " is the message, inner spaces included.
        const QString trimmed = line.trimmed();
        // The text is cut from the whole line because "text " is five characters: "text a  b"
        // sends "a  b". A bare "text" has four and sends an empty message.
        return fromResult(device.sendText(trimmed.size() > 5 ? trimmed.mid(5) : QString()));
    }
    if (word == QLatin1String("screen")) {
        QSize size;
        if (!parseSize(rest, size))
            return CommandReply::failure(QStringLiteral("usage: screen WIDTHxHEIGHT"));
        return fromResult(device.setScreen(size));
    }
    if (word == QLatin1String("model")) {
        if (rest.isEmpty()) return CommandReply::failure(QStringLiteral("usage: model TEXT"));
        return fromResult(device.setModel(rest));
    }
    if (word == QLatin1String("snapshot")) {
        if (rest.isEmpty()) return CommandReply::failure(QStringLiteral("usage: snapshot PATH"));
        return fromResult(device.snapshot(rest));
    }
    if (word == QLatin1String("disconnect")) return fromResult(device.disconnectCurrent());
    if (word == QLatin1String("quit")) {
        CommandReply r;
        r.quit = true;
        return r;
    }
    // The callers in this file skip blank lines, so this answers a direct call with one.
    if (word.isEmpty()) return CommandReply::failure(QStringLiteral("empty command"));
    return CommandReply::failure(QStringLiteral("unknown command %1").arg(word));
}

// ---- stdin ----

StdinControl::StdinControl(Device& device, EventLog& log, QObject* parent)
    : QObject(parent), m_device(device), m_log(log),
      m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this)) {
    // stdin stays blocking (it may be the user's terminal, shared with the shell): the
    // notifier only fires when a read will return at once.
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinControl::readInput);
}

// Does one read per notification, since a second read on the blocking stdin could hang the event
// loop. Input is kept in m_pending until a newline completes it: "sta" followed by "tus\nqu" runs
// "status" and keeps "qu".
void StdinControl::readInput() {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // At end of input the descriptor stays readable, so an enabled notifier would fire without
        // pause.
        m_notifier->setEnabled(false);
        return;
    }
    // An interrupted or empty read is no error; the notifier fires again when there is input.
    if (n < 0) return;
    m_pending.append(buf, n);
    qsizetype nl;
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        // Decoding waits for the whole line, so a UTF-8 character split between two reads is not
        // damaged.
        const QString line = QString::fromUtf8(m_pending.left(nl)).trimmed();
        m_pending.remove(0, nl + 1);
        if (line.isEmpty()) continue;
        const CommandReply reply = runCommand(m_device, line);
        for (const QByteArray& l : reply.lines)
            m_log.writeLine(l);
        m_log.writeLine(reply.finalLine());
        if (reply.quit) {
            emit quitRequested();
            return;
        }
    }
}

// ---- control socket ----

SocketControl::SocketControl(Device& device, QObject* parent)
    : QObject(parent), m_device(device), m_server(new QLocalServer(this)) {
    // Restricts the socket to the user running the process. The option takes effect in listen(),
    // so it has to be set before that.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection())
            serve(client);
    });
}

bool SocketControl::listen(const QString& path, QString& error) {
    // A socket file left by an earlier run would make the listen fail.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        error = QStringLiteral("cannot listen on control socket %1: %2").arg(path, m_server->errorString());
        return false;
    }
    return true;
}

void SocketControl::serve(QLocalSocket* client) {
    // The server owns its pending sockets; reparenting moves this one here, and the disconnected
    // signal then frees it.
    client->setParent(this);
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client] {
        // One readyRead can carry several lines, so all complete ones are answered now; a partial
        // line stays in the socket's buffer until more arrives.
        while (client->canReadLine()) {
            const QString line = QString::fromUtf8(client->readLine()).trimmed();
            if (line.isEmpty()) continue;
            const CommandReply reply = runCommand(m_device, line);
            for (const QByteArray& l : reply.lines)
                client->write(l + '\n');
            client->write(reply.finalLine() + '\n');
            if (reply.quit) {
                // The answer must be out before the process ends.
                client->flush();
                // Waits at most one second, so a client that does not read cannot hold up the exit
                // for longer.
                client->waitForBytesWritten(1000);
                emit quitRequested();
                return;
            }
        }
        // A client that never sends a newline must not grow our buffer without end.
        if (client->bytesAvailable() > 64 * 1024) {
            client->write("error: line too long\n");
            // QLocalSocket writes out pending data before it closes, so the error line above can
            // still reach the client.
            client->disconnectFromServer();
        }
    });
}

// ---- script ----

ScriptRunner::ScriptRunner(Device& device, EventLog& log, QObject* parent)
    : QObject(parent), m_device(device), m_log(log) {}

bool ScriptRunner::load(const QString& path, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot read script %1: %2").arg(path, file.errorString());
        return false;
    }
    // A trailing newline leaves an empty last element: "a\nb\n" gives three lines. step() skips
    // it, but the count in "script-started" includes it.
    m_lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return true;
}

void ScriptRunner::start() {
    // Later calls do nothing, so a script is neither restarted nor stepped twice in parallel.
    if (m_started) return;
    m_started = true;
    m_log.emitEvent("script-started", {{"lines", int(m_lines.size())}});
    QTimer::singleShot(0, this, &ScriptRunner::step);
}

// Runs lines until a sleep, a quit or the end. A sleep arms a timer that calls this method again,
// and m_next, already moved past the sleep line, tells it where to go on.
void ScriptRunner::step() {
    while (m_next < m_lines.size()) {
        const int number = m_next + 1;
        const QString line = m_lines[m_next++].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const auto [word, rest] = splitCommand(line);
        // Handled here because runCommand has no sleep; the pause returns to the event loop, so
        // the device keeps serving its connection meanwhile.
        if (word == QLatin1String("sleep")) {
            bool ok = false;
            const int ms = rest.toInt(&ok);
            if (!ok || ms < 0) {
                m_log.emitEvent("error",
                                {{"message", QStringLiteral("script line %1: bad sleep").arg(number)}});
                continue;
            }
            QTimer::singleShot(ms, this, &ScriptRunner::step);
            return;
        }
        const CommandReply reply = runCommand(m_device, line);
        for (const QByteArray& l : reply.lines)
            m_log.writeLine(l);
        // Unlike the other routes, a script writes no final "ok" line; a failure becomes an error
        // event with the line number counted from 1.
        if (!reply.ok)
            m_log.emitEvent("error",
                            {{"message", QStringLiteral("script line %1: %2").arg(number).arg(reply.error)}});
        if (reply.quit) {
            emit quitRequested();
            return;
        }
    }
    m_log.emitEvent("script-done");
}

} // namespace velmora::device
