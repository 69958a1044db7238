#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velmora::test {

// Sends the process's standard output (fd 1) to a file while it lives, so a test can read the
// lines the system writes; what was written is echoed to the real output at the end.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    QStringList lines() const;
    int count(const QString& line) const { return int(lines().count(line)); }
    bool has(const QString& line) const { return count(line) > 0; }
    // Lines that start with the prefix.
    QStringList startingWith(const QString& prefix) const;

  private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_saved = -1;
};

} // namespace velmora::test
