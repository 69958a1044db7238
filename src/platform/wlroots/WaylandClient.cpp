/*
 * Provides shared-memory buffers for a compositor to draw into and finds a compositor's socket.
 * ShmBuffer::make() checks the requested geometry, sizes and maps a memfd, then wraps it in a
 * wl_buffer; a failure on the way returns null and lets the half-built object clean up after
 * itself. The socket lookup goes by process: waylandSocketOf() lists candidate files and has
 * socketServerPid() connect to each until one answers with the wanted pid.
 */
#include "platform/wlroots/WaylandClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace velmora::wlroots {

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, to be
    // closed a second time later.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

std::unique_ptr<ShmBuffer> ShmBuffer::make(wl_shm* shm, uint32_t format, int width, int height, int stride,
                                           QString* why) {
    // Bounded by what a Wayland output can be; the compositor's numbers are checked before the memory.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width * 4 ||
        stride > width * 8) {
        *why = QStringLiteral("Sway asked for a buffer of %1x%2 with %3 bytes a row")
                   .arg(width)
                   .arg(height)
                   .arg(stride);
        return nullptr;
    }
    std::unique_ptr<ShmBuffer> b(new ShmBuffer);
    b->m_size = size_t(stride) * size_t(height);
    b->m_fd = UniqueFd(memfd_create("velmora-screencopy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // A new memfd is empty, so it gets its full size before it is mapped; touching mapped pages
    // past the end of the file raises SIGBUS.
    if (b->m_fd.get() < 0 || ftruncate(b->m_fd.get(), off_t(b->m_size)) != 0) {
        *why = QStringLiteral("no shared memory for the pictures: %1")
                   .arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    b->m_map = mmap(nullptr, b->m_size, PROT_READ | PROT_WRITE, MAP_SHARED, b->m_fd.get(), 0);
    if (b->m_map == MAP_FAILED) {
        // MAP_FAILED is not null, and the destructor that runs on this return unmaps whatever is
        // not null.
        b->m_map = nullptr;
        *why = QStringLiteral("cannot map the pictures' memory: %1")
                   .arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    // The pool only hands out the one buffer; the buffer keeps the memory alive on the compositor's side.
    Owned<wl_shm_pool> pool(wl_shm_create_pool(shm, b->m_fd.get(), int32_t(b->m_size)));
    b->m_buffer.reset(wl_shm_pool_create_buffer(pool.get(), 0, width, height, stride, format));
    b->m_format = format;
    b->m_width = width;
    b->m_height = height;
    b->m_stride = stride;
    return b;
}

ShmBuffer::~ShmBuffer() {
    // The buffer goes before the memory it describes; the descriptor closes last, with the
    // members.
    m_buffer.reset();
    if (m_map) munmap(m_map, m_size);
}

QByteArray waylandSocketPath(const QString& waylandDisplay, const QString& runtimeDir) {
    const QString name = waylandDisplay.isEmpty() ? QStringLiteral("wayland-0") : waylandDisplay;
    if (name.startsWith(QLatin1Char('/'))) return name.toLocal8Bit();
    return (runtimeDir + QLatin1Char('/') + name).toLocal8Bit();
}

qint64 socketServerPid(const QByteArray& path) {
    sockaddr_un address{};
    // Strictly shorter than sun_path, so that the zeroed address still ends in a null byte after
    // the copy.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path) return 0;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A local connect is answered at once by a listening socket; a stale file refuses it.
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return 0;
    return peer.pid;
}

QByteArray waylandSocketOf(qint64 pid, const QStringList& folders) {
    // socketServerPid() answers 0 for a dead socket, so a pid of 0 would match the first stale
    // file.
    if (pid <= 0) return {};
    for (const QString& folder : folders)
        for (const QFileInfo& entry :
             QDir(folder).entryInfoList({QStringLiteral("wayland-*")}, QDir::System, QDir::Time))
            if (!entry.fileName().endsWith(QLatin1String(".lock")) &&
                socketServerPid(QFile::encodeName(entry.filePath())) == pid)
                return QFile::encodeName(entry.filePath());
    return {};
}

} // namespace velmora::wlroots
