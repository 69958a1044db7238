#pragma once

#include "wlr-screencopy-client.h"
#include "wlr-virtual-pointer-client.h"
#include "xdg-output-client.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <wayland-client.h>

namespace velmora::wlroots {

// Every Wayland object Velmora holds has this owner: it destroys the proxy (sending the destructor request
// where the interface has one) and disconnects a display.
struct WaylandDeleter {
    void operator()(wl_display* p) const { wl_display_disconnect(p); }
    void operator()(wl_registry* p) const { wl_registry_destroy(p); }
    void operator()(wl_callback* p) const { wl_callback_destroy(p); }
    void operator()(wl_output* p) const {
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(p)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(p);
        else
            wl_output_destroy(p);
    }
    void operator()(wl_shm* p) const { wl_shm_destroy(p); }
    void operator()(wl_shm_pool* p) const { wl_shm_pool_destroy(p); }
    void operator()(wl_buffer* p) const { wl_buffer_destroy(p); }
    void operator()(zxdg_output_manager_v1* p) const { zxdg_output_manager_v1_destroy(p); }
    void operator()(zxdg_output_v1* p) const { zxdg_output_v1_destroy(p); }
    void operator()(zwlr_screencopy_manager_v1* p) const { zwlr_screencopy_manager_v1_destroy(p); }
    void operator()(zwlr_screencopy_frame_v1* p) const { zwlr_screencopy_frame_v1_destroy(p); }
    void operator()(zwlr_virtual_pointer_manager_v1* p) const { zwlr_virtual_pointer_manager_v1_destroy(p); }
    void operator()(zwlr_virtual_pointer_v1* p) const { zwlr_virtual_pointer_v1_destroy(p); }
};
template <typename T> using Owned = std::unique_ptr<T, WaylandDeleter>;

// A file descriptor that is closed with its owner.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// A wl_buffer over shared memory of its own (a memfd mapped here), for the compositor to write pictures into.
class ShmBuffer {
  public:
    // Null with the reason when the memory cannot be had.
    static std::unique_ptr<ShmBuffer> make(wl_shm* shm, uint32_t format, int width, int height, int stride,
                                           QString* why);
    ~ShmBuffer();
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;

    wl_buffer* buffer() const { return m_buffer.get(); }
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_map); }
    bool fits(uint32_t format, int width, int height, int stride) const {
        return format == m_format && width == m_width && height == m_height && stride == m_stride;
    }

  private:
    ShmBuffer() = default;
    UniqueFd m_fd;
    void* m_map = nullptr;
    size_t m_size = 0;
    Owned<wl_buffer> m_buffer;
    uint32_t m_format = 0;
    int m_width = 0, m_height = 0, m_stride = 0;
};

// The path of a compositor's Wayland socket: WAYLAND_DISPLAY when it is absolute, else under the runtime
// directory ("wayland-0" when unset). libwayland takes an absolute path as it is.
QByteArray waylandSocketPath(const QString& waylandDisplay, const QString& runtimeDir);

// The process listening on a local socket (its SO_PEERCRED), or 0 when nobody answers there.
qint64 socketServerPid(const QByteArray& path);

// The Wayland socket (wayland-N) in one of `folders` that process `pid` listens on, or empty: how a
// compositor's socket is found by the compositor rather than by a name it may not have kept.
QByteArray waylandSocketOf(qint64 pid, const QStringList& folders);

} // namespace velmora::wlroots
