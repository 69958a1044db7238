#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace velmora::x11 {

// A System V shared memory segment attached both here and in the X server, so the server writes
// pictures straight into our memory. The segment is marked for removal as soon as the server has
// attached it: it disappears with the last user even if this process dies.
class ShmSegment {
  public:
    // Null when the server has no MIT-SHM or refuses the segment (a remote server, for one).
    static std::unique_ptr<ShmSegment> create(xcb_connection_t* c, size_t bytes);
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    xcb_shm_seg_t id() const { return m_segment; }

  private:
    ShmSegment(xcb_connection_t* c, xcb_shm_seg_t segment, uint8_t* data, size_t size)
        : m_connection(c), m_segment(segment), m_data(data), m_size(size) {}
    xcb_connection_t* m_connection;
    xcb_shm_seg_t m_segment;
    uint8_t* m_data;
    size_t m_size;
};

} // namespace velmora::x11
