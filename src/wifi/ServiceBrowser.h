#pragma once

#include "WiFiDevice.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace velmora {

// DNS-SD browsing and resolving, behind a seam: Avahi on the desktop, a scripted stand-in in tests.
// Every handler runs on the thread that started the browser.
class ServiceBrowser {
  public:
    enum class State { Ready, Failed, Cancelled };

    struct Handlers {
        std::function<void(State state, const QString& error)> state; // error only with failed
        // The complete current result set, after every change.
        std::function<void(const QList<ServiceEndpoint>& results)> results;
    };

    struct Address {
        QHostAddress host;
        quint16 port = 0;
    };
    // Exactly one call: the address, or nothing and why.
    using ResolveCallback = std::function<void(std::optional<Address> address, const QString& error)>;

    virtual ~ServiceBrowser() = default;
    virtual void start(const QString& type, const QString& domain, Handlers handlers) = 0;
    virtual void resolve(const ServiceEndpoint& endpoint, ResolveCallback callback) = 0;
};

} // namespace velmora
