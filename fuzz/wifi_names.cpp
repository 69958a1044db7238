// DNS-SD service names as the browser hands them over (C strings, decoded as UTF-8), through the WiFi
// transport's discovery (a scripted browser, no Avahi) and WiFiDevice::fromEndpoint. Checked: every device
// listed carries exactly the name browsed, in its list entry too; each name is reported once; the line that
// reaches the system log, and the name cut to the bound for peer texts, are one line each (no control
// characters, no U+2028/U+2029, no half surrogate pair at the cut) and no longer than their bound.
// Velmora reads no TXT records: there is no TXT parser to fuzz.

#include "FuzzSupport.h"
#include "SystemLog.h"
#include "link/ConnectionManager.h"
#include "link/LinkLog.h"
#include "wifi/ServiceBrowser.h"
#include "wifi/WiFiTransport.h"

#include <QHash>
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

using namespace velmora;
using velmora::fuzz::forgetSystemLog;
using velmora::fuzz::systemLog;

namespace {

// Hands the transport whatever result sets the input makes up.
struct ScriptedBrowser : ServiceBrowser {
    Handlers handlers;
    void start(const QString&, const QString&, Handlers h) override { handlers = std::move(h); }
    void resolve(const ServiceEndpoint&, ResolveCallback callback) override {
        callback(std::nullopt, QStringLiteral("not resolved here"));
    }
};

// One line, as the log views and the system log need it; bound in characters.
VELMORA_FUZZ_HARNESS void checkLine(const QString& line, qsizetype bound, const char* what) {
    FUZZ_CHECK(line.size() <= bound, "%s of %lld characters (bound %lld)", what, (long long)line.size(),
               (long long)bound);
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        const QChar::Category category = c.category();
        FUZZ_CHECK(category != QChar::Other_Control && category != QChar::Separator_Line &&
                       category != QChar::Separator_Paragraph,
                   "%s holds U+%04X", what, c.unicode());
        FUZZ_CHECK(!c.isHighSurrogate() || (i + 1 < line.size() && line.at(i + 1).isLowSurrogate()),
                   "%s holds half a surrogate pair", what);
    }
}

// One browse result from the input. The provider's loop over the name's characters is the target's own
// machinery, no news about the transport: it is inlined here (flatten) and left without coverage, where it
// traced a comparison or more per character.
VELMORA_FUZZ_HARNESS __attribute__((flatten)) ServiceEndpoint nextEndpoint(FuzzedDataProvider& in) {
    // A C string from the daemon: it ends at the first NUL.
    // Read straight in: libFuzzer's string helper reserves all that is left of the input for every name.
    std::string raw(std::min(in.ConsumeIntegralInRange<size_t>(0, 3000), in.remaining_bytes()), '\0');
    raw.resize(in.ConsumeData(raw.data(), raw.size()));
    ServiceEndpoint endpoint;
    endpoint.interfaceIndex = in.ConsumeIntegralInRange(-1, 8);
    endpoint.protocol = in.ConsumeIntegralInRange(-1, 1);
    endpoint.name = QString::fromUtf8(raw.c_str());
    endpoint.type = WiFiTransport::kServiceType;
    endpoint.domain = QStringLiteral("local");
    return endpoint;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    QList<ServiceEndpoint> endpoints;
    constexpr qsizetype kMaxEndpoints = 64;
    endpoints.reserve(kMaxEndpoints);
    while (in.remaining_bytes() > 0 && endpoints.size() < kMaxEndpoints)
        endpoints.append(nextEndpoint(in));

    for (const ServiceEndpoint& endpoint : endpoints) {
        // A name a tablet sends as its model goes through the peer-text bound.
        const QString shown = LinkLog::singleLine(endpoint.name, ConnectionManager::kMaxPeerTextLength);
        checkLine(shown, ConnectionManager::kMaxPeerTextLength, "a peer text");
        const bool plain = endpoint.name.size() <= ConnectionManager::kMaxPeerTextLength &&
                           LinkLog::singleLine(endpoint.name, endpoint.name.size() + 1) == endpoint.name;
        FUZZ_CHECK(!plain || shown == endpoint.name, "a short one-line name changed on its way to the log");
    }

    auto browser = std::make_shared<ScriptedBrowser>();
    std::vector<WiFiDevice> listed;
    {
        WiFiTransport transport(browser);
        transport.onDeviceDiscovered = [&listed](const WiFiDevice& device) { listed.push_back(device); };
        transport.startBrowsing();
        FUZZ_CHECK(bool(browser->handlers.results));
        browser->handlers.results(endpoints);
        QCoreApplication::sendPostedEvents();
    }
    // A name's device is made from the first endpoint that carries it.
    QHash<QString, const ServiceEndpoint*> firstWithName;
    for (const ServiceEndpoint& endpoint : endpoints)
        if (!firstWithName.contains(endpoint.name)) firstWithName.insert(endpoint.name, &endpoint);
    FUZZ_CHECK(listed.size() == size_t(firstWithName.size()), "%zu devices listed for %lld names",
               listed.size(), (long long)firstWithName.size());
    // Every name browsed is listed once, so the devices and list entries checked here cover every name; they
    // are dear under the sanitizers (a random identifier, a map), so they are not made a second time per
    // endpoint above.
    for (const WiFiDevice& device : listed) {
        const ServiceEndpoint* endpoint = firstWithName.take(device.name);
        FUZZ_CHECK(endpoint, "a device listed twice or under a name not browsed");
        FUZZ_CHECK(device.name == endpoint->name && device.type == endpoint->type &&
                   device.domain == endpoint->domain && device.endpoint == *endpoint);
        FUZZ_CHECK(!device.id.isNull());
        FUZZ_CHECK(device.toVariant().value(QStringLiteral("name")).toString() == device.name,
                   "the list entry's name differs from the one browsed");
    }
    for (const QByteArray& line : systemLog()) {
        // The transport's prefix and the line, cut to the log's bound.
        checkLine(QString::fromUtf8(line), LinkLog::kMaxLineLength + 16, "a system log line");
    }
    forgetSystemLog();
    return 0;
}
