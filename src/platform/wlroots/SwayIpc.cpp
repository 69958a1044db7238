/*
 * Speaks Sway's IPC over one local socket from the Qt event loop. request() adds an entry to
 * m_pending and writes the message, or holds it in m_unsent until the socket connects;
 * readMessages() cuts the incoming bytes into messages, emits the events and gives a reply to the
 * oldest entry. Order is the only link between a reply and its request, so an entry may leave
 * m_pending only with its reply or when the connection closes. Socket errors and broken framing
 * end in close(), which answers whatever is still open.
 */
#include "platform/wlroots/SwayIpc.h"

#include <QElapsedTimer>
#include <QJsonParseError>
#include <cstring>

namespace velmora::wlroots {

namespace {
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr qint64 kQuitWaitMs = 500; // for the replies to the last commands, as the connection closes
constexpr int kHeaderSize = int(sizeof kMagic) + 8;

// Goes through the event loop even when the outcome is known at once, so request() returns before
// its answer runs. Qt drops the queued call if the context is destroyed first.
void answerLater(QObject* context, SwayIpc::Answer answer, IpcReply reply) {
    QMetaObject::invokeMethod(
        context, [answer = std::move(answer), reply = std::move(reply)] { answer(reply); },
        Qt::QueuedConnection);
}
} // namespace

SwayIpc::SwayIpc(QString socketPath, std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath)), m_deadline(deadline) {
    connect(&m_socket, &QLocalSocket::connected, this, [this] {
        for (auto& [type, payload] : std::exchange(m_unsent, {}))
            send(type, payload);
    });
    connect(&m_socket, &QLocalSocket::readyRead, this, &SwayIpc::readMessages);
    connect(&m_socket, &QLocalSocket::disconnected, this,
            [this] { close(QStringLiteral("Sway's IPC socket closed")); });
    connect(&m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        close(QStringLiteral("Sway's IPC socket %1: %2").arg(m_path, m_socket.errorString()));
    });
}

SwayIpc::~SwayIpc() {
    m_closed = true; // no answers from the destructor
    // waitForReadyRead() emits readyRead: with the signals cut, readMessages() cannot take the
    // bytes counted in the wait, and abort() cannot call close() on an object being destroyed.
    m_socket.disconnect(this);
    waitForOutstandingReplies();
    m_socket.abort();
}

void SwayIpc::waitForOutstandingReplies() {
    // Sway drops what a client sent once it sees the client hang up, so the commands sent last (a released
    // display's unplug as Velmora quits) are waited for, briefly, until their replies are in.
    size_t outstanding = 0;
    for (const Pending& p : m_pending)
        if (!p.abandoned) ++outstanding;
    if (outstanding == 0 || m_socket.state() != QLocalSocket::ConnectedState) return;
    m_socket.flush();
    // May hold the start of a message that was already read; without it the next bytes would be
    // cut in the wrong place.
    QByteArray got = m_buffer;
    size_t replies = 0;
    QElapsedTimer waited;
    waited.start();
    while (replies < outstanding && waited.elapsed() < kQuitWaitMs) {
        if (!m_socket.waitForReadyRead(int(kQuitWaitMs - waited.elapsed()))) break;
        got += m_socket.readAll();
        const qsizetype header = kHeaderSize;
        while (got.size() >= header) {
            uint32_t length = 0;
            std::memcpy(&length, got.constData() + sizeof kMagic, sizeof length);
            if (got.size() < header + qsizetype(length)) break;
            got.remove(0, header + qsizetype(length));
            ++replies;
        }
    }
}

void SwayIpc::open() {
    m_socket.connectToServer(m_path);
}

void SwayIpc::request(uint32_t type, const QByteArray& payload, QObject* context, Answer answer) {
    if (m_closed) {
        answerLater(context, std::move(answer), {false, {}, QStringLiteral("Sway's IPC socket is closed")});
        return;
    }
    Pending pending;
    pending.type = type;
    pending.context = context;
    pending.answer = std::move(answer);
    pending.deadline = std::make_unique<QTimer>();
    pending.deadline->setSingleShot(true);
    QTimer* timer = pending.deadline.get();
    // The entry is answered but stays in m_pending as abandoned, so that its late reply has
    // something to take. With A and B sent and A timed out, the first reply removes A silently and
    // the second still reaches B.
    connect(timer, &QTimer::timeout, this, [this, timer] {
        for (Pending& p : m_pending)
            if (p.deadline.get() == timer && !p.abandoned)
                finish(
                    p,
                    {false, {}, QStringLiteral("Sway did not answer within %1 ms").arg(m_deadline.count())});
    });
    // Time spent waiting for the connection counts too. A request that expires in m_unsent is
    // still sent on connecting, which keeps the two queues matched.
    timer->start(m_deadline);
    m_pending.push_back(std::move(pending));
    if (m_socket.state() == QLocalSocket::ConnectedState)
        send(type, payload);
    else
        m_unsent.emplace_back(type, payload);
}

void SwayIpc::send(uint32_t type, const QByteArray& payload) {
    QByteArray message(kMagic, sizeof kMagic);
    // Length first, then type: kGetOutputs without a payload makes 14 bytes, 6 of magic, a length
    // of 0 and a type of 3.
    const uint32_t header[2] = {uint32_t(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message.append(payload);
    m_socket.write(message);
}

void SwayIpc::finish(Pending& pending, const IpcReply& reply) {
    pending.abandoned = true;
    pending.deadline->stop();
    if (pending.context && pending.answer) {
        // Queued: an answer may start the next request or destroy this connection.
        answerLater(pending.context, std::move(pending.answer), reply);
    }
    pending.answer = nullptr;
}

void SwayIpc::readMessages() {
    m_buffer.append(m_socket.readAll());
    while (!m_closed && m_buffer.size() >= kHeaderSize) {
        if (std::memcmp(m_buffer.constData(), kMagic, sizeof kMagic) != 0) {
            close(QStringLiteral("Sway's IPC socket sent something that is not an IPC message"));
            return;
        }
        uint32_t header[2];
        std::memcpy(header, m_buffer.constData() + sizeof kMagic, sizeof header);
        const uint32_t length = header[0], type = header[1];
        if (length > kMaxPayload) {
            close(QStringLiteral("Sway's IPC socket announced a message of %1 bytes (at most %2 taken)")
                      .arg(length)
                      .arg(kMaxPayload));
            return;
        }
        // An incomplete message stays in m_buffer until the next readyRead: a payload of 20 bytes
        // needs 34 in all.
        if (m_buffer.size() < kHeaderSize + qsizetype(length)) return;
        const QByteArray body = m_buffer.mid(kHeaderSize, length);
        m_buffer.remove(0, kHeaderSize + length);
        QJsonParseError error{};
        const QJsonDocument json = QJsonDocument::fromJson(body, &error);
        if (type & ipc::kEventBit) {
            if (error.error == QJsonParseError::NoError) emit eventArrived(type & ~ipc::kEventBit, json);
            continue;
        }
        // A type other than the oldest entry's means the pairing is lost, and no later reply could
        // be matched with confidence.
        if (m_pending.empty() || m_pending.front().type != type) {
            close(QStringLiteral("Sway's IPC socket answered a request of type %1 that was not asked")
                      .arg(type));
            return;
        }
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        if (pending.abandoned) continue;
        if (error.error != QJsonParseError::NoError)
            finish(pending, {false, {}, QStringLiteral("Sway's answer is not JSON: ") + error.errorString()});
        else
            finish(pending, {true, json, {}});
    }
}

void SwayIpc::close(const QString& reason) {
    if (m_closed) return;
    // Set first: abort() below can emit disconnected, which calls close() again, and that call
    // must return at once so that closed is emitted a single time.
    m_closed = true;
    m_unsent.clear();
    for (Pending& p : m_pending)
        if (!p.abandoned) finish(p, {false, {}, reason});
    m_pending.clear();
    m_socket.abort();
    emit closed(reason);
}

} // namespace velmora::wlroots
