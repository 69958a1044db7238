#pragma once

// A deliberately plain usbmuxd client for the tests: blocking POSIX sockets with deadlines and
// its own packet code, independent of both the daemon's and the product client's.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <plist/plist.h>

namespace usbmuxtest {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// {"MessageType": type} plus, when given, "DeviceID" and "PortNumber" (sent as is).
Plist request(const char* messageType, std::optional<quint64> deviceId = {},
              std::optional<quint64> portNumber = {});
// The 16-bit port with its bytes swapped, as "PortNumber" carries it.
quint64 wirePort(quint16 port);

std::optional<quint64> uintAt(plist_t dict, const char* key);
std::optional<QString> stringAt(plist_t dict, const char* key);

struct Packet {
    quint32 size = 0;
    quint32 protocol = 0;
    quint32 type = 0;
    quint32 tag = 0;
    QByteArray payload;
    Plist plist; // null when the payload did not parse
};

// 16-byte header (size, protocol, type, tag; little-endian) and the payload.
QByteArray encodePacket(quint32 tag, const QByteArray& payload, quint32 protocol = 1, quint32 type = 8,
                        std::optional<quint32> sizeField = {});
QByteArray xmlPlist(plist_t node);
QByteArray binaryPlist(plist_t node);

class RawMuxClient {
  public:
    RawMuxClient() = default;
    ~RawMuxClient();
    RawMuxClient(const RawMuxClient&) = delete;
    RawMuxClient& operator=(const RawMuxClient&) = delete;

    bool connectTo(const QString& socketPath);
    bool send(const QByteArray& bytes);
    // A request packet with an XML payload.
    bool sendRequest(quint32 tag, plist_t message);
    // The next packet, or nullopt on timeout or end of stream.
    std::optional<Packet> readPacket(int timeoutMs = 5000);
    // Exactly n bytes, or what arrived before the deadline or the end of stream.
    QByteArray readBytes(qsizetype n, int timeoutMs = 5000);
    // True when the peer closed (end of stream or reset) before the deadline; bytes that
    // arrive meanwhile are dropped.
    bool waitClosed(int timeoutMs = 5000);
    // True when nothing at all arrives within the time (used only to prove an absence).
    bool nothingArrives(int timeoutMs);
    void close();
    int fd() const { return m_fd; }
    // Adopts an accepted socket (device endpoints in tests).
    void adopt(int fd);

  private:
    int m_fd = -1;
};

// A listening socket standing in for a device port: TCP on 127.0.0.1 (free port) or Unix.
class Endpoint {
  public:
    ~Endpoint();
    bool listenTcp();
    bool listenUnix(const QString& path);
    // "tcp:N" or "unix:/path", as usbmux-sim's attach command takes it.
    QString address() const { return m_address; }
    // Accepts one connection into client; false if none arrived in time.
    bool accept(RawMuxClient& client, int timeoutMs = 5000);

  private:
    int m_fd = -1;
    QString m_address;
};

// A TCP port on 127.0.0.1 that refuses connections: bound but never listening, and held for
// the object's life so no other test can take it meanwhile.
class RefusingTcpPort {
  public:
    RefusingTcpPort();
    ~RefusingTcpPort();
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
    quint16 port() const { return m_port; }

  private:
    int m_fd = -1;
    quint16 m_port = 0;
};

} // namespace usbmuxtest
