#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace velmora {

// One Velmora per user: the first instance listens on a per-user socket; a later launch finds it,
// asks it to bring its window forward and ends.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/velmora-<uid>.socket (the temp dir when there is no runtime dir).
    static QString socketPath();

    // True when another instance answered and took the request.
    static bool notifyRunningInstance(int timeoutMs = 2000);

    // Starts listening; false with the reason when the socket cannot be made.
    bool listen(QString* why);

  signals:
    // A later launch asked for the window.
    void showRequested();

  private:
    QLocalServer* m_server = nullptr;
};

} // namespace velmora
