/*
 * Keeps an Avahi client and its service browser going and turns their callbacks into result lists,
 * state reports and resolved addresses. start() stores what to look for and connects; once the
 * client reports that it is running, clientRunning() makes the browser, and onBrowse() then edits
 * m_results, which a timer hands out. A lost client goes through clientGone(), which drops what
 * was made from it and connects afresh. resolve() needs a running client and parks its callback in
 * m_resolves until onResolve() or failResolves() takes it out.
 */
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
    // With interval 0 the timer fires after control returns to the event loop, and restarting it
    // while it is pending adds no second shot: three NEW events handled in one go give one call
    // with all three in the list.
    m_publishResults.setSingleShot(true);
    m_publishResults.setInterval(0);
    QObject::connect(&m_publishResults, &QTimer::timeout, this, [this] {
        if (m_handlers.results) m_handlers.results(m_results);
    });
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMs);
    QObject::connect(&m_retry, &QTimer::timeout, this, [this] { connectClient(); });
}

AvahiBrowser::~AvahiBrowser() {
    // Nobody is told any more: the owner is going.
    m_resolves.clear();
    // Freeing an Avahi client also frees the objects made from it, so the handles that own those
    // objects must let go first.
    m_browser.reset();
    m_client.reset();
}

void AvahiBrowser::start(const QString& type, const QString& domain, Handlers handlers) {
    // These are set before connecting, because Avahi may run onClient() from inside
    // avahi_client_new().
    m_type = type;
    m_domain = domain;
    m_handlers = std::move(handlers);
    connectClient();
}

void AvahiBrowser::connectClient() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing, and says so with CONNECTING.
    AvahiClient* client =
        avahi_client_new(m_poll.api(), AVAHI_CLIENT_NO_FAIL, &AvahiBrowser::onClient, this, &error);
    if (!client) {
        report(State::Failed, errorText(error));
        // Without a client there is no later callback to wait for, so this timer is what leads
        // back here.
        m_retry.start();
        return;
    }
    m_client.reset(client);
}

void AvahiBrowser::onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // The client is passed along because m_client may still be empty when the callback runs
        // during avahi_client_new().
        me->clientRunning(client);
        break;
    case AVAHI_CLIENT_CONNECTING:
        me->report(State::Failed, errorText(AVAHI_ERR_NO_DAEMON));
        break;
    case AVAHI_CLIENT_FAILURE: {
        const QString error = errorText(avahi_client_errno(client));
        // The client cannot be freed from inside its own callback.
        const auto gone = [me, error] { me->clientGone(error); };
        // With me as the context object, Qt drops the call if the browser is destroyed before it
        // runs.
        QMetaObject::invokeMethod(me, gone, Qt::QueuedConnection);
        break;
    }
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        break; // the daemon renames its host; browsers stay valid
    }
}

void AvahiBrowser::clientRunning(AvahiClient* client) {
    // RUNNING comes again after the daemon has renamed its host; the browser made the first time
    // is kept.
    if (m_browser) return;
    const QByteArray type = m_type.toUtf8();
    const QByteArray domain = m_domain.toUtf8();
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                  domain.constData(), AvahiLookupFlags(0), &AvahiBrowser::onBrowse, this);
    if (!browser) {
        // m_browser stays empty, so a later RUNNING tries again.
        report(State::Failed, errorText(avahi_client_errno(client)));
        return;
    }
    m_browser.reset(browser);
    report(State::Ready);
}

void AvahiBrowser::clientGone(const QString& error) {
    // This comes while the old client still exists, since the pending resolvers belong to it. A
    // callback that calls resolve() again from here fails at once, because that client is no
    // longer running.
    failResolves(error);
    m_browser.reset();
    m_client.reset();
    // An empty list is sent only if there was something to take back.
    if (!m_results.isEmpty()) {
        m_results.clear();
        m_publishResults.start();
    }
    report(State::Failed, error);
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
        // Equality covers all five fields, so one service seen over both IPv4 and IPv6 makes two
        // entries, and each leaves with its own REMOVE.
        if (event == AVAHI_BROWSER_NEW && !me->m_results.contains(endpoint))
            me->m_results.append(endpoint);
        else if (event == AVAHI_BROWSER_REMOVE)
            me->m_results.removeAll(endpoint);
        me->m_publishResults.start();
        break;
    }
    case AVAHI_BROWSER_FAILURE:
        me->report(State::Failed, errorText(avahi_client_errno(me->m_client.get())));
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void AvahiBrowser::resolve(const ServiceEndpoint& endpoint, ResolveCallback callback) {
    // A failure found in this method reaches the callback before resolve() returns, so the
    // caller's state must be ready by then.
    if (!m_client || avahi_client_get_state(m_client.get()) != AVAHI_CLIENT_S_RUNNING) {
        callback(std::nullopt, errorText(AVAHI_ERR_NO_DAEMON));
        return;
    }
    const QByteArray name = endpoint.name.toUtf8(), type = endpoint.type.toUtf8(),
                     domain = endpoint.domain.toUtf8();
    // The endpoint's default of -1 for interface and protocol is also Avahi's value for
    // unspecified.
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        m_client.get(), endpoint.interfaceIndex, endpoint.protocol, name.constData(), type.constData(),
        domain.constData(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiBrowser::onResolve, this);
    if (!resolver) {
        callback(std::nullopt, errorText(avahi_client_errno(m_client.get())));
        return;
    }
    m_resolves[resolver] = PendingResolve{Resolver(resolver), std::move(callback)};
}

void AvahiBrowser::onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                             AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                             const AvahiAddress* address, uint16_t port, AvahiStringList*,
                             AvahiLookupResultFlags, void* self) {
    auto* me = static_cast<AvahiBrowser*>(self);
    auto it = me->m_resolves.find(resolver);
    if (it == me->m_resolves.end()) return;
    // The callback is moved out first because erasing the entry destroys it.
    ResolveCallback callback = std::move(it->second.callback);
    // The resolver may be freed from its own callback.
    me->m_resolves.erase(it);
    if (event != AVAHI_RESOLVER_FOUND || !address) {
        callback(std::nullopt, errorText(avahi_client_errno(me->m_client.get())));
        return;
    }
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    QHostAddress host(QString::fromLatin1(text));
    // A link-local IPv6 address means nothing without the interface it was seen on.
    if (address->proto == AVAHI_PROTO_INET6 && host.isLinkLocal()) {
        // For example, fe80::1 seen on eth0 becomes fe80::1%eth0. If the index no longer has a
        // name, the address is passed on without a scope.
        char ifname[IF_NAMESIZE] = {};
        if (if_indextoname(unsigned(interface), ifname)) host.setScopeId(QString::fromLatin1(ifname));
    }
    callback(ServiceBrowser::Address{host, port}, QString());
}

void AvahiBrowser::failResolves(const QString& error) {
    // Moving the map out lets a callback change m_resolves while this loop runs.
    auto pending = std::move(m_resolves);
    m_resolves.clear();
    for (auto& [resolver, entry] : pending) {
        entry.resolver.reset();
        entry.callback(std::nullopt, error);
    }
}

void AvahiBrowser::report(State state, const QString& error) {
    // Told once per change: a daemon that stays away is not a failure a second.
    if (m_reported == state && m_reportedError == error) return;
    // Both are stored before the handler runs, so a report made from inside it is compared with
    // the new state.
    m_reported = state;
    m_reportedError = error;
    if (m_handlers.state) m_handlers.state(state, error);
}

} // namespace velmora::avahi
