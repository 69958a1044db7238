/*
 * Runs one device process and talks to it over files, a socket and its stdin. The device's stdout
 * goes to a file in the temp dir, which poll() alone reads; it turns the growing text into
 * events_, and the waits, events() and output() all go through it. start() hands out an object
 * only once the "listening" event has given the endpoint, so a caller can connect at once.
 * Commands travel over the control socket, opened on first use, or over stdin, whose answers come
 * back on stdout. The destructor and terminate() both end in stop(), which decides the exit code.
 */
#include "DeviceSim.h"

#include "TestPaths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>

namespace velmora::test {

namespace {
// Does nothing without an application object, so the waits also work in a test that has none.
void pumpEvents() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
} // namespace

std::unique_ptr<DeviceSim> DeviceSim::start(const Options& options, QString* why) {
    std::unique_ptr<DeviceSim> sim(new DeviceSim);
    sim->expectCleanExit_ = options.expectCleanExit;
    sim->dir_ = std::make_unique<QTemporaryDir>();
    if (!sim->dir_->isValid()) {
        if (why) *why = QStringLiteral("cannot create a temp dir");
        return nullptr;
    }
    const QString dir = sim->dir_->path();
    sim->controlPath_ = dir + QStringLiteral("/control.sock");
    sim->stderrPath_ = dir + QStringLiteral("/stderr.log");
    const QString stdoutPath = dir + QStringLiteral("/events.jsonl");
    const QString listen = options.unixEndpoint
                               ? QStringLiteral("unix:") + dir + QStringLiteral("/device.sock")
                               : QStringLiteral("tcp:0");

    sim->process_ = std::make_unique<QProcess>();
    sim->process_->setProgram(toolPath(QStringLiteral("velmora-device")));
    sim->process_->setArguments(
        QStringList{QStringLiteral("--listen"), listen, QStringLiteral("--control"), sim->controlPath_} +
        options.args);
    sim->process_->setStandardOutputFile(stdoutPath);
    sim->process_->setStandardErrorFile(sim->stderrPath_);
    // Headless: never reach for a display, even when the test runs under one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    sim->process_->setProcessEnvironment(env);
    sim->process_->start();
    if (!sim->process_->waitForStarted(options.startTimeoutMs)) {
        if (why)
            *why = QStringLiteral("cannot start %1: %2")
                       .arg(sim->process_->program(), sim->process_->errorString());
        return nullptr;
    }
    // Only the name is set here; poll() opens the file on its first call and keeps it open, so the
    // read position carries over from call to call.
    sim->stdout_.setFileName(stdoutPath);

    // Returning null below destroys sim, so its destructor stops the device and, with
    // expectCleanExit, judges its exit as well.
    const auto listening = sim->waitForEvent(QStringLiteral("listening"), options.startTimeoutMs);
    if (!listening) {
        if (why) *why = QStringLiteral("the device did not report listening:\n%1").arg(sim->output());
        return nullptr;
    }
    // "tcp:40123" gives port 40123, since mid(4) drops "tcp:"; "unix:/tmp/x" gives the path
    // "/tmp/x". The other field keeps its default.
    sim->endpoint_ = listening->value(QStringLiteral("endpoint")).toString();
    if (sim->endpoint_.startsWith(QLatin1String("tcp:")))
        sim->port_ = quint16(sim->endpoint_.mid(4).toUInt());
    else if (sim->endpoint_.startsWith(QLatin1String("unix:")))
        sim->socketPath_ = sim->endpoint_.mid(5);
    return sim;
}

DeviceSim::~DeviceSim() {
    if (!process_) return;
    // A device that ended on its own (crash, sanitizer abort) is judged by its exit too.
    const bool judge = isRunning() || !stopped_;
    // judge has to be worked out before this call, because stop() sets stopped_. A device the test
    // stopped itself is not judged again: its exit code was already returned there.
    const int rc = stop(10000);
    if (expectCleanExit_ && judge && rc != 0)
        ADD_FAILURE() << "velmora-device did not quit cleanly (exit " << rc << "):\n"
                      << output().toStdString();
}

// Reads can end in the middle of a line, so the rest waits in partial_. If `{"event":"a"}` with
// its newline arrives followed by `{"ev`, one event is added and `{"ev` stays until its newline
// comes.
void DeviceSim::poll() {
    if (!stdout_.isOpen() && !stdout_.open(QIODevice::ReadOnly)) return;
    const QByteArray fresh = stdout_.readAll();
    if (fresh.isEmpty()) return;
    rawOutput_ += fresh;
    partial_ += fresh;
    qsizetype nl;
    while ((nl = partial_.indexOf('\n')) >= 0) {
        const QByteArray line = partial_.left(nl);
        partial_.remove(0, nl + 1);
        // Replies to stdin commands ("ok") share stdout; only JSON objects are events.
        if (!line.startsWith('{')) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // A line that starts with a brace but does not parse is left out of the events; it can
        // still be seen in rawOutput_.
        if (doc.isObject()) events_.append(doc.object());
    }
}

QList<QJsonObject> DeviceSim::events() {
    poll();
    return events_;
}

std::optional<QJsonObject> DeviceSim::waitForEvent(const QString& name, int timeoutMs, qsizetype from) {
    return waitForEvent(
        [&name](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == name; },
        timeoutMs, from);
}

std::optional<QJsonObject> DeviceSim::waitForEvent(const Predicate& predicate, int timeoutMs,
                                                   qsizetype from) {
    QDeadlineTimer deadline(timeoutMs);
    // The index carries on across rounds, so the predicate sees each event once. With three events
    // so far and `from` 3, only the fourth or a later one can match, which is how a test skips
    // what happened before its own action.
    qsizetype checked = qMax<qsizetype>(from, 0);
    for (;;) {
        // Read the exit state before the output, so the last lines of a device that just
        // exited are still looked at once.
        const bool running = isRunning();
        poll();
        for (; checked < events_.size(); ++checked)
            if (predicate(events_[checked])) return events_[checked];
        if (!running || deadline.hasExpired()) return std::nullopt;
        // Objects of the test that live on this thread's event loop would otherwise stand still
        // during the wait, and the device may be waiting for them.
        pumpEvents();
        QThread::msleep(2);
    }
}

DeviceSim::Reply DeviceSim::command(const QString& line, int timeoutMs) {
    Reply reply;
    QDeadlineTimer deadline(timeoutMs);
    // The connection is kept between commands. abort() brings a socket that was closed or only
    // half connected back to a state from which it can connect.
    if (control_.state() != QLocalSocket::ConnectedState) {
        control_.abort();
        control_.connectToServer(controlPath_);
        if (!control_.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 0)))) {
            reply.error = QStringLiteral("cannot reach the control socket: %1").arg(control_.errorString());
            return reply;
        }
    }
    control_.write(line.toUtf8() + '\n');
    control_.flush();
    for (;;) {
        while (control_.canReadLine()) {
            const QString answer = QString::fromUtf8(control_.readLine()).trimmed();
            if (answer == QLatin1String("ok")) {
                reply.ok = true;
                return reply;
            }
            // The prefix is seven characters long, so "error: bad size" leaves "bad size".
            if (answer.startsWith(QLatin1String("error: "))) {
                reply.error = answer.mid(7);
                return reply;
            }
            reply.lines.append(answer);
        }
        // Checked only after the lines that have arrived are used up, so an answer already here
        // wins over the deadline.
        if (deadline.hasExpired()) {
            reply.error = QStringLiteral("no answer to \"%1\" in time").arg(line);
            return reply;
        }
        // Waits in slices of 1 to 100 ms. A slice that ends without data is no error while the
        // socket is still connected; the loop then goes back to the deadline.
        if (!control_.waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, 100))) &&
            control_.state() != QLocalSocket::ConnectedState) {
            reply.error = QStringLiteral("control socket closed");
            return reply;
        }
    }
}

bool DeviceSim::writeStdin(const QString& line) {
    if (!isRunning()) return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (process_->write(bytes) != bytes.size()) return false;
    // waitForBytesWritten() also returns false when nothing is left to write, so an empty buffer
    // counts as success.
    return process_->waitForBytesWritten(5000) || process_->bytesToWrite() == 0;
}

bool DeviceSim::isRunning() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

int DeviceSim::stop(int timeoutMs) {
    if (!process_) return -1;
    stopped_ = true;
    if (isRunning()) {
        // The reply is ignored, since the exit of the process is what counts. The timeout applies
        // to each step by itself, so stop(5000) can take about 10 s before it kills a silent
        // device.
        command(QStringLiteral("quit"), timeoutMs);
        if (!process_->waitForFinished(timeoutMs)) {
            process_->kill();
            process_->waitForFinished(timeoutMs);
            control_.abort();
            poll();
            return -1;
        }
    }
    control_.abort();
    // Takes in what the device wrote just before it ended, so events() and output() are complete
    // after stop().
    poll();
    if (process_->exitStatus() != QProcess::NormalExit) return -1;
    return process_->exitCode();
}

int DeviceSim::terminate(int timeoutMs) {
    if (!process_) return -1;
    if (isRunning()) {
        process_->terminate();
        // A device that does not react to SIGTERM still gets "quit" and then SIGKILL through
        // stop(). One that has ended only has its socket closed and its exit code read there.
        if (!process_->waitForFinished(timeoutMs)) return stop(timeoutMs);
    }
    return stop(timeoutMs);
}

QString DeviceSim::output() {
    poll();
    QFile err(stderrPath_);
    QByteArray errText;
    if (err.open(QIODevice::ReadOnly)) errText = err.readAll();
    return QString::fromUtf8(rawOutput_) + QStringLiteral("\n--- stderr ---\n") + QString::fromUtf8(errText);
}

} // namespace velmora::test
