/*
 * Plays the daemon's end of the usbmuxd protocol on a local socket. A test picks a connection with
 * client(), decodes its next request with nextPacket() and answers through send() or result(),
 * repeating the request's tag so the client can match the two. The constructor publishes the
 * socket path in an environment variable, so the object must exist before the client under test
 * looks that up.
 */
#pragma once

#include "Wait.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <lirakit/Plist.h>
#include <optional>
#include <vector>

namespace velmora::test {

// A stand-in daemon on a private socket that records requests and answers as each test scripts it.
// It parses packets with its own code, not the client's.
class ScriptedUsbmuxd {
  public:
    struct Packet {
        uint32_t protocol, type, tag;
        QVariantMap plist;
        QByteArray payload;
    };

    ScriptedUsbmuxd() {
        path_ = dir_.filePath("usbmuxd");
        server_.listen(path_);
        // The variable belongs to the whole process, and the destructor removes it, so two of
        // these objects must not overlap.
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path_).toLocal8Bit());
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* s = server_.nextPendingConnection())
                clients_.push_back(s);
        });
    }
    ~ScriptedUsbmuxd() { qunsetenv("USBMUXD_SOCKET_ADDRESS"); }

    // Counts from 0 in order of acceptance; null when that connection did not come in time.
    QLocalSocket* client(size_t i) {
        velmora::test::waitUntil([&] { return clients_.size() > i; });
        return clients_.size() > i ? clients_[i] : nullptr;
    }
    size_t clientCount() const { return clients_.size(); }
    // Hangs up on every client, so connections still open on the client side come to their end.
    void closeAll() {
        for (QLocalSocket* s : clients_)
            s->abort();
    }

    std::optional<Packet> nextPacket(QLocalSocket* s) {
        // Waits for the whole packet, and peek() leaves the size field in place for the read
        // below. The size includes the header: with a 100-byte payload it is 116, read as 16 and
        // then 100.
        if (!velmora::test::waitUntil([&] {
                return s->bytesAvailable() >= 4 &&
                       s->bytesAvailable() >= qFromLittleEndian<uint32_t>(s->peek(4).constData());
            }))
            return std::nullopt;
        const QByteArray headerBytes = s->read(16);
        const uint32_t size = qFromLittleEndian<uint32_t>(headerBytes.constData());
        Packet p{qFromLittleEndian<uint32_t>(headerBytes.constData() + 4),
                 qFromLittleEndian<uint32_t>(headerBytes.constData() + 8),
                 qFromLittleEndian<uint32_t>(headerBytes.constData() + 12),
                 {},
                 s->read(size - 16)};
        p.plist = lirakit::plist::fromData(p.payload).toMap();
        return p;
    }

    static QByteArray packet(uint32_t protocol, uint32_t type, uint32_t tag, const QByteArray& payload) {
        QByteArray h(16, Qt::Uninitialized);
        qToLittleEndian<uint32_t>(uint32_t(16 + payload.size()), h.data());
        qToLittleEndian<uint32_t>(protocol, h.data() + 4);
        qToLittleEndian<uint32_t>(type, h.data() + 8);
        qToLittleEndian<uint32_t>(tag, h.data() + 12);
        return h + payload;
    }
    static void send(QLocalSocket* s, uint32_t tag, const QVariantMap& plist,
                     lirakit::plist::Format format = lirakit::plist::Format::XML) {
        s->write(packet(1, 8, tag, lirakit::plist::toData(plist, format)));
        // Hands the bytes to the socket now, without waiting for the event loop.
        s->flush();
    }
    static void result(QLocalSocket* s, uint32_t tag, int number) {
        send(s, tag, {{"MessageType", "Result"}, {"Number", number}});
    }

  private:
    QTemporaryDir dir_;
    QString path_;
    QLocalServer server_;
    // Owned by server_. Entries stay after a hang-up, so indexes remain stable and clientCount()
    // counts every connection accepted.
    std::vector<QLocalSocket*> clients_;
};

} // namespace velmora::test
