#pragma once

#include "HttpHead.h"
#include "TlsIdentity.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QSslServer>
#include <QWebSocketServer>
#include <functional>

class QTcpSocket;
class QWebSocket;

namespace velmora::browser {

// The front door on one port: HTTPS for the page and its files, and the WebSocket (at /link) it opens
// back, on the same origin. Heads are read with bounds (size, time, how many at once) before anything is
// served; an upgrade whose Origin is not the page's own is refused before the WebSocket exists.
class BrowserServer : public QObject {
    Q_OBJECT

  public:
    static constexpr int kMaxOpenRequests = 64;
    static constexpr int kHeadTimeoutMs = 10'000;
    // Nothing a page sends is larger than this; a longer frame or message closes the socket.
    static constexpr int kMaxIncomingBytes = 4096;
    static constexpr const char* kCookieName = "velmora_credential";

    explicit BrowserServer(QObject* parent = nullptr);
    ~BrowserServer() override;

    bool listen(quint16 port, const TlsIdentity& identity, QString* why);
    quint16 port() const { return m_tls.serverPort(); }
    // The origins the page may have ("https://name:port"); an upgrade from any other is refused.
    void setAllowedOrigins(const QSet<QByteArray>& origins) { m_origins = origins; }
    bool originAllowed(const HttpHead& head) const;
    // Redeems a one-time ticket the page got over its WebSocket for the credential it stands for; empty
    // when it is none.
    void setTicketRedeemer(std::function<QByteArray(const QByteArray& ticket)> redeem) {
        m_redeem = std::move(redeem);
    }

  signals:
    // A WebSocket from the page's own origin is open; the receiver takes the socket.
    void webSocketOpened(QWebSocket* socket, const velmora::browser::HttpHead& head);

  private:
    void accept();
    void readHead(QTcpSocket* socket);
    void route(QTcpSocket* socket, const HttpHead& head);
    void upgrade(QTcpSocket* socket, const HttpHead& head);
    void issueCookie(QTcpSocket* socket, const HttpHead& head);
    void takeWebSocket();
    void forget(QTcpSocket* socket);

    // Before the servers: the connections they still hold go with them, and each takes itself out of
    // these lists as it goes.
    QList<QTcpSocket*> m_reading;         // connections whose head is still coming, oldest first
    QHash<QString, HttpHead> m_upgrading; // by peer, until the WebSocket server hands the socket back
    QSet<QByteArray> m_origins;
    std::function<QByteArray(const QByteArray&)> m_redeem;
    QSslServer m_tls;
    QWebSocketServer m_webSockets;
};

// "address:port" of a connection's peer.
QString peerKey(const QHostAddress& address, quint16 port);

} // namespace velmora::browser
