/*
 * Accepted WebSockets start here as unproven pages and leave as links given to the host. adopt()
 * files each one in m_unproven and onUnprovenText() reads its messages. A hello with a recognised
 * cookie, or a hello and then the right secret, leads to prove(), which opens the link or leaves
 * the page waiting for relinkAutomatically(). A page leaves the list through drop(), and its
 * memory goes one event-loop turn later, because signal handlers hold raw pointers to it. start()
 * must come first: the handlers use m_host unchecked.
 */
#include "BrowserLinkProvider.h"

#include "BrowserLink.h"
#include "link/LinkLog.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QWebSocket>
#include <cstdio>

namespace velmora::browser {

// Owned by m_unproven, while the slots connected in adopt() hold its raw address.
struct BrowserLinkProvider::Unproven {
    QWebSocket* socket = nullptr;
    QHostAddress peer;
    std::optional<QString> remembered; // the name kept with the credential the upgrade carried
    QString credentialId;              // of that credential, or of the one pairing issued
    std::optional<PageMessage::Hello> hello;
    QTimer deadline;
    int messages = 0;
    bool proven = false; // waiting for the display
};

namespace {
constexpr int kMaxUnprovenMessages = 8;
// IPv6 addresses contain colons, so a URL needs brackets to tell them from the port: ::1 becomes
// [::1].
QString bracketed(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
               : address.toString();
}
} // namespace

// The certificate and the allowed origins are both built from this one list, so a name accepted as
// an origin is also one asked of the certificate.
QStringList serverNames() {
    const QString host = QHostInfo::localHostName();
    QStringList names{host, host + QStringLiteral(".local"), QStringLiteral("localhost")};
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.scopeId().isEmpty()) names << address.toString();
    // A computer whose host name is localhost, for one, would be listed twice.
    names.removeDuplicates();
    return names;
}

// m_secret and m_credentials read m_deps, not deps, which has been moved from by then; this relies
// on m_deps being declared before them.
BrowserLinkProvider::BrowserLinkProvider(Dependencies deps, QObject* parent)
    : LinkProvider(parent), m_deps(std::move(deps)), m_secret(m_deps.pairingLifetimeMs),
      m_credentials(m_deps.settings) {
    if (!m_deps.clock) m_deps.clock = std::make_shared<SystemClock>();
    if (!m_deps.announce)
        m_deps.announce = [](const QString& line) {
            std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
            std::fflush(stdout);
        };
    connect(&m_server, &BrowserServer::webSocketOpened, this, &BrowserLinkProvider::adopt);
    m_server.setTicketRedeemer([this](const QByteArray& ticket) { return redeemTicket(ticket); });
    connect(&m_secretCheck, &QTimer::timeout, this, &BrowserLinkProvider::checkSecret);
}

BrowserLinkProvider::~BrowserLinkProvider() {
    for (const auto& page : m_unproven)
        delete page->socket;
}

void BrowserLinkProvider::start(LinkHost& host) {
    m_host = &host;
    startListening();
}

// On failure only the log tells: m_listening stays false, no secret is announced and the expiry
// timer does not run.
void BrowserLinkProvider::startListening() {
    const QStringList names = serverNames();
    QString why;
    const TlsIdentity identity = TlsIdentity::loadOrCreate(m_deps.configFolder, names, &why);
    if (identity.key.isNull() || !m_server.listen(m_deps.port, identity, &why)) {
        m_host->addLog(
            QStringLiteral("Browser displays: cannot listen on port %1: %2").arg(m_deps.port).arg(why));
        return;
    }
    m_listening = true;
    QSet<QByteArray> origins;
    const QString port = m_deps.port == 443 ? QString() : QLatin1Char(':') + QString::number(m_server.port());
    for (const QString& name : names) {
        QHostAddress address;
        // setAddress() succeeds only for literal addresses; a host name goes in as it is.
        const QString host = address.setAddress(name) ? bracketed(address) : name;
        origins.insert((QStringLiteral("https://") + host + port).toLatin1());
    }
    m_server.setAllowedOrigins(origins);
    m_fingerprint =
        QString::fromLatin1(identity.certificate.digest(QCryptographicHash::Sha256).toHex(':')).toUpper();
    m_host->addLog(QStringLiteral("Browser displays on port %1; certificate SHA-256 %2")
                       .arg(m_server.port())
                       .arg(m_fingerprint.toLower()));
    // Only after listen(), since the announced address contains the server's port.
    renewSecret();
    m_secretCheck.start(1000);
}

// The secret sits after the #, a part browsers do not send in the HTTP request; the page has to
// pass it on in a pair message.
QString BrowserLinkProvider::pairingAddressAt(const QString& host) const {
    return QStringLiteral("https://%1:%2/#%3")
        .arg(host)
        .arg(m_server.port())
        .arg(QString::fromLatin1(m_secret.current()));
}

QString BrowserLinkProvider::pairingAddress() const {
    QString host = QStringLiteral("127.0.0.1");
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            host = address.toString();
            break;
        }
    return pairingAddressAt(host);
}

QString BrowserLinkProvider::localPairingAddress() const {
    return pairingAddressAt(QHostInfo::localHostName() + QStringLiteral(".local"));
}

// The secret is renewed before the address is read, so both the announcement and those who act on
// the signal get the new one.
void BrowserLinkProvider::renewSecret() {
    m_secret.renew(m_deps.clock->nowMs());
    m_deps.announce(QStringLiteral("Pair a browser: ") + pairingAddress());
    emit pairingAddressChanged();
}

// Runs once a second. Expired tickets are swept here, but redeemTicket() checks the time itself
// and does not depend on the sweep.
void BrowserLinkProvider::checkSecret() {
    const qint64 now = m_deps.clock->nowMs();
    if (m_secret.hasExpired(now)) renewSecret();
    for (auto it = m_tickets.begin(); it != m_tickets.end();)
        it = it->expiresMs <= now ? m_tickets.erase(it) : std::next(it);
}

void BrowserLinkProvider::adopt(QWebSocket* socket, const HttpHead& head) {
    socket->setParent(this);
    // Proven pages that wait for the display are still in m_unproven and count towards this limit.
    if (int(m_unproven.size()) >= kMaxUnproven) {
        socket->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("busy"));
        socket->deleteLater();
        return;
    }
    auto page = std::make_unique<Unproven>();
    // The page is on the heap, so this pointer stays good when the vector grows or moves its
    // elements.
    Unproven* raw = page.get();
    raw->socket = socket;
    raw->peer = socket->peerAddress();
    const QByteArray cookie = head.cookie(BrowserServer::kCookieName);
    // A known cookie does not open the link yet: the hello must still bring the name and the
    // screen size.
    raw->remembered = m_credentials.recognise(cookie, QDateTime::currentDateTimeUtc());
    if (raw->remembered) {
        raw->credentialId = CredentialStore::idOf(cookie);
        emit credentialsChanged();
    }
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, raw](const QString& text) { onUnprovenText(raw, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, raw] { refuse(raw, QStringLiteral("unexpected message")); });
    connect(socket, &QWebSocket::disconnected, this, [this, raw] { drop(raw); });
    raw->deadline.setSingleShot(true);
    connect(&raw->deadline, &QTimer::timeout, this,
            [this, raw] { refuse(raw, QStringLiteral("No pairing came in time")); });
    raw->deadline.start(kProveTimeoutMs);
    m_unproven.push_back(std::move(page));
}

void BrowserLinkProvider::onUnprovenText(Unproven* page, const QString& text) {
    // Counted before decoding, so malformed messages use up the allowance too: eight get through,
    // the ninth ends the page.
    if (++page->messages > kMaxUnprovenMessages) {
        refuse(page, QStringLiteral("Too many messages before pairing"));
        return;
    }
    const auto message = PageMessage::decode(text.toUtf8());
    if (!message) return;
    if (page->proven) {
        // Waiting for the display: only a new size matters, and the hello keeps it.
        if (const auto* screen = std::get_if<PageMessage::Screen>(message.operator->())) {
            page->hello->width = screen->width;
            page->hello->height = screen->height;
        }
        // Takes back the count, so that a waiting page can be resized any number of times.
        // Messages that do not decode returned earlier and stay counted.
        --page->messages;
        return;
    }
    if (const auto* hello = std::get_if<PageMessage::Hello>(message.operator->())) {
        page->hello = *hello;
        if (page->remembered) {
            // prove() may drop the page, so nothing may touch it afterwards.
            prove(page, {});
        } else {
            page->socket->sendTextMessage(ServerMessage::needsPairing());
        }
    } else if (const auto* pair = std::get_if<PageMessage::Pair>(message.operator->())) {
        // Pairing takes the name from the hello, and openLink() reads the hello without checking
        // for it.
        if (!page->hello) {
            refuse(page, QStringLiteral("Say hello first"));
            return;
        }
        tryPairing(page, pair->secret);
    }
}

void BrowserLinkProvider::tryPairing(Unproven* page, const QByteArray& secret) {
    const qint64 now = m_deps.clock->nowMs();
    const QString who = bracketed(page->peer);
    // Asked before the secret is looked at, so a peer over its limit cannot pair even with the
    // right code.
    if (!m_limiter.mayTry(page->peer, now)) {
        m_host->addLog(QStringLiteral("Browser at %1: pairing refused, too many wrong codes").arg(who));
        refuse(page, QStringLiteral("Too many wrong pairing codes: wait a minute"));
        return;
    }
    if (!m_secret.redeem(secret, now)) {
        m_limiter.failed(page->peer, now);
        m_host->addLog(QStringLiteral("Browser at %1: wrong or expired pairing code").arg(who));
        refuse(page, QStringLiteral("This pairing address is wrong, used or expired"));
        return;
    }
    m_limiter.succeeded(page->peer);
    const QString name = page->hello->name.isEmpty() ? QStringLiteral("Browser") : page->hello->name;
    const QByteArray credential = m_credentials.issue(name, QDateTime::currentDateTimeUtc());
    page->credentialId = CredentialStore::idOf(credential);
    emit credentialsChanged();
    // The page receives this short-lived ticket instead of the credential; the server trades it
    // for the credential through redeemTicket().
    const QByteArray ticket = Secrets::randomToken(CredentialStore::kBytes);
    // Keeps at most eight tickets. QHash has no insertion order, so the one that goes is not
    // necessarily the oldest.
    while (m_tickets.size() >= 8)
        m_tickets.erase(m_tickets.begin());
    m_tickets.insert(ticket, {credential, now + kTicketLifetimeMs});
    m_host->addLog(QStringLiteral("Browser at %1 paired as %2").arg(who, LinkLog::singleLine(name)));
    // The secret just used is replaced at once, so the next browser needs the newly announced
    // address.
    renewSecret();
    prove(page, ticket);
}

QByteArray BrowserLinkProvider::redeemTicket(const QByteArray& ticket) {
    // Compared one by one in constant time: a lookup's timing says nothing of the tickets there are.
    for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
        if (!Secrets::equal(it.key(), ticket)) continue;
        // Copied before the erase, which destroys the entry. A ticket works once: an expired one
        // is removed as well, but yields an empty credential.
        const Ticket found = it.value();
        m_tickets.erase(it);
        return found.expiresMs > m_deps.clock->nowMs() ? found.credential : QByteArray();
    }
    return {};
}

void BrowserLinkProvider::prove(Unproven* page, const QByteArray& ticket) {
    // The cookie first: the page keeps it whether or not it gets the display now.
    if (!ticket.isEmpty()) page->socket->sendTextMessage(ServerMessage::paired(ticket));
    page->proven = true;
    // Waiting for the display may take longer than the time allowed for proving.
    page->deadline.stop();
    // A tablet has the display (no link of ours carries it, and the host is busy): the page waits its turn.
    if (!m_host->isIdle() && m_links.empty()) {
        page->socket->sendTextMessage(ServerMessage::waiting());
        return;
    }
    openLink(page);
}

// Searched from the back, where adopt() appends, so the page that connected last goes first.
// openLink() changes m_unproven, hence the return right after it.
bool BrowserLinkProvider::relinkAutomatically() {
    for (auto it = m_unproven.rbegin(); it != m_unproven.rend(); ++it) {
        if (!(*it)->proven) continue;
        openLink(it->get());
        return true;
    }
    return false;
}

// What the link needs is copied out before the page is dropped. Clearing page->socket keeps drop()
// from deleting the socket, which the link takes over.
void BrowserLinkProvider::openLink(Unproven* page) {
    QWebSocket* socket = page->socket;
    const PageMessage::Hello hello = *page->hello;
    const QString credentialId = page->credentialId;
    socket->disconnect(this);
    page->socket = nullptr;
    drop(page);
    // One browser at a time: the newest takes the display.
    for (const auto& older : std::vector(m_links))
        older->close(LinkEnd::Replaced);
    socket->sendTextMessage(ServerMessage::welcome());
    auto link =
        std::make_shared<BrowserLink>(socket, hello.name.isEmpty() ? QStringLiteral("Browser") : hello.name);
    connect(link.get(), &BrowserLink::keyframeWanted, this, &BrowserLinkProvider::keyframeWanted);
    // Recorded before linkOpened(), so that a call back from the host already finds the link and
    // its credential id.
    m_links.push_back(link);
    m_linkCredentials.insert(link.get(), credentialId);
    m_host->linkOpened(link);
    // After linkOpened(), because introduce() emits the name and screen as messages, which would
    // be lost with no host listening.
    link->introduce(hello);
    emit presentDevicesChanged();
}

void BrowserLinkProvider::refuse(Unproven* page, const QString& reason) {
    if (page->socket) {
        page->socket->sendTextMessage(ServerMessage::refused(reason));
        page->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    }
    // If close() already emitted disconnected, the page has been dropped and this call finds
    // nothing to do.
    drop(page);
}

// Looks the page up by address without reading it, so a repeated call for the same page is
// harmless.
void BrowserLinkProvider::drop(Unproven* page) {
    const auto it =
        std::find_if(m_unproven.begin(), m_unproven.end(), [page](const auto& p) { return p.get() == page; });
    if (it == m_unproven.end()) return;
    if (page->socket) {
        page->socket->disconnect(this);
        page->socket->deleteLater();
    }
    // Not now: this may run inside the socket's or the timer's own signal.
    (*it)->deadline.stop();
    // Moving into a shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
    QTimer::singleShot(0, this, [gone = std::shared_ptr<Unproven>(std::move(*it))] {});
    m_unproven.erase(it);
}

// Links that are not in m_links, or no longer, are ignored. The credential entry is keyed by
// address and must go with the link, as a later link could get the same address.
void BrowserLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd, bool) {
    const auto it = std::find(m_links.begin(), m_links.end(), link);
    if (it == m_links.end()) return;
    m_linkCredentials.remove(it->get());
    // The link may be ending inside its socket's signal: it goes once that returned.
    QTimer::singleShot(0, this, [gone = std::move(*it)] {});
    m_links.erase(it);
    emit presentDevicesChanged();
}

void BrowserLinkProvider::forget(const QString& credentialId) {
    // Pages neither recognised nor paired have an empty id, so an empty argument would match all
    // of them.
    if (credentialId.isEmpty()) return;
    const bool known = m_credentials.forget(credentialId);
    // A ticket not yet taken would set a cookie nothing recognises any more.
    for (auto it = m_tickets.begin(); it != m_tickets.end();)
        it = CredentialStore::idOf(it->credential) == credentialId ? m_tickets.erase(it) : std::next(it);
    // Collected first, because refuse() erases from m_unproven.
    std::vector<Unproven*> waiting;
    for (const auto& page : m_unproven)
        if (page->credentialId == credentialId) waiting.push_back(page.get());
    for (Unproven* page : waiting)
        refuse(page, QStringLiteral("This browser was forgotten: pair it again"));
    // close() reports the end to the host, which hands the link back through linkEnded.
    for (const auto& link : std::vector(m_links))
        if (m_linkCredentials.value(link.get()) == credentialId) link->close(LinkEnd::Closed);
    if (known) emit credentialsChanged();
}

// Lists open links only; a page waiting for the display does not appear.
QStringList BrowserLinkProvider::presentDevices() const {
    QStringList names;
    for (const auto& link : m_links)
        names << QStringLiteral("Browser ") + link->peerName();
    return names;
}

} // namespace velmora::browser
