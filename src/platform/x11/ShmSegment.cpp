/*
 * Acquires the memory in steps, where a failed step undoes the earlier ones and gives null, so an
 * object exists only with both attachments made.
 */
#include "platform/x11/ShmSegment.h"

#include "platform/x11/XcbSupport.h"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace velmora::x11 {

std::unique_ptr<ShmSegment> ShmSegment::create(xcb_connection_t* c, size_t bytes) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present || bytes == 0) return nullptr;
    const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0) return nullptr;
    void* address = shmat(shmid, nullptr, 0);
    // shmat signals failure with -1, not null.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The final 0 means not read-only, since the server writes here; its answer must precede the
    // removal below.
    const int error = check(c, xcb_shm_attach_checked(c, segment, uint32_t(shmid), 0));
    // Attached on both sides (or failed): nobody else needs to find it by id.
    shmctl(shmid, IPC_RMID, nullptr);
    if (error) {
        shmdt(address);
        return nullptr;
    }
    return std::unique_ptr<ShmSegment>(new ShmSegment(c, segment, static_cast<uint8_t*>(address), bytes));
}

ShmSegment::~ShmSegment() {
    // The connection is borrowed and must outlive this object; xcb only queues the detach until
    // the flush.
    xcb_shm_detach(m_connection, m_segment);
    xcb_flush(m_connection);
    shmdt(m_data);
}

} // namespace velmora::x11
