#pragma once

#include "AvahiHandles.h"
#include "AvahiQtPoll.h"
#include "ServiceBrowser.h"

#include <QObject>
#include <QTimer>
#include <map>

namespace velmora::avahi {

// DNS-SD browsing and resolving through avahi-daemon, on the Qt event loop of the thread that makes it.
// When the daemon is absent the browser reports failed; it keeps waiting for the daemon and, once the
// daemon is (back) up, browses again and reports ready. Results are merged: a burst of changes gives one
// report of the complete set.
class AvahiBrowser : public QObject, public velmora::ServiceBrowser {
    Q_OBJECT
  public:
    // How long to wait before trying again when even the system bus cannot be reached.
    static constexpr int kRetryMs = 5000;

    AvahiBrowser();
    ~AvahiBrowser() override;

    void start(const QString& type, const QString& domain, Handlers handlers) override;
    void resolve(const ServiceEndpoint& endpoint, ResolveCallback callback) override;

  private:
    static void onClient(AvahiClient* client, AvahiClientState state, void* self);
    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                         void* self);
    static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                          const char* name, const char* type, const char* domain, const char* host,
                          const AvahiAddress* address, uint16_t port, AvahiStringList*,
                          AvahiLookupResultFlags, void* self);

    void connectClient();
    void clientRunning(AvahiClient* client);
    void clientGone(const QString& error);
    void report(State state, const QString& error = {});
    void failResolves(const QString& error);

    AvahiQtPoll m_poll;
    Client m_client; // after poll_: goes first
    Browser m_browser;
    struct PendingResolve {
        Resolver resolver;
        ResolveCallback callback;
    };
    std::map<AvahiServiceResolver*, PendingResolve> m_resolves;
    QString m_type;
    QString m_domain;
    Handlers m_handlers;
    QList<ServiceEndpoint> m_results;
    QTimer m_publishResults;
    QTimer m_retry;
    std::optional<State> m_reported;
    QString m_reportedError;
};

} // namespace velmora::avahi
