/*
 * Turns launching at login on and off by keeping one desktop entry file in the user's autostart
 * folder. The file itself is the only state: isEnabled parses it afresh on each call, so edits by
 * a desktop or the user show up at once. setEnabled removes it or writes it whole, with the
 * program path chosen at construction and quoted for the Exec line. A successful call ends in
 * changed(), a failed one in false and a reason.
 */
#include "Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace velmora {

namespace {
// Desktop entries quote arguments with double quotes and escape a few characters inside them.
QString quotedExec(const QString& program) {
    // Backslashes go first, or the ones added by the later replacements would be doubled too. A
    // path /opt/a$b comes out as "/opt/a\$b", quotes included.
    QString escaped = program;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('`'), QStringLiteral("\\`"))
        .replace(QLatin1Char('$'), QStringLiteral("\\$"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

Autostart::Autostart(QString program, QObject* parent) : QObject(parent), m_program(std::move(program)) {
    if (m_program.isEmpty()) m_program = defaultProgram();
}

QString Autostart::defaultProgram() {
    // The entry outlives this process and maybe the build folder it runs from, so an installed velmora wins.
    const QString installed = QStandardPaths::findExecutable(QStringLiteral("velmora"));
    if (!installed.isEmpty()) return QFileInfo(installed).absoluteFilePath();
    return QCoreApplication::applicationFilePath();
}

QString Autostart::entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/velmora.desktop");
}

bool Autostart::isEnabled() const {
    const QString path = entryPath();
    if (!QFileInfo::exists(path)) return false;
    // Hidden=true is how a user or a desktop switches an entry off without deleting it.
    QFile file(path);
    // An entry that exists but can't be read counts as disabled.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Keys count only inside this group; a Hidden=true under another heading, such as an
            // action's, is ignored.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QStringLiteral("Hidden") &&
            value.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
            return false;
    }
    // A missing Hidden key, or one with a value other than true, leaves the entry enabled.
    return true;
}

bool Autostart::setEnabled(bool enabled, QString* error) {
    const QString path = entryPath();
    if (!enabled) {
        // With no entry there is nothing to remove, so disabling twice succeeds and still emits
        // changed().
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            if (error) *error = QStringLiteral("cannot remove %1").arg(path);
            return false;
        }
        emit changed();
        return true;
    }
    // QSaveFile doesn't create folders, and a fresh account may have no autostart folder yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error) *error = QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // Writes go to a temporary file that replaces the entry only in commit(), so a failure leaves
    // the old entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error) *error = file.errorString();
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Velmora\n"
                                         "Comment=Use your iPad as a second display\n"
                                         "Exec=%1\n"
                                         "Icon=io.velmora.Velmora\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExec(m_program));
    file.write(entry.toUtf8());
    // An earlier write error also surfaces here, which is why write() needs no check of its own.
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    emit changed();
    return true;
}

} // namespace velmora
