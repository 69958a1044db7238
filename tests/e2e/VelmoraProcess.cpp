/*
 * Runs the program under test with private config and runtime folders and turns its output into
 * lines that a test can wait for. The constructor prepares the folders and env_, which start() and
 * both runOnce() forms hand to the process they launch. start() sends the output to a file, and
 * poll() reads what has been added since the last time, so lines(), output() and waitForLine() all
 * see the same growing list. A process started with start() is the one that stop(), kill() and
 * signal() act on, while runOnce() uses a separate process and leaves the collected lines alone.
 */
#include "VelmoraProcess.h"

#include "Wait.h"

#include <QDir>
#include <signal.h>

namespace velmora::test {

VelmoraProcess::VelmoraProcess() : env_(QProcessEnvironment::systemEnvironment()) {
    QDir().mkpath(configHome());
    QDir().mkpath(runtimeDir());
    // The XDG base directory specification asks for a runtime directory that only its owner can
    // use (mode 0700), while mkpath() leaves the mode to the umask.
    QFile::setPermissions(runtimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    // Qt 6.8 asks the desktop portal for its version at start and leaks the answer's watcher when the
    // process ends first, as a relaunch that hands over does; LeakSanitizer would fail the run for it.
    env_.insert(QStringLiteral("QT_NO_XDG_DESKTOP_PORTAL"), QStringLiteral("1"));
}

VelmoraProcess::~VelmoraProcess() {
    // A test that fails early leaves its process running; it still gets SIGTERM and five seconds
    // to shut down before it is killed.
    if (isRunning()) stop(5000);
}

QString VelmoraProcess::binaryPath() {
    return QStringLiteral(VELMORA_BINARY_DIR "/src/app/velmora");
}

void VelmoraProcess::setCommand(const QString& program, const QStringList& leadingArguments) {
    program_ = program;
    leadingArguments_ = leadingArguments;
}

bool VelmoraProcess::start(const QStringList& arguments, QString* why) {
    process_.setProcessEnvironment(env_);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // With merged channels standard error goes to this file as well, so both streams keep their
    // order.
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("velmora.out")));
    process_.start(program_, leadingArguments_ + arguments);
    if (!process_.waitForStarted(10000)) {
        *why = process_.errorString();
        return false;
    }
    out_.setFileName(dir_.filePath(QStringLiteral("velmora.out")));
    return true;
}

void VelmoraProcess::poll() {
    // Before start() the file has no name and cannot be opened, which simply means there are no
    // lines yet.
    if (!out_.isOpen() && !out_.open(QIODevice::ReadOnly)) return;
    partial_ += out_.readAll();
    qsizetype nl;
    // Lines are cut as bytes and decoded afterwards, so a UTF-8 character split between two reads
    // stays whole. If one read ends in "[App] Li" and the next brings "nk up\n", a single line
    // "[App] Link up" is added.
    while ((nl = partial_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(partial_.left(nl)));
        partial_.remove(0, nl + 1);
    }
}

QStringList VelmoraProcess::lines() {
    poll();
    return lines_;
}

QString VelmoraProcess::output() {
    return lines().join(QLatin1Char('\n')) + QLatin1Char('\n') + QString::fromUtf8(partial_);
}

std::optional<QString> VelmoraProcess::waitForLine(const QRegularExpression& pattern, int timeoutMs,
                                                   int from) {
    std::optional<QString> found;
    waitUntil(
        [&] {
            poll();
            for (int i = from; i < lines_.size(); ++i) {
                if (pattern.match(lines_[i]).hasMatch()) {
                    found = lines_[i];
                    return true;
                }
            }
            // Also ends the wait when the process is gone; found is then empty and the test fails
            // without sitting out the timeout.
            return !isRunning();
        },
        timeoutMs);
    return found;
}

void VelmoraProcess::kill() {
    if (!isRunning()) return;
    process_.kill();
    process_.waitForFinished(5000);
    poll();
}

int VelmoraProcess::stop(int timeoutMs) {
    if (!isRunning()) return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    ::kill(pid_t(process_.processId()), SIGTERM);
    if (!waitUntil([&] { return !isRunning(); }, timeoutMs)) {
        process_.kill();
        process_.waitForFinished(3000);
        // Returned even though the process is gone by now: a shutdown that needed SIGKILL must not
        // pass for a normal exit.
        return -1;
    }
    poll();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void VelmoraProcess::signal(int signo) {
    if (isRunning()) ::kill(pid_t(process_.processId()), signo);
}

bool VelmoraProcess::waitForExit(int timeoutMs) {
    const bool ended = waitUntil([&] { return !isRunning(); }, timeoutMs);
    poll();
    return ended;
}

int VelmoraProcess::runOnce(const QStringList& arguments, QString* output, int timeoutMs) {
    return runOnce(arguments, output, nullptr, timeoutMs);
}

int VelmoraProcess::runOnce(const QStringList& arguments, QString* standardOutput, QString* standardError,
                            int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setProcessChannelMode(standardError ? QProcess::SeparateChannels : QProcess::MergedChannels);
    p.start(program_, leadingArguments_ + arguments);
    // False as well when the program could not be started; the callers' strings then keep their
    // old contents.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(3000);
        return -1;
    }
    if (standardOutput) *standardOutput = QString::fromUtf8(p.readAllStandardOutput());
    if (standardError) *standardError = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace velmora::test
