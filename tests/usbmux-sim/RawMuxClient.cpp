/*
 * Exchanges usbmuxd packets over blocking sockets and provides local sockets that accept or refuse
 * connections. A message goes from request() through xmlPlist() and encodePacket() to send(),
 * while readPacket() does the reverse, building on readBytes(). Reads take a deadline, and sends
 * block until the peer takes the bytes. Endpoint::accept() hands its new descriptor to a
 * RawMuxClient, which then owns it and can play the device side of a connection.
 */
#include "RawMuxClient.h"

#include <QDeadlineTimer>
#include <QFile>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace usbmuxtest {

namespace {

// Lowest byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void putLE32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

quint32 getLE32(const char* p) {
    // Plain char may be signed, and a byte such as 0xff would then spread its sign over the higher
    // bits.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// Waits until fd is readable; false on timeout.
bool waitReadable(int fd, const QDeadlineTimer& deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, int(deadline.remainingTime()));
        // End of stream and socket errors also wake poll(), so true does not promise data. The
        // callers learn the difference from recv().
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

bool unixAddress(const QString& path, sockaddr_un& addr) {
    const QByteArray encoded = QFile::encodeName(path);
    // The path needs room for a closing null byte, which the memset below supplies. On Linux the
    // field has 108 bytes, so 107 is the longest path accepted.
    if (encoded.size() >= qsizetype(sizeof addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

} // namespace

Plist request(const char* messageType, std::optional<quint64> deviceId, std::optional<quint64> portNumber) {
    Plist dict(plist_new_dict());
    // The dictionary takes ownership of each value node, so freeing the dictionary frees them all.
    plist_dict_set_item(dict.get(), "MessageType", plist_new_string(messageType));
    if (deviceId) plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(*deviceId));
    if (portNumber) plist_dict_set_item(dict.get(), "PortNumber", plist_new_uint(*portNumber));
    return dict;
}

quint64 wirePort(quint16 port) {
    // Port 2345 is 0x0929 and becomes 0x2909, which is 10505. The cast drops the bits that the
    // left shift pushes above 16.
    return quint16((port >> 8) | (port << 8));
}

// A null node, a node that is no dictionary, a missing key and a value of another type all give
// nullopt. The item still belongs to the dictionary, so it is not freed here.
std::optional<quint64> uintAt(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return value;
}

std::optional<QString> stringAt(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(item, &text);
    QString value = QString::fromUtf8(text);
    // libplist returns a copy of the string that the caller must free. The QString has its own
    // copy by then.
    std::free(text);
    return value;
}

QByteArray encodePacket(quint32 tag, const QByteArray& payload, quint32 protocol, quint32 type,
                        std::optional<quint32> sizeField) {
    QByteArray out;
    // Normally the size counts the header too: a 100-byte payload gives 116. A given sizeField
    // replaces it unchecked, so a test can send a header that contradicts its payload.
    putLE32(out, sizeField.value_or(quint32(16 + payload.size())));
    putLE32(out, protocol);
    putLE32(out, type);
    putLE32(out, tag);
    return out + payload;
}

QByteArray xmlPlist(plist_t node) {
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &data, &length);
    QByteArray out(data, qsizetype(length));
    std::free(data); // libplist mallocs it
    return out;
}

// sendRequest() uses XML, so a binary request has to go through encodePacket() and send() instead.
QByteArray binaryPlist(plist_t node) {
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &data, &length);
    QByteArray out(data, qsizetype(length));
    std::free(data);
    return out;
}

RawMuxClient::~RawMuxClient() {
    close();
}

void RawMuxClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    // Resetting to -1 keeps a repeated call from closing a descriptor that has since been given
    // the same number.
    m_fd = -1;
}

// Ownership of fd passes to this object. It must not be the descriptor already held, because that
// one is closed first.
void RawMuxClient::adopt(int fd) {
    close();
    m_fd = fd;
}

// An earlier connection is dropped first, even if the new one then fails. After a failure no
// descriptor is held.
bool RawMuxClient::connectTo(const QString& socketPath) {
    close();
    sockaddr_un addr{};
    if (!unixAddress(socketPath, addr)) return false;
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

bool RawMuxClient::send(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a closed
        // peer makes this return false, where SIGPIPE would end the test binary.
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool RawMuxClient::sendRequest(quint32 tag, plist_t message) {
    return send(encodePacket(tag, xmlPlist(message)));
}

QByteArray RawMuxClient::readBytes(qsizetype n, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray out;
    while (out.size() < n && waitReadable(m_fd, deadline)) {
        // Asks for no more than is still missing, so bytes of a following packet stay in the
        // socket. The 256 KiB cap keeps a large n from being allocated before any data arrives.
        QByteArray chunk(qMin<qsizetype>(n - out.size(), 256 * 1024), Qt::Uninitialized);
        const ssize_t got = ::recv(m_fd, chunk.data(), size_t(chunk.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(chunk.constData(), got);
    }
    return out;
}

// Header and payload share one deadline. Bytes read before a failure are gone, so after nullopt
// the stream may no longer stand at the start of a packet.
std::optional<Packet> RawMuxClient::readPacket(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    const QByteArray header = readBytes(16, int(deadline.remainingTime()));
    if (header.size() != 16) return std::nullopt;
    Packet packet;
    packet.size = getLE32(header.constData());
    packet.protocol = getLE32(header.constData() + 4);
    packet.type = getLE32(header.constData() + 8);
    packet.tag = getLE32(header.constData() + 12);
    // A size below 16 would wrap around in the unsigned subtraction below. Exactly 16 is valid and
    // means an empty payload, which leaves plist null.
    if (packet.size < 16 || packet.size > 16 * 1024 * 1024) return std::nullopt;
    packet.payload = readBytes(packet.size - 16, int(deadline.remainingTime()));
    if (packet.payload.size() != qsizetype(packet.size - 16)) return std::nullopt;
    plist_t node = nullptr;
    if (!packet.payload.isEmpty()) {
        // Binary property lists start with "bplist00"; everything else is tried as XML. A payload
        // that does not parse still yields a packet, with its raw bytes and a null plist.
        const auto parse = packet.payload.startsWith("bplist00") ? plist_from_bin : plist_from_xml;
        parse(packet.payload.constData(), quint32(packet.payload.size()), &node);
    }
    packet.plist.reset(node);
    return packet;
}

bool RawMuxClient::waitClosed(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    char sink[4096];
    while (waitReadable(m_fd, deadline)) {
        const ssize_t got = ::recv(m_fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        // An interrupted call goes round again, while another error is not taken as proof that the
        // peer closed.
        if (got < 0 && errno != EINTR) return false;
    }
    return false;
}

bool RawMuxClient::nothingArrives(int timeoutMs) {
    // A peer that closes also makes the socket readable, so the result is then false even though
    // no byte came.
    return !waitReadable(m_fd, QDeadlineTimer(timeoutMs));
}

Endpoint::~Endpoint() {
    if (m_fd >= 0) ::close(m_fd);
}

bool Endpoint::listenTcp() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0; // the kernel picks a free port
    socklen_t len = sizeof addr;
    // getsockname() comes after bind() because only then is the chosen port known. If a step
    // fails, the address stays empty and the destructor closes the descriptor.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    m_address = QStringLiteral("tcp:%1").arg(ntohs(addr.sin_port));
    return true;
}

bool Endpoint::listenUnix(const QString& path) {
    sockaddr_un addr{};
    if (!unixAddress(path, addr)) return false;
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind() creates the socket file and fails if the path already exists, so each endpoint needs
    // a fresh path.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 8) != 0)
        return false;
    m_address = QStringLiteral("unix:") + path;
    return true;
}

bool Endpoint::accept(RawMuxClient& client, int timeoutMs) {
    if (!waitReadable(m_fd, QDeadlineTimer(timeoutMs))) return false;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // The client's earlier connection is closed only here, so a timeout or a failed accept leaves
    // it as it was.
    client.adopt(fd);
    return true;
}

RefusingTcpPort::RefusingTcpPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If a step fails, m_port stays 0, which tells the caller that no port is held.
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        m_port = ntohs(addr.sin_port);
}

RefusingTcpPort::~RefusingTcpPort() {
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace usbmuxtest
