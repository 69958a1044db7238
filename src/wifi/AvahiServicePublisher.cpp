/*
 * Registers one service in an Avahi entry group and keeps it registered as the daemon changes
 * state. start() makes the client; when that runs, publish() fills and commits the group, and
 * onGroup() passes the outcome to the handlers. A host rename empties the group so that the next
 * running state fills it again, while a client failure discards both group and client and starts
 * over.
 */
#include "AvahiServicePublisher.h"

#include <avahi-common/error.h>

namespace velmora::avahi {

namespace {
QString errorText(int code) {
    return QString::fromUtf8(avahi_strerror(code));
}
} // namespace

AvahiServicePublisher::AvahiServicePublisher(QString name, QString type, quint16 port, Handlers handlers)
    : m_name(std::move(name)), m_type(std::move(type)), m_port(port), m_handlers(std::move(handlers)) {}

AvahiServicePublisher::~AvahiServicePublisher() {
    // The group belongs to the client and is freed before it.
    m_group.reset();
    m_client.reset();
}

void AvahiServicePublisher::start() {
    int error = 0;
    AvahiClient* client =
        avahi_client_new(m_poll.api(), AVAHI_CLIENT_NO_FAIL, &AvahiServicePublisher::onClient, this, &error);
    if (!client) {
        fail(errorText(error));
        return;
    }
    m_client.reset(client);
}

void AvahiServicePublisher::onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiServicePublisher*>(self);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // The client comes from the callback because m_client may not be set until
        // avahi_client_new() returns.
        me->publish(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host is being renamed: publish again once it runs.
        if (me->m_group) avahi_entry_group_reset(me->m_group.get());
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    case AVAHI_CLIENT_FAILURE: {
        const QString error = errorText(avahi_client_errno(client));
        // Queued because a client cannot be freed inside its own callback; with me as context, the
        // call is dropped if the publisher is destroyed first.
        QMetaObject::invokeMethod(
            me,
            [me, error] {
                me->m_group.reset();
                me->m_client.reset();
                me->fail(error);
                me->start(); // waits for the daemon to come back
            },
            Qt::QueuedConnection);
        break;
    }
    }
}

void AvahiServicePublisher::publish(AvahiClient* client) {
    if (!m_group) {
        AvahiEntryGroup* group = avahi_entry_group_new(client, &AvahiServicePublisher::onGroup, this);
        if (!group) {
            fail(errorText(avahi_client_errno(client)));
            return;
        }
        m_group.reset(group);
    }
    // RUNNING can arrive while the service is already in the group, and then nothing is added
    // twice. After a rename the reset has emptied the group, so the same path adds the service
    // again.
    if (!avahi_entry_group_is_empty(m_group.get())) return;
    const QByteArray name = m_name.toUtf8(), type = m_type.toUtf8();
    // The null domain and host let the daemon use its defaults, and the last null ends an empty
    // list of TXT entries.
    int rc = avahi_entry_group_add_service(m_group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), name.constData(), type.constData(), nullptr,
                                           nullptr, m_port, nullptr);
    // Nothing is announced before the commit, and its success only means that registration has
    // begun: onGroup() hears of the result.
    if (rc >= 0) rc = avahi_entry_group_commit(m_group.get());
    if (rc < 0) fail(errorText(rc));
}

void AvahiServicePublisher::onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* me = static_cast<AvahiServicePublisher*>(self);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // This runs again each time the service is registered anew, so the handler must accept
        // repeated calls.
        if (me->m_handlers.published) me->m_handlers.published(me->m_name);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        me->fail(QStringLiteral("another service already has the name %1").arg(me->m_name));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        // The group is asked for its client, as m_client may still be empty at this point.
        me->fail(errorText(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void AvahiServicePublisher::fail(const QString& error) {
    if (m_handlers.failed) m_handlers.failed(error);
}

} // namespace velmora::avahi
