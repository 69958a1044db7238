#pragma once

#include "AvahiHandles.h"
#include "AvahiQtPoll.h"

#include <QObject>
#include <QString>
#include <functional>

namespace velmora::avahi {

// Publishes one DNS-SD service through avahi-daemon, on the Qt event loop. Waits for a daemon that is not
// there yet and publishes again after the daemon restarts. The service is withdrawn when this goes.
class AvahiServicePublisher : public QObject {
    Q_OBJECT
  public:
    struct Handlers {
        std::function<void(const QString& name)> published;
        std::function<void(const QString& error)> failed;
    };

    AvahiServicePublisher(QString name, QString type, quint16 port, Handlers handlers);
    ~AvahiServicePublisher() override;

    void start();

  private:
    static void onClient(AvahiClient* client, AvahiClientState state, void* self);
    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    void publish(AvahiClient* client);
    void fail(const QString& error);

    AvahiQtPoll m_poll;
    Client m_client;
    EntryGroup m_group;
    QString m_name;
    QString m_type;
    quint16 m_port;
    Handlers m_handlers;
};

} // namespace velmora::avahi
