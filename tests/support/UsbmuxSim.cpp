/*
 * Runs the daemon as a child process, sends it commands and collects the events it reports.
 * start() must succeed first: it launches the program with its output going to files in the
 * temporary directory and returns once the "ready" event is there. Events flow from the output
 * file through readNewEvents() into two lists, the full history for events() and the untaken ones,
 * from which the waits remove what they match. Commands go through the control socket, which
 * returns the answer directly, or through stdin, where the answer shows up as an event.
 */
#include "UsbmuxSim.h"

#include "TestPaths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>

namespace velmora::test {

namespace {

// How often waits look at the event file; short, so a wait ends soon after its event.
constexpr int kPollMs = 5;

} // namespace

UsbmuxSim::UsbmuxSim() = default;

// This body runs before the members are destroyed, so the daemon has had its chance to end before
// m_dir removes the files it uses. It gets 3 seconds to react to the polite request, then it is
// killed.
UsbmuxSim::~UsbmuxSim() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate(); // lets it remove its socket files
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

QString UsbmuxSim::socketPath() const {
    return m_dir.filePath(QStringLiteral("usbmuxd"));
}

QString UsbmuxSim::controlPath() const {
    return m_dir.filePath(QStringLiteral("control"));
}

QString UsbmuxSim::tempDir() const {
    return m_dir.path();
}

// timeoutMs bounds the launch and the wait for "ready" separately, so with the default 10000 a
// call can take close to 20 seconds before it gives up.
bool UsbmuxSim::start(const QStringList& extraArgs, QString* whyNot, int timeoutMs) {
    auto fail = [whyNot](const QString& why) {
        if (whyNot) *whyNot = why;
        return false;
    };
    if (!m_dir.isValid()) return fail(QStringLiteral("no temporary directory: ") + m_dir.errorString());
    if (m_process.state() != QProcess::NotRunning) return fail(QStringLiteral("already started"));
    const QString program = toolPath(QStringLiteral("usbmux-sim"));
    if (!QFileInfo(program).isExecutable()) return fail(program + QStringLiteral(" is not built"));

    const QString stdoutPath = m_dir.filePath(QStringLiteral("events.jsonl"));
    m_process.setStandardOutputFile(stdoutPath);
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.txt")));
    m_process.start(program, QStringList{QStringLiteral("--socket"), socketPath(),
                                         QStringLiteral("--control"), controlPath()} +
                                 extraArgs);
    if (!m_process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString()));
    // Launching the process creates the output file, so it can be opened for reading only after
    // waitForStarted().
    m_stdout.setFileName(stdoutPath);
    if (!m_stdout.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(stdoutPath, m_stdout.errorString()));
    if (!waitForEvent(QStringLiteral("ready"), timeoutMs))
        return fail(QStringLiteral("usbmux-sim did not get ready: ") + stderrText());
    return true;
}

// Each call makes its own connection, and one deadline covers both connecting and reading the
// answer.
QString UsbmuxSim::command(const QString& line, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(controlPath());
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return QStringLiteral("error: harness: cannot reach the control socket: ") + socket.errorString();
    socket.write(line.toUtf8() + '\n');
    QByteArray answer;
    // The answer may arrive in pieces, so reading goes on until the newline. Bytes already
    // buffered are taken without waiting, since waitForReadyRead() reports only new data.
    while (!answer.contains('\n')) {
        if (deadline.hasExpired() ||
            (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime()))))
            return QStringLiteral("error: harness: no answer to \"%1\"").arg(line);
        answer += socket.readAll();
    }
    return QString::fromUtf8(answer.left(answer.indexOf('\n')));
}

bool UsbmuxSim::stdinCommand(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    if (m_process.write(bytes) != bytes.size()) return false;
    // waitForBytesWritten() also returns false when nothing is left to write, so an empty buffer
    // counts as success.
    return m_process.waitForBytesWritten(5000) || m_process.bytesToWrite() == 0;
}

void UsbmuxSim::readNewEvents() {
    if (!m_stdout.isOpen()) return;
    // A read can end in the middle of a line. The rest stays in m_partialLine for the next call:
    // after {"a":1}, a newline and {"b, one event is stored and {"b is kept.
    m_partialLine += m_stdout.readAll();
    qsizetype newline;
    while ((newline = m_partialLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_partialLine.left(newline);
        m_partialLine.remove(0, newline + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) continue; // not an event; the daemon writes nothing else there
        m_allEvents.append(doc.object());
        m_untaken.append(doc.object());
    }
}

std::optional<QJsonObject> UsbmuxSim::takeMatch(const std::function<bool(const QJsonObject&)>& match) {
    // The oldest match wins and the others keep their order: with A, B and C untaken, a wait for B
    // leaves A and C.
    for (qsizetype i = 0; i < m_untaken.size(); ++i) {
        if (match(m_untaken[i])) return m_untaken.takeAt(i);
    }
    return std::nullopt;
}

std::optional<QJsonObject> UsbmuxSim::waitForEvent(const QString& eventName, int timeoutMs) {
    return waitForEvent(
        [eventName](const QJsonObject& e) { return e.value(QStringLiteral("event")) == eventName; },
        timeoutMs);
}

std::optional<QJsonObject> UsbmuxSim::waitForEvent(const std::function<bool(const QJsonObject&)>& match,
                                                   int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readNewEvents();
        if (auto found = takeMatch(match)) return found;
        if (m_process.state() == QProcess::NotRunning) {
            readNewEvents(); // the last lines it wrote before it ended
            return takeMatch(match);
        }
        // Checked only after a look at the file, so even a timeout of 0 finds an event that is
        // already written.
        if (deadline.hasExpired()) return std::nullopt;
        // The client under test shares this thread: let it run between looks.
        QCoreApplication::processEvents();
        // Doubles as the pause between looks and as the check that the daemon still runs.
        m_process.waitForFinished(int(qMin<qint64>(kPollMs, deadline.remainingTime())));
    }
}

QList<QJsonObject> UsbmuxSim::events() {
    readNewEvents();
    return m_allEvents;
}

QString UsbmuxSim::stderrText() const {
    QFile file(m_dir.filePath(QStringLiteral("stderr.txt")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

bool UsbmuxSim::stop(int timeoutMs) {
    // A daemon that is not running gives false, so a second stop() does not repeat the first one's
    // success. After a timeout the process is left running, and the destructor deals with it.
    if (m_process.state() == QProcess::NotRunning) return false;
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs)) return false;
    readNewEvents();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool UsbmuxSim::isRunning() const {
    return m_process.state() != QProcess::NotRunning;
}

} // namespace velmora::test
