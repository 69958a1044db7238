#include "AvahiServicePublisher.h"

#include <avahi-common/error.h>

namespace velmora::avahi {

namespace {
QString errorText(int code) {
    return QString::fromUtf8(avahi_strerror(code));
}
} // namespace

AvahiServicePublisher::AvahiServicePublisher(QString name, QString type, quint16 port, Handlers handlers)
    : name_(std::move(name)), type_(std::move(type)), port_(port), handlers_(std::move(handlers)) {}

AvahiServicePublisher::~AvahiServicePublisher() {
    group_.reset();
    client_.reset();
}

void AvahiServicePublisher::start() {
    int error = 0;
    AvahiClient* client =
        avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, &AvahiServicePublisher::onClient, this, &error);
    if (!client) {
        fail(errorText(error));
        return;
    }
    client_.reset(client);
}

void AvahiServicePublisher::onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiServicePublisher*>(self);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        me->publish(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host is being renamed: publish again once it runs.
        if (me->group_) avahi_entry_group_reset(me->group_.get());
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    case AVAHI_CLIENT_FAILURE: {
        const QString error = errorText(avahi_client_errno(client));
        QMetaObject::invokeMethod(
            me,
            [me, error] {
                me->group_.reset();
                me->client_.reset();
                me->fail(error);
                me->start(); // waits for the daemon to come back
            },
            Qt::QueuedConnection);
        break;
    }
    }
}

void AvahiServicePublisher::publish(AvahiClient* client) {
    if (!group_) {
        AvahiEntryGroup* group = avahi_entry_group_new(client, &AvahiServicePublisher::onGroup, this);
        if (!group) {
            fail(errorText(avahi_client_errno(client)));
            return;
        }
        group_.reset(group);
    }
    if (!avahi_entry_group_is_empty(group_.get())) return;
    const QByteArray name = name_.toUtf8(), type = type_.toUtf8();
    int rc =
        avahi_entry_group_add_service(group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      name.constData(), type.constData(), nullptr, nullptr, port_, nullptr);
    if (rc >= 0) rc = avahi_entry_group_commit(group_.get());
    if (rc < 0) fail(errorText(rc));
}

void AvahiServicePublisher::onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* me = static_cast<AvahiServicePublisher*>(self);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (me->handlers_.published) me->handlers_.published(me->name_);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        me->fail(QStringLiteral("another service already has the name %1").arg(me->name_));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        me->fail(errorText(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void AvahiServicePublisher::fail(const QString& error) {
    if (handlers_.failed) handlers_.failed(error);
}

} // namespace velmora::avahi
