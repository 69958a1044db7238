#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace velmora::wlroots {

// Sway's IPC message types Velmora sends. Replies carry the request's type; events the high bit.
namespace ipc {
constexpr uint32_t kRunCommand = 0;
constexpr uint32_t kSubscribe = 2;
constexpr uint32_t kGetOutputs = 3;
constexpr uint32_t kGetVersion = 7;
constexpr uint32_t kEventBit = 0x80000000u;
} // namespace ipc

struct IpcReply {
    bool answered = false; // false: no answer in time, or the socket closed
    QJsonDocument json;    // when answered
    QString why;           // when not answered, for a log line
};

// One connection to Sway's IPC socket, on the Qt event loop of its thread. A message is "i3-ipc", a 32-bit
// payload length and a 32-bit type (both in the host's byte order: the socket never leaves the machine),
// then the JSON payload. Sway answers the requests of one connection in order and has no request ids, so a
// request that ran out of time stays queued and its late reply is dropped. Payloads above kMaxPayload end
// the connection before anything is allocated for them.
class SwayIpc : public QObject {
    Q_OBJECT

  public:
    static constexpr uint32_t kMaxPayload = 16u << 20;
    using Answer = std::function<void(const IpcReply&)>;

    explicit SwayIpc(QString socketPath, std::chrono::milliseconds deadline = std::chrono::seconds(3),
                     QObject* parent = nullptr);
    ~SwayIpc() override;

    // Starts connecting; requests made before the connection is up wait for it.
    void open();
    // Sends a request. The answer comes on this thread, never before this returns and not once `context`
    // is gone: the reply's JSON, or why there is none (the deadline passed, the socket closed, the reply
    // was not JSON). After the connection closed every request is answered with the reason.
    void request(uint32_t type, const QByteArray& payload, QObject* context, Answer answer);
    bool isClosed() const { return m_closed; }
    QString socketPath() const { return m_path; }

  signals:
    // An event of a subscription; type without the high bit.
    void eventArrived(uint32_t type, const QJsonDocument& body);
    // The connection ended (Sway went away, or it sent something that is not its protocol). Once.
    void closed(const QString& reason);

  private:
    struct Pending {
        uint32_t type = 0;
        QPointer<QObject> context;
        Answer answer;
        std::unique_ptr<QTimer> deadline;
        bool abandoned = false;
    };

    void readMessages();
    void close(const QString& reason);
    void finish(Pending& pending, const IpcReply& reply);
    void send(uint32_t type, const QByteArray& payload);

    QString m_path;
    std::chrono::milliseconds m_deadline;
    QLocalSocket m_socket;
    void waitForOutstandingReplies();

    QByteArray m_buffer;
    std::deque<Pending> m_pending;
    std::deque<std::pair<uint32_t, QByteArray>> m_unsent; // until connected
    bool m_closed = false;
};

} // namespace velmora::wlroots
