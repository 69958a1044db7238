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

    AvahiQtPoll poll_;
    Client client_;
    EntryGroup group_;
    QString name_;
    QString type_;
    quint16 port_;
    Handlers handlers_;
};

} // namespace velmora::avahi
