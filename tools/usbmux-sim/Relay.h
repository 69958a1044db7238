#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

class QIODevice;
class QTimer;

namespace usbmuxsim {

// Copies bytes both ways between a client socket and a device endpoint socket until either
// side closes, then closes the other once what it was sent has been written.
// Both sockets must be QLocalSocket or QAbstractSocket; the relay does not own them.
class Relay : public QObject {
    Q_OBJECT
  public:
    // toDeviceFirst: bytes the client sent before the relay started (behind its request).
    Relay(QIODevice* client, QIODevice* device, const QByteArray& toDeviceFirst, QObject* parent);

    // Ends the relay at once, dropping unwritten bytes (the device went away).
    void abort(const QString& reason);

    qint64 bytesToDevice() const { return m_toDevice; }
    qint64 bytesToClient() const { return m_toClient; }

  signals:
    // Emitted once, from the event loop; closedBy is "client", "device" or the abort reason.
    void finished(const QString& closedBy);

  private:
    void pump(QIODevice* from, QIODevice* to, qint64& counter);
    void sideClosed(QIODevice* side);
    void finish(const QString& closedBy);

    QIODevice* m_client;
    QIODevice* m_device;
    qint64 m_toDevice = 0;
    qint64 m_toClient = 0;
    QString m_closedBy; // set once one side has closed
    bool m_finished = false;
    QTimer* m_lingerTimer;
};

// Signal helpers shared by the relay and the connect step: both socket kinds close alike,
// but through different classes.
void onSocketClosed(QIODevice* socket, QObject* context, const std::function<void()>& handler);
bool isSocketOpen(const QIODevice* socket);
void closeSocketGracefully(QIODevice* socket);
void abortSocket(QIODevice* socket);

} // namespace usbmuxsim
