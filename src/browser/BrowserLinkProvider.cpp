#include "BrowserLinkProvider.h"

#include "BrowserLink.h"
#include "link/LinkLog.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QWebSocket>
#include <cstdio>

namespace velmora::browser {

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
QString bracketed(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv6Protocol
               ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
               : address.toString();
}
} // namespace

QStringList serverNames() {
    const QString host = QHostInfo::localHostName();
    QStringList names{host, host + QStringLiteral(".local"), QStringLiteral("localhost")};
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.scopeId().isEmpty()) names << address.toString();
    names.removeDuplicates();
    return names;
}

BrowserLinkProvider::BrowserLinkProvider(Dependencies deps, QObject* parent)
    : LinkProvider(parent), deps_(std::move(deps)), secret_(deps_.pairingLifetimeMs),
      credentials_(deps_.settings) {
    if (!deps_.clock) deps_.clock = std::make_shared<SystemClock>();
    if (!deps_.announce)
        deps_.announce = [](const QString& line) {
            std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
            std::fflush(stdout);
        };
    connect(&server_, &BrowserServer::webSocketOpened, this, &BrowserLinkProvider::adopt);
    server_.setTicketRedeemer([this](const QByteArray& ticket) { return redeemTicket(ticket); });
    connect(&secretCheck_, &QTimer::timeout, this, &BrowserLinkProvider::checkSecret);
}

BrowserLinkProvider::~BrowserLinkProvider() {
    for (const auto& page : unproven_)
        delete page->socket;
}

void BrowserLinkProvider::start(LinkHost& host) {
    host_ = &host;
    startListening();
}

void BrowserLinkProvider::startListening() {
    const QStringList names = serverNames();
    QString why;
    const TlsIdentity identity = TlsIdentity::loadOrCreate(deps_.configFolder, names, &why);
    if (identity.key.isNull() || !server_.listen(deps_.port, identity, &why)) {
        host_->addLog(
            QStringLiteral("Browser displays: cannot listen on port %1: %2").arg(deps_.port).arg(why));
        return;
    }
    listening_ = true;
    QSet<QByteArray> origins;
    const QString port = deps_.port == 443 ? QString() : QLatin1Char(':') + QString::number(server_.port());
    for (const QString& name : names) {
        QHostAddress address;
        const QString host = address.setAddress(name) ? bracketed(address) : name;
        origins.insert((QStringLiteral("https://") + host + port).toLatin1());
    }
    server_.setAllowedOrigins(origins);
    fingerprint_ =
        QString::fromLatin1(identity.certificate.digest(QCryptographicHash::Sha256).toHex(':')).toUpper();
    host_->addLog(QStringLiteral("Browser displays on port %1; certificate SHA-256 %2")
                      .arg(server_.port())
                      .arg(fingerprint_.toLower()));
    renewSecret();
    secretCheck_.start(1000);
}

QString BrowserLinkProvider::pairingAddressAt(const QString& host) const {
    return QStringLiteral("https://%1:%2/#%3")
        .arg(host)
        .arg(server_.port())
        .arg(QString::fromLatin1(secret_.current()));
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

void BrowserLinkProvider::renewSecret() {
    secret_.renew(deps_.clock->nowMs());
    deps_.announce(QStringLiteral("Pair a browser: ") + pairingAddress());
    emit pairingAddressChanged();
}

void BrowserLinkProvider::checkSecret() {
    const qint64 now = deps_.clock->nowMs();
    if (secret_.hasExpired(now)) renewSecret();
    for (auto it = tickets_.begin(); it != tickets_.end();)
        it = it->expiresMs <= now ? tickets_.erase(it) : std::next(it);
}

void BrowserLinkProvider::adopt(QWebSocket* socket, const HttpHead& head) {
    socket->setParent(this);
    if (int(unproven_.size()) >= kMaxUnproven) {
        socket->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("busy"));
        socket->deleteLater();
        return;
    }
    auto page = std::make_unique<Unproven>();
    Unproven* raw = page.get();
    raw->socket = socket;
    raw->peer = socket->peerAddress();
    const QByteArray cookie = head.cookie(BrowserServer::kCookieName);
    raw->remembered = credentials_.recognise(cookie, QDateTime::currentDateTimeUtc());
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
    unproven_.push_back(std::move(page));
}

void BrowserLinkProvider::onUnprovenText(Unproven* page, const QString& text) {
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
        --page->messages;
        return;
    }
    if (const auto* hello = std::get_if<PageMessage::Hello>(message.operator->())) {
        page->hello = *hello;
        if (page->remembered) {
            prove(page, {});
        } else {
            page->socket->sendTextMessage(ServerMessage::needsPairing());
        }
    } else if (const auto* pair = std::get_if<PageMessage::Pair>(message.operator->())) {
        if (!page->hello) {
            refuse(page, QStringLiteral("Say hello first"));
            return;
        }
        tryPairing(page, pair->secret);
    }
}

void BrowserLinkProvider::tryPairing(Unproven* page, const QByteArray& secret) {
    const qint64 now = deps_.clock->nowMs();
    const QString who = bracketed(page->peer);
    if (!limiter_.mayTry(page->peer, now)) {
        host_->addLog(QStringLiteral("Browser at %1: pairing refused, too many wrong codes").arg(who));
        refuse(page, QStringLiteral("Too many wrong pairing codes: wait a minute"));
        return;
    }
    if (!secret_.redeem(secret, now)) {
        limiter_.failed(page->peer, now);
        host_->addLog(QStringLiteral("Browser at %1: wrong or expired pairing code").arg(who));
        refuse(page, QStringLiteral("This pairing address is wrong, used or expired"));
        return;
    }
    limiter_.succeeded(page->peer);
    const QString name = page->hello->name.isEmpty() ? QStringLiteral("Browser") : page->hello->name;
    const QByteArray credential = credentials_.issue(name, QDateTime::currentDateTimeUtc());
    page->credentialId = CredentialStore::idOf(credential);
    emit credentialsChanged();
    const QByteArray ticket = Secrets::randomToken(CredentialStore::kBytes);
    while (tickets_.size() >= 8)
        tickets_.erase(tickets_.begin());
    tickets_.insert(ticket, {credential, now + kTicketLifetimeMs});
    host_->addLog(QStringLiteral("Browser at %1 paired as %2").arg(who, LinkLog::singleLine(name)));
    renewSecret();
    prove(page, ticket);
}

QByteArray BrowserLinkProvider::redeemTicket(const QByteArray& ticket) {
    // Compared one by one in constant time: a lookup's timing says nothing of the tickets there are.
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
        if (!Secrets::equal(it.key(), ticket)) continue;
        const Ticket found = it.value();
        tickets_.erase(it);
        return found.expiresMs > deps_.clock->nowMs() ? found.credential : QByteArray();
    }
    return {};
}

void BrowserLinkProvider::prove(Unproven* page, const QByteArray& ticket) {
    // The cookie first: the page keeps it whether or not it gets the display now.
    if (!ticket.isEmpty()) page->socket->sendTextMessage(ServerMessage::paired(ticket));
    page->proven = true;
    page->deadline.stop();
    // A tablet has the display (no link of ours carries it, and the host is busy): the page waits its turn.
    if (!host_->isIdle() && links_.empty()) {
        page->socket->sendTextMessage(ServerMessage::waiting());
        return;
    }
    openLink(page);
}

bool BrowserLinkProvider::relinkAutomatically() {
    for (auto it = unproven_.rbegin(); it != unproven_.rend(); ++it) {
        if (!(*it)->proven) continue;
        openLink(it->get());
        return true;
    }
    return false;
}

void BrowserLinkProvider::openLink(Unproven* page) {
    QWebSocket* socket = page->socket;
    const PageMessage::Hello hello = *page->hello;
    const QString credentialId = page->credentialId;
    socket->disconnect(this);
    page->socket = nullptr;
    drop(page);
    // One browser at a time: the newest takes the display.
    for (const auto& older : std::vector(links_))
        older->close(LinkEnd::replaced);
    socket->sendTextMessage(ServerMessage::welcome());
    auto link =
        std::make_shared<BrowserLink>(socket, hello.name.isEmpty() ? QStringLiteral("Browser") : hello.name);
    connect(link.get(), &BrowserLink::keyframeWanted, this, &BrowserLinkProvider::keyframeWanted);
    links_.push_back(link);
    linkCredentials_.insert(link.get(), credentialId);
    host_->linkOpened(link);
    link->introduce(hello);
    emit presentDevicesChanged();
}

void BrowserLinkProvider::refuse(Unproven* page, const QString& reason) {
    if (page->socket) {
        page->socket->sendTextMessage(ServerMessage::refused(reason));
        page->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    }
    drop(page);
}

void BrowserLinkProvider::drop(Unproven* page) {
    const auto it =
        std::find_if(unproven_.begin(), unproven_.end(), [page](const auto& p) { return p.get() == page; });
    if (it == unproven_.end()) return;
    if (page->socket) {
        page->socket->disconnect(this);
        page->socket->deleteLater();
    }
    // Not now: this may run inside the socket's or the timer's own signal.
    (*it)->deadline.stop();
    QTimer::singleShot(0, this, [gone = std::shared_ptr<Unproven>(std::move(*it))] {});
    unproven_.erase(it);
}

void BrowserLinkProvider::linkEnded(const std::shared_ptr<TabletLink>& link, LinkEnd, bool) {
    const auto it = std::find(links_.begin(), links_.end(), link);
    if (it == links_.end()) return;
    linkCredentials_.remove(it->get());
    // The link may be ending inside its socket's signal: it goes once that returned.
    QTimer::singleShot(0, this, [gone = std::move(*it)] {});
    links_.erase(it);
    emit presentDevicesChanged();
}

void BrowserLinkProvider::forget(const QString& credentialId) {
    if (credentialId.isEmpty()) return;
    const bool known = credentials_.forget(credentialId);
    // A ticket not yet taken would set a cookie nothing recognises any more.
    for (auto it = tickets_.begin(); it != tickets_.end();)
        it = CredentialStore::idOf(it->credential) == credentialId ? tickets_.erase(it) : std::next(it);
    std::vector<Unproven*> waiting;
    for (const auto& page : unproven_)
        if (page->credentialId == credentialId) waiting.push_back(page.get());
    for (Unproven* page : waiting)
        refuse(page, QStringLiteral("This browser was forgotten: pair it again"));
    // close() reports the end to the host, which hands the link back through linkEnded.
    for (const auto& link : std::vector(links_))
        if (linkCredentials_.value(link.get()) == credentialId) link->close(LinkEnd::closed);
    if (known) emit credentialsChanged();
}

QStringList BrowserLinkProvider::presentDevices() const {
    QStringList names;
    for (const auto& link : links_)
        names << QStringLiteral("Browser ") + link->peerName();
    return names;
}

} // namespace velmora::browser
