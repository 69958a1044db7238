#pragma once

#include <QMap>
#include <QSet>
#include <vector>
#include <wifi/ServiceBrowser.h>

namespace velmora::test {

// The DNS-SD seam played by the test: it says when the browser is ready or failed and what the result set
// is, and resolves names to the addresses it was given (a real listening socket of the test, usually), or
// never answers for them.
class FakeServiceBrowser : public ServiceBrowser {
  public:
    void start(const QString& type, const QString& domain, Handlers handlers) override {
        ++starts;
        startedType = type;
        startedDomain = domain;
        handlers_ = std::move(handlers);
    }
    void resolve(const ServiceEndpoint& endpoint, ResolveCallback callback) override {
        resolved.append(endpoint.name);
        if (unanswered.contains(endpoint.name))
            held.push_back(std::move(callback)); // as a daemon that never answers
        else if (addresses.contains(endpoint.name))
            callback(addresses.value(endpoint.name), QString());
        else
            callback(std::nullopt, QStringLiteral("Not found"));
    }

    void setState(State state, const QString& error = {}) { handlers_.state(state, error); }
    void setResults(const QList<ServiceEndpoint>& results) { handlers_.results(results); }
    static ServiceEndpoint service(const QString& name, int interfaceIndex = 1) {
        return ServiceEndpoint{interfaceIndex, 0, name, QStringLiteral("_velmora._tcp"),
                               QStringLiteral("local")};
    }

    int starts = 0;
    QString startedType;
    QString startedDomain;
    QMap<QString, Address> addresses;
    QSet<QString> unanswered; // names whose resolving never ends
    QStringList resolved;
    std::vector<ResolveCallback> held;

  private:
    Handlers handlers_;
};

} // namespace velmora::test
