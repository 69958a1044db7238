#include "AvahiBrowser.h"

#include <avahi-common/error.h>
#include <net/if.h>

namespace velmora::avahi {

namespace {
QString errorText(int code) {
    return QString::fromUtf8(avahi_strerror(code));
}
} // namespace

AvahiBrowser::AvahiBrowser() {
    publishResults_.setSingleShot(true);
    publishResults_.setInterval(0);
    QObject::connect(&publishResults_, &QTimer::timeout, this, [this] {
        if (handlers_.results) handlers_.results(results_);
    });
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    QObject::connect(&retry_, &QTimer::timeout, this, [this] { connectClient(); });
}

AvahiBrowser::~AvahiBrowser() {
    // Nobody is told any more: the owner is going.
    resolves_.clear();
    browser_.reset();
    client_.reset();
}

void AvahiBrowser::start(const QString& type, const QString& domain, Handlers handlers) {
    type_ = type;
    domain_ = domain;
    handlers_ = std::move(handlers);
    connectClient();
}

void AvahiBrowser::connectClient() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing, and says so with CONNECTING.
    AvahiClient* client =
        avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, &AvahiBrowser::onClient, this, &error);
    if (!client) {
        report(State::failed, errorText(error));
        retry_.start();
        return;
    }
    client_.reset(client);
}

void AvahiBrowser::onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        me->clientRunning(client);
        break;
    case AVAHI_CLIENT_CONNECTING:
        me->report(State::failed, errorText(AVAHI_ERR_NO_DAEMON));
        break;
    case AVAHI_CLIENT_FAILURE: {
        const QString error = errorText(avahi_client_errno(client));
        // The client cannot be freed from inside its own callback.
        const auto gone = [me, error] { me->clientGone(error); };
        QMetaObject::invokeMethod(me, gone, Qt::QueuedConnection);
        break;
    }
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        break; // the daemon renames its host; browsers stay valid
    }
}

void AvahiBrowser::clientRunning(AvahiClient* client) {
    if (browser_) return;
    const QByteArray type = type_.toUtf8();
    const QByteArray domain = domain_.toUtf8();
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                  domain.constData(), AvahiLookupFlags(0), &AvahiBrowser::onBrowse, this);
    if (!browser) {
        report(State::failed, errorText(avahi_client_errno(client)));
        return;
    }
    browser_.reset(browser);
    report(State::ready);
}

void AvahiBrowser::clientGone(const QString& error) {
    failResolves(error);
    browser_.reset();
    client_.reset();
    if (!results_.isEmpty()) {
        results_.clear();
        publishResults_.start();
    }
    report(State::failed, error);
    // Daemons get restarted: wait for this one to come back.
    connectClient();
}

void AvahiBrowser::onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                            AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE: {
        const ServiceEndpoint endpoint{int(interface), int(protocol), QString::fromUtf8(name),
                                       QString::fromUtf8(type), QString::fromUtf8(domain)};
        if (event == AVAHI_BROWSER_NEW && !me->results_.contains(endpoint))
            me->results_.append(endpoint);
        else if (event == AVAHI_BROWSER_REMOVE)
            me->results_.removeAll(endpoint);
        me->publishResults_.start();
        break;
    }
    case AVAHI_BROWSER_FAILURE:
        me->report(State::failed, errorText(avahi_client_errno(me->client_.get())));
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void AvahiBrowser::resolve(const ServiceEndpoint& endpoint, ResolveCallback callback) {
    if (!client_ || avahi_client_get_state(client_.get()) != AVAHI_CLIENT_S_RUNNING) {
        callback(std::nullopt, errorText(AVAHI_ERR_NO_DAEMON));
        return;
    }
    const QByteArray name = endpoint.name.toUtf8(), type = endpoint.type.toUtf8(),
                     domain = endpoint.domain.toUtf8();
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        client_.get(), endpoint.interfaceIndex, endpoint.protocol, name.constData(), type.constData(),
        domain.constData(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiBrowser::onResolve, this);
    if (!resolver) {
        callback(std::nullopt, errorText(avahi_client_errno(client_.get())));
        return;
    }
    resolves_[resolver] = PendingResolve{Resolver(resolver), std::move(callback)};
}

void AvahiBrowser::onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                             AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                             const AvahiAddress* address, uint16_t port, AvahiStringList*,
                             AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    auto it = me->resolves_.find(resolver);
    if (it == me->resolves_.end()) return;
    ResolveCallback callback = std::move(it->second.callback);
    // The resolver may be freed from its own callback.
    me->resolves_.erase(it);
    if (event != AVAHI_RESOLVER_FOUND || !address) {
        callback(std::nullopt, errorText(avahi_client_errno(me->client_.get())));
        return;
    }
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    QHostAddress host(QString::fromLatin1(text));
    // A link-local IPv6 address means nothing without the interface it was seen on.
    if (address->proto == AVAHI_PROTO_INET6 && host.isLinkLocal()) {
        char ifname[IF_NAMESIZE] = {};
        if (if_indextoname(unsigned(interface), ifname)) host.setScopeId(QString::fromLatin1(ifname));
    }
    callback(ServiceBrowser::Address{host, port}, QString());
}

void AvahiBrowser::failResolves(const QString& error) {
    auto pending = std::move(resolves_);
    resolves_.clear();
    for (auto& [resolver, entry] : pending) {
        entry.resolver.reset();
        entry.callback(std::nullopt, error);
    }
}

void AvahiBrowser::report(State state, const QString& error) {
    // Told once per change: a daemon that stays away is not a failure a second.
    if (reported_ == state && reportedError_ == error) return;
    reported_ = state;
    reportedError_ = error;
    if (handlers_.state) handlers_.state(state, error);
}

} // namespace velmora::avahi
