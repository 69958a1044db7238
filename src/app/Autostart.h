#pragma once

#include <QObject>
#include <QString>

namespace velmora {

// Starting Velmora with the session: the XDG autostart entry $XDG_CONFIG_HOME/autostart/velmora.desktop.
// The entry is the truth: enabled means it exists and is not hidden, whoever wrote it.
class Autostart : public QObject {
    Q_OBJECT
  public:
    // program: what the entry starts (default: defaultProgram()).
    explicit Autostart(QString program = QString(), QObject* parent = nullptr);

    static QString entryPath();
    // The velmora found on PATH (an installed one), else this executable by its absolute path.
    static QString defaultProgram();
    QString program() const { return m_program; }
    bool isEnabled() const;

    // Writes or removes the entry. False with the reason when the file system refuses.
    bool setEnabled(bool enabled, QString* error = nullptr);

  signals:
    // After every successful change made through this object.
    void changed();

  private:
    QString m_program;
};

} // namespace velmora
