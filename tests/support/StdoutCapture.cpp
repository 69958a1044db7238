/*
 * Points file descriptor 1 at a temporary file, which also catches writes that bypass stdio, and
 * restores it at the end. stdout is flushed before each switch and each read, because text still
 * in its buffer would land on the wrong side or be missed.
 */
#include "StdoutCapture.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::test {

StdoutCapture::StdoutCapture() {
    m_path = m_dir.filePath(QStringLiteral("stdout.txt"));
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    const int fd = open(m_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    if (m_saved >= 0) {
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        // Descriptor 1 is the real output again, so this echo does not go back into the file.
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
    }
}

QStringList StdoutCapture::lines() const {
    std::fflush(stdout);
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList StdoutCapture::startingWith(const QString& prefix) const {
    QStringList result;
    for (const QString& line : lines())
        if (line.startsWith(prefix)) result << line;
    return result;
}

} // namespace velmora::test
