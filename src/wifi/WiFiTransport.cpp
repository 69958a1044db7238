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
    : QObject(parent), browser_(std::move(browser)), clock_(std::move(clock)),
      connectTimeoutMs_(connectTimeoutMs), maxPayload_(maxPayload) {
    if (!clock_) clock_ = std::make_shared<SystemClock>();
    // Device names come from the network: one line each, like every other line of text from a peer.
    logger_ = [](const QString& text) {
        qCInfo(lcWiFi).noquote() << QStringLiteral("[WiFi-Mac] ") + LinkLog::singleLine(text);
    };
}

WiFiTransport::~WiFiTransport() {
    if (connection_) release(std::move(connection_), QString());
}

void WiFiTransport::setLogger(std::function<void(const QString&)> logger) {
    logger_ = std::move(logger);
}

void WiFiTransport::addLog(const QString& message) {
    if (logger_) logger_(message);
}

void WiFiTransport::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void WiFiTransport::setSearching(bool value) {
    if (isSearching_ == value) return;
    isSearching_ = value;
    emit isSearchingChanged();
}

void WiFiTransport::setConnected(bool value) {
    if (isConnected_ == value) return;
    isConnected_ = value;
    emit isConnectedChanged();
}

// --- discovery
void WiFiTransport::startBrowsing() {
    if (browsing_) {
        addLog(QStringLiteral("Already browsing"));
        return;
    }
    browsing_ = true;
    if (!browser_) browser_ = std::make_shared<avahi::AvahiBrowser>();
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
    browser_->start(kServiceType, kDomain, std::move(handlers));
    addLog(QStringLiteral("Starting Bonjour browser for ") + kServiceType);
}

void WiFiTransport::handleBrowserState(ServiceBrowser::State state, const QString& error) {
    switch (state) {
    case ServiceBrowser::State::ready:
        addLog(QStringLiteral("Bonjour browser ready"));
        setSearching(true);
        break;
    case ServiceBrowser::State::failed:
        addLog(QStringLiteral("Bonjour browser failed: ") + error);
        setSearching(false);
        break;
    case ServiceBrowser::State::cancelled:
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
        if (notifiedDeviceNames_.contains(device.name)) continue;
        notifiedDeviceNames_.insert(device.name);
        addLog(QStringLiteral("New device discovered: ") + device.name);
        fresh.append(device);
    }
    // A network that makes up new names without end must not grow the set without end: past the cap only
    // the names listed now are kept (they were all reported above).
    if (notifiedDeviceNames_.size() > kMaxRememberedNames) {
        notifiedDeviceNames_.clear();
        for (const WiFiDevice& device : devices)
            notifiedDeviceNames_.insert(device.name);
    }
    // One event for the whole result set: a network naming many devices at once costs one, not one each.
    QPointer<WiFiTransport> self(this);
    onMain([self, fresh = std::move(fresh), devices = std::move(devices)] {
        for (const WiFiDevice& device : fresh) {
            if (!self) return;
            if (self->onDeviceDiscovered) self->onDeviceDiscovered(device);
        }
        if (!self) return;
        self->discoveredDevices_ = devices;
        emit self->discoveredDevicesChanged();
    });
}

// --- the connection
bool WiFiTransport::isCurrent(quint64 generation) const {
    return connection_ && connection_->generation == generation;
}

bool WiFiTransport::isConnecting() const {
    return connection_ && !connection_->ready;
}

void WiFiTransport::connect(const WiFiDevice& device) {
    addLog(QStringLiteral("Connecting to %1...").arg(device.name));
    if (connection_) {
        // Replaced: nothing it reports from now on reaches us.
        const bool wasReady = connection_->ready;
        release(std::move(connection_), QStringLiteral("connection replaced"));
        sendable_ = false;
        if (wasReady) onMain([this] { setConnected(connection_ && connection_->ready); });
    }
    connection_ = std::make_unique<Connection>();
    connection_->generation = nextGeneration_++;
    connection_->deviceName = device.name;
    connection_->reader = WiFiFrameReader(maxPayload_);
    if (!browser_) browser_ = std::make_shared<avahi::AvahiBrowser>();
    QPointer<WiFiTransport> self(this);
    const quint64 generation = connection_->generation;
    // Runs for every attempt; one that was ready, failed or replaced by then is no longer current.
    clock_->singleShot(connectTimeoutMs_, this, [this, generation] { timedOut(generation); });
    browser_->resolve(device.endpoint, [self, generation](std::optional<ServiceBrowser::Address> address,
                                                          const QString& error) {
        if (!self) return;
        // Resolving may answer at once; the connection starts from the event loop either way.
        self->onMain([self, generation, address, error] {
            if (self) self->resolved(generation, address, error);
        });
    });
}

void WiFiTransport::timedOut(quint64 generation) {
    if (!isCurrent(generation) || connection_->ready) return;
    addLog(QStringLiteral("Connection to %1 timed out").arg(connection_->deviceName));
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
    connection_->socket = socket;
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
    connection_->ready = true;
    addLog(QStringLiteral("WiFi connection established"));
    setConnected(true);
    sendable_ = true;
    // Frames sent from here go out: the connection already counts as connected.
    if (onConnected) onConnected();
    if (isCurrent(generation)) receiveData(generation);
}

void WiFiTransport::receiveData(quint64 generation) {
    while (isCurrent(generation) && connection_->ready && connection_->socket->bytesAvailable() > 0) {
        const QByteArray chunk = connection_->socket->read(kReadChunk);
        if (chunk.isEmpty()) return;
        connection_->reader.append(chunk);
        for (;;) {
            WiFiFrameReader::Frame frame;
            const WiFiFrameReader::Status status = connection_->reader.next(frame);
            if (status == WiFiFrameReader::Status::needMore) break;
            if (status == WiFiFrameReader::Status::error) {
                addLog(QStringLiteral("Receive error: ") + connection_->reader.error());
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
    QTcpSocket* socket = connection_->socket;
    if (!connection_->ready) {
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
    if (connection_->ready) {
        receiveData(generation);
        if (!isCurrent(generation)) return;
        addLog(QStringLiteral("Connection completed"));
    } else {
        addLog(QStringLiteral("WiFi connection failed: ") + connection_->socket->errorString());
    }
    handleDisconnect();
}

void WiFiTransport::sendFrame(uint32_t type, const QByteArray& payload, std::function<void()> completion) {
    if (QThread::currentThread() != thread()) {
        if (!sendable_) {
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
    if (!connection_ || !connection_->ready) {
        if (completion) completion();
        return;
    }
    writeFrame(encodeWiFiFrame(type, payload), std::move(completion));
}

void WiFiTransport::writeFrame(const QByteArray& frame, std::function<void()> completion) {
    if (!connection_ || !connection_->ready) {
        if (completion) completion();
        return;
    }
    Connection& c = *connection_;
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
    connection_->written += count;
    while (isCurrent(generation) && !connection_->pending.empty() &&
           connection_->pending.front().end <= connection_->written) {
        std::function<void()> completion = std::move(connection_->pending.front().completion);
        connection_->pending.pop_front();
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
    sendable_ = false;
    if (connection_) {
        const QString why =
            connection_->socket && connection_->socket->error() != QAbstractSocket::UnknownSocketError
                ? connection_->socket->errorString()
                : QStringLiteral("connection ended");
        release(std::move(connection_), why);
    }
    notifiedDeviceNames_.clear();
    addLog(QStringLiteral("Cleared notified devices for reconnection"));
    QPointer<WiFiTransport> self(this);
    onMain([self] {
        if (self && !self->connection_) self->setConnected(false);
    });
    if (onDisconnected) onDisconnected();
}

void WiFiTransport::disconnect() {
    sendable_ = false;
    if (connection_) {
        release(std::move(connection_), QStringLiteral("connection cancelled"));
        // The cancellation arrives later, as the platform's cancelled state would; a connection made in the
        // meantime has replaced this one, and then nothing more is reported for it.
        QPointer<WiFiTransport> self(this);
        onMain([self] {
            if (!self || self->connection_) return;
            self->addLog(QStringLiteral("WiFi connection cancelled"));
            self->handleDisconnect();
        });
    }
    QPointer<WiFiTransport> self(this);
    onMain([self] {
        if (self && !self->connection_) self->setConnected(false);
    });
    if (onDisconnected) onDisconnected();
    addLog(QStringLiteral("Disconnected"));
}

} // namespace velmora
