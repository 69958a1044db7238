#pragma once

#include "Device.h"
#include "Plist.h"

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <map>
#include <set>

namespace usbmuxsim {

class MuxClient;

// Writes one observation as a JSON line on stdout: {"event":name, ...fields}.
void writeEvent(const QString& name, QJsonObject fields = {});

// The daemon: accepts clients on the usbmuxd socket, keeps the simulated devices, broadcasts
// attach and detach to listening clients, and runs the line commands that change devices.
class MuxDaemon : public QObject {
    Q_OBJECT
  public:
    explicit MuxDaemon(PlistFormat format, QObject* parent = nullptr);
    ~MuxDaemon() override;

    // Takes over socketPath (a stale socket file is removed; a live daemon there is not)
    // and, if controlPath is not empty, serves line commands there.
    bool listen(const QString& socketPath, const QString& controlPath, QString* why);
    // Closes both sockets and removes their files.
    void shutdown();

    // Runs one command line and returns its answer: "ok[ ...]" or "error: <why>".
    QString runCommand(const QString& line, const QString& source);
    QString attach(const Device& device);
    QString detach(quint32 deviceId);

    // For clients.
    const Device* device(quint32 id) const;
    PlistFormat format() const { return m_format; }
    void startListening(MuxClient* client, quint32 tag);
    Plist deviceList() const;

  signals:
    void quitRequested();

  private:
    void acceptClients();
    void acceptControl();
    void broadcast(plist_t message);

    PlistFormat m_format;
    QLocalServer m_server;
    QLocalServer m_control;
    std::map<quint32, Device> m_devices;
    std::set<MuxClient*> m_clients;
    quint64 m_nextClientId = 1;
};

} // namespace usbmuxsim
