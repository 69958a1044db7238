#pragma once

// The Mac's end of the link for tests, written apart from the device's own frame code so that a
// framing fault cannot hide on both sides: a plain socket and the 16-byte header by hand.

#include "DeviceSim.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QtEndian>
#include <algorithm>
#include <memory>
#include <optional>

namespace velmora::test {

struct WireFrame {
    quint32 version = 0; // USB only
    quint32 type = 0;
    quint32 tag = 0;
    QByteArray payload;
};

inline QByteArray frameBytes(quint32 type, quint32 tag, const QByteArray& payload, quint32 version = 1,
                             std::optional<quint32> announcedSize = std::nullopt) {
    QByteArray out(16, '\0');
    qToBigEndian<quint32>(version, out.data());
    qToBigEndian<quint32>(type, out.data() + 4);
    qToBigEndian<quint32>(tag, out.data() + 8);
    qToBigEndian<quint32>(announcedSize.value_or(quint32(payload.size())), out.data() + 12);
    return out + payload;
}

// The WiFi link's 8-byte header: type and length, big-endian; no version, no tag.
inline QByteArray wifiFrameBytes(quint32 type, const QByteArray& payload) {
    QByteArray out(8, '\0');
    qToBigEndian<quint32>(type, out.data());
    qToBigEndian<quint32>(quint32(payload.size()), out.data() + 4);
    return out + payload;
}

class RawLink {
  public:
    enum class Wire { Usb, Wifi };

    static std::unique_ptr<RawLink> connectTo(const DeviceSim& device, int timeoutMs = 5000,
                                              Wire wire = Wire::Usb) {
        std::unique_ptr<RawLink> link(new RawLink);
        link->wire_ = wire;
        if (device.port() != 0) {
            auto* tcp = new QTcpSocket;
            link->socket_.reset(tcp);
            tcp->connectToHost(QStringLiteral("127.0.0.1"), device.port());
            if (!tcp->waitForConnected(timeoutMs)) return nullptr;
        } else {
            auto* local = new QLocalSocket;
            link->socket_.reset(local);
            local->connectToServer(device.socketPath());
            if (!local->waitForConnected(timeoutMs)) return nullptr;
        }
        return link;
    }

    ~RawLink() {
        if (auto* tcp = qobject_cast<QTcpSocket*>(socket_.get()))
            tcp->abort();
        else if (auto* local = qobject_cast<QLocalSocket*>(socket_.get()))
            local->abort();
    }

    bool sendRaw(const QByteArray& bytes) {
        if (socket_->write(bytes) != bytes.size()) return false;
        // Push it out now: the device is another process and nobody runs our event loop.
        while (socket_->bytesToWrite() > 0)
            if (!socket_->waitForBytesWritten(5000)) return false;
        return true;
    }

    bool send(quint32 type, quint32 tag, const QByteArray& payload = {}) {
        return sendRaw(wire_ == Wire::Wifi ? wifiFrameBytes(type, payload) : frameBytes(type, tag, payload));
    }

    // The next whole frame, or nullopt on timeout or when the device closed the connection.
    std::optional<WireFrame> read(int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        if (wire_ == Wire::Wifi) {
            if (!fill(8, deadline)) return std::nullopt;
            WireFrame f;
            f.type = qFromBigEndian<quint32>(buffer_.constData());
            const quint32 size = qFromBigEndian<quint32>(buffer_.constData() + 4);
            if (!fill(8 + qsizetype(size), deadline)) return std::nullopt;
            f.payload = buffer_.mid(8, size);
            buffer_.remove(0, 8 + size);
            return f;
        }
        if (!fill(16, deadline)) return std::nullopt;
        WireFrame f;
        f.version = qFromBigEndian<quint32>(buffer_.constData());
        f.type = qFromBigEndian<quint32>(buffer_.constData() + 4);
        f.tag = qFromBigEndian<quint32>(buffer_.constData() + 8);
        const quint32 size = qFromBigEndian<quint32>(buffer_.constData() + 12);
        if (!fill(16 + qsizetype(size), deadline)) return std::nullopt;
        f.payload = buffer_.mid(16, size);
        buffer_.remove(0, 16 + size);
        return f;
    }

    // The next frame that is not one of the greetings (deviceInfo 105, screenInfo 104).
    std::optional<WireFrame> readSkippingGreeting(int timeoutMs = 5000) {
        for (;;) {
            auto f = read(timeoutMs);
            if (!f || (f->type != 104 && f->type != 105)) return f;
        }
    }

    // True once the device has closed the connection (whatever it sent before is discarded).
    bool waitClosed(int timeoutMs = 5000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (!connected()) return true;
            socket_->waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
            socket_->readAll();
        }
        return !connected();
    }

    bool connected() const {
        if (auto* tcp = qobject_cast<QTcpSocket*>(socket_.get()))
            return tcp->state() == QAbstractSocket::ConnectedState;
        if (auto* local = qobject_cast<QLocalSocket*>(socket_.get()))
            return local->state() == QLocalSocket::ConnectedState;
        return false;
    }

  private:
    RawLink() = default;

    bool fill(qsizetype wanted, const QDeadlineTimer& deadline) {
        while (buffer_.size() < wanted) {
            buffer_ += socket_->readAll();
            if (buffer_.size() >= wanted) break;
            if (deadline.hasExpired()) return false;
            if (!socket_->waitForReadyRead(int(std::clamp<qint64>(deadline.remainingTime(), 1, 100))) &&
                !connected()) {
                buffer_ += socket_->readAll();
                return buffer_.size() >= wanted;
            }
        }
        return true;
    }

    std::unique_ptr<QIODevice> socket_;
    QByteArray buffer_;
    Wire wire_ = Wire::Usb;
};

} // namespace velmora::test
