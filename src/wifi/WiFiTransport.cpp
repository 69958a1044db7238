#include "WiFiTransport.h"

#include "AvahiBrowser.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "link/LinkLog.h"

#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <deque>

namespace velmora {

// One TCP connection and what belongs to it alone: its socket, the bytes not yet cut into frames and the
// sends not yet taken by the network. A generation number tells its events from a replaced one's.
struct WiFiTransport::Connection {
    struct PendingSend {
        qint64 end; // the frame is out once this many bytes were written
        std::function<void()> completion;
    };

    quint64 generation = 0;
    QString deviceName;
    QTcpSocket* socket = nullptr;
    WiFiFrameReader reader;
    bool ready = false;
    std::deque<PendingSend> pending;
    qint64 queued = 0;
    qint64 written = 0;
};

WiFiTransport::WiFiTransport(std::shared_ptr<ServiceBrowser> browser, std::shared_ptr<Clock> clock,
                             int connectTimeoutMs, uint32_t maxPayload, QObject* parent)
    : QObject(parent), m_browser(std::move(browser)), m_clock(std::move(clock)),
      m_connectTimeoutMs(connectTimeoutMs), m_maxPayload(maxPayload) {
    if (!m_clock) m_clock = std::make_shared<SystemClock>();
    // Device names come from the network: one line each, like every other line of text from a peer.
    m_logger = [](const QString& text) {
        qCInfo(lcWiFi).noquote() << QStringLiteral("[WiFi-Mac] ") + LinkLog::singleLine(text);
    };
}

WiFiTransport::~WiFiTransport() {
    if (m_connection) release(std::move(m_connection), QString());
}

void WiFiTransport::setLogger(std::function<void(const QString&)> logger) {
    m_logger = std::move(logger);
}

void WiFiTransport::addLog(const QString& message) {
    if (m_logger) m_logger(message);
}

void WiFiTransport::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void WiFiTransport::setSearching(bool value) {
    if (m_isSearching == value) return;
    m_isSearching = value;
    emit isSearchingChanged();
}

void WiFiTransport::setConnected(bool value) {
    if (m_isConnected == value) return;
    m_isConnected = value;
    emit isConnectedChanged();
}

// --- discovery
void WiFiTransport::startBrowsing() {
    if (m_browsing) {
        addLog(QStringLiteral("Already browsing"));
        return;
    }
    m_browsing = true;
    if (!m_browser) m_browser = std::make_shared<avahi::AvahiBrowser>();
    QPointer<WiFiTransport> self(this);
    ServiceBrowser::Handlers handlers;
    handlers.state = [self](ServiceBrowser::State state, const QString& error) {
        if (self)
            self->onMain([self, state, error] {
                if (self) self->handleBrowserState(state, error);
            });
    };
    handlers.results = [self](const QList<ServiceEndpoint>& results) {
        if (self) self->handleBrowseResults(results);
    };
    m_browser->start(kServiceType, kDomain, std::move(handlers));
    addLog(QStringLiteral("Starting Bonjour browser for ") + kServiceType);
}

void WiFiTransport::handleBrowserState(ServiceBrowser::State state, const QString& error) {
    switch (state) {
    case ServiceBrowser::State::Ready:
        addLog(QStringLiteral("Bonjour browser ready"));
        setSearching(true);
        break;
    case ServiceBrowser::State::Failed:
        addLog(QStringLiteral("Bonjour browser failed: ") + error);
        setSearching(false);
        break;
    case ServiceBrowser::State::Cancelled:
        setSearching(false);
        break;
    }
}

void WiFiTransport::handleBrowseResults(const QList<ServiceEndpoint>& results) {
    QList<WiFiDevice> devices;
    devices.reserve(results.size());
    for (const ServiceEndpoint& endpoint : results)
        devices.append(WiFiDevice::fromEndpoint(endpoint));
    QList<WiFiDevice> fresh;
    for (const WiFiDevice& device : devices) {
        if (m_notifiedDeviceNames.contains(device.name)) continue;
        m_notifiedDeviceNames.insert(device.name);
        addLog(QStringLiteral("New device discovered: ") + device.name);
        fresh.append(device);
    }
    // A network that makes up new names without end must not grow the set without end: past the cap only
    // the names listed now are kept (they were all reported above).
    if (m_notifiedDeviceNames.size() > kMaxRememberedNames) {
        m_notifiedDeviceNames.clear();
        for (const WiFiDevice& device : devices)
            m_notifiedDeviceNames.insert(device.name);
    }
    // One event for the whole result set: a network naming many devices at once costs one, not one each.
    QPointer<WiFiTransport> self(this);
    onMain([self, fresh = std::move(fresh), devices = std::move(devices)] {
        for (const WiFiDevice& device : fresh) {
            if (!self) return;
            if (self->onDeviceDiscovered) self->onDeviceDiscovered(device);
        }
        if (!self) return;
        self->m_discoveredDevices = devices;
        emit self->discoveredDevicesChanged();
    });
}

// --- the connection
bool WiFiTransport::isCurrent(quint64 generation) const {
    return m_connection && m_connection->generation == generation;
}

bool WiFiTransport::isConnecting() const {
    return m_connection && !m_connection->ready;
}

void WiFiTransport::connect(const WiFiDevice& device) {
    addLog(QStringLiteral("Connecting to %1...").arg(device.name));
    if (m_connection) {
        // Replaced: nothing it reports from now on reaches us.
        const bool wasReady = m_connection->ready;
        release(std::move(m_connection), QStringLiteral("connection replaced"));
        m_sendable = false;
        if (wasReady) onMain([this] { setConnected(m_connection && m_connection->ready); });
    }
    m_connection = std::make_unique<Connection>();
    m_connection->generation = m_nextGeneration++;
    m_connection->deviceName = device.name;
    m_connection->reader = WiFiFrameReader(m_maxPayload);
    if (!m_browser) m_browser = std::make_shared<avahi::AvahiBrowser>();
    QPointer<WiFiTransport> self(this);
    const quint64 generation = m_connection->generation;
    // Runs for every attempt; one that was ready, failed or replaced by then is no longer current.
    m_clock->singleShot(m_connectTimeoutMs, this, [this, generation] { timedOut(generation); });
    m_browser->resolve(device.endpoint, [self, generation](std::optional<ServiceBrowser::Address> address,
                                                           const QString& error) {
        if (!self) return;
        // Resolving may answer at once; the connection starts from the event loop either way.
        self->onMain([self, generation, address, error] {
            if (self) self->resolved(generation, address, error);
        });
    });
}

void WiFiTransport::timedOut(quint64 generation) {
    if (!isCurrent(generation) || m_connection->ready) return;
    addLog(QStringLiteral("Connection to %1 timed out").arg(m_connection->deviceName));
    handleDisconnect();
}

void WiFiTransport::resolved(quint64 generation, std::optional<ServiceBrowser::Address> address,
                             const QString& error) {
    if (!isCurrent(generation)) return;
    if (!address) {
        addLog(QStringLiteral("WiFi connection failed: ") + error);
        handleDisconnect();
        return;
    }
    auto* socket = new QTcpSocket(this);
    m_connection->socket = socket;
    // Read in bounded pieces: the kernel holds what we have not taken yet.
    socket->setReadBufferSize(kReadChunk);
    QObject::connect(socket, &QTcpSocket::connected, this, [this, generation] { ready(generation); });
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, generation] { receiveData(generation); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, this,
                     [this, generation] { socketError(generation); });
    QObject::connect(socket, &QTcpSocket::disconnected, this,
                     [this, generation] { socketClosed(generation); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, this,
                     [this, generation](qint64 count) { bytesWritten(generation, count); });
    socket->connectToHost(address->host, address->port);
}

void WiFiTransport::ready(quint64 generation) {
    if (!isCurrent(generation)) return;
    m_connection->ready = true;
    addLog(QStringLiteral("WiFi connection established"));
    setConnected(true);
    m_sendable = true;
    // Frames sent from here go out: the connection already counts as connected.
    if (onConnected) onConnected();
    if (isCurrent(generation)) receiveData(generation);
}

void WiFiTransport::receiveData(quint64 generation) {
    while (isCurrent(generation) && m_connection->ready && m_connection->socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_connection->socket->read(kReadChunk);
        if (chunk.isEmpty()) return;
        m_connection->reader.append(chunk);
        for (;;) {
            WiFiFrameReader::Frame frame;
            const WiFiFrameReader::Status status = m_connection->reader.next(frame);
            if (status == WiFiFrameReader::Status::NeedMore) break;
            if (status == WiFiFrameReader::Status::Error) {
                addLog(QStringLiteral("Receive error: ") + m_connection->reader.error());
                handleDisconnect();
                return;
            }
            if (onFrame) onFrame(frame.type, frame.payload);
            if (!isCurrent(generation)) return; // the frame's handling ended or replaced this connection
        }
    }
}

void WiFiTransport::socketError(quint64 generation) {
    if (!isCurrent(generation)) return;
    QTcpSocket* socket = m_connection->socket;
    if (!m_connection->ready) {
        addLog(QStringLiteral("WiFi connection failed: ") + socket->errorString());
        handleDisconnect();
        return;
    }
    // The peer finishing is told by the disconnected signal, after the last bytes.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError) return;
    addLog(QStringLiteral("Receive error: ") + socket->errorString());
    handleDisconnect();
}

void WiFiTransport::socketClosed(quint64 generation) {
    if (!isCurrent(generation)) return;
    if (m_connection->ready) {
        receiveData(generation);
        if (!isCurrent(generation)) return;
        addLog(QStringLiteral("Connection completed"));
    } else {
        addLog(QStringLiteral("WiFi connection failed: ") + m_connection->socket->errorString());
    }
    handleDisconnect();
}

void WiFiTransport::sendFrame(uint32_t type, const QByteArray& payload, std::function<void()> completion) {
    if (QThread::currentThread() != thread()) {
        if (!m_sendable) {
            if (completion) completion();
            return;
        }
        QPointer<WiFiTransport> self(this);
        // The socket belongs to the main thread: the bytes go there. A transport gone by then still
        // completes the frame.
        QMetaObject::invokeMethod(
            this,
            [self, frame = encodeWiFiFrame(type, payload), completion = std::move(completion)]() mutable {
                if (self)
                    self->writeFrame(frame, std::move(completion));
                else if (completion)
                    completion();
            },
            Qt::QueuedConnection);
        return;
    }
    if (!m_connection || !m_connection->ready) {
        if (completion) completion();
        return;
    }
    writeFrame(encodeWiFiFrame(type, payload), std::move(completion));
}

void WiFiTransport::writeFrame(const QByteArray& frame, std::function<void()> completion) {
    if (!m_connection || !m_connection->ready) {
        if (completion) completion();
        return;
    }
    Connection& c = *m_connection;
    // One write per frame: its bytes are never interleaved with another's.
    if (c.socket->write(frame) != frame.size()) {
        addLog(QStringLiteral("Send error: ") + c.socket->errorString());
        if (completion) completion();
        return;
    }
    c.queued += frame.size();
    c.pending.push_back({c.queued, std::move(completion)});
}

void WiFiTransport::bytesWritten(quint64 generation, qint64 count) {
    if (!isCurrent(generation)) return;
    m_connection->written += count;
    while (isCurrent(generation) && !m_connection->pending.empty() &&
           m_connection->pending.front().end <= m_connection->written) {
        std::function<void()> completion = std::move(m_connection->pending.front().completion);
        m_connection->pending.pop_front();
        if (completion) completion();
    }
}

void WiFiTransport::release(std::unique_ptr<Connection> connection, const QString& sendError) {
    if (QTcpSocket* socket = connection->socket) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    if (!connection->pending.empty() && !sendError.isEmpty())
        addLog(QStringLiteral("Send error: ") + sendError);
    for (auto& send : connection->pending)
        if (send.completion) send.completion();
}

void WiFiTransport::handleDisconnect() {
    m_sendable = false;
    if (m_connection) {
        const QString why =
            m_connection->socket && m_connection->socket->error() != QAbstractSocket::UnknownSocketError
                ? m_connection->socket->errorString()
                : QStringLiteral("connection ended");
        release(std::move(m_connection), why);
    }
    m_notifiedDeviceNames.clear();
    addLog(QStringLiteral("Cleared notified devices for reconnection"));
    QPointer<WiFiTransport> self(this);
    onMain([self] {
        if (self && !self->m_connection) self->setConnected(false);
    });
    if (onDisconnected) onDisconnected();
}

void WiFiTransport::disconnect() {
    m_sendable = false;
    if (m_connection) {
        release(std::move(m_connection), QStringLiteral("connection cancelled"));
        // The cancellation arrives later, as the platform's cancelled state would; a connection made in the
        // meantime has replaced this one, and then nothing more is reported for it.
        QPointer<WiFiTransport> self(this);
        onMain([self] {
            if (!self || self->m_connection) return;
            self->addLog(QStringLiteral("WiFi connection cancelled"));
            self->handleDisconnect();
        });
    }
    QPointer<WiFiTransport> self(this);
    onMain([self] {
        if (self && !self->m_connection) self->setConnected(false);
    });
    if (onDisconnected) onDisconnected();
    addLog(QStringLiteral("Disconnected"));
}

} // namespace velmora
