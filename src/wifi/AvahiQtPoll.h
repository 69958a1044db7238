#pragma once

#include <avahi-common/watch.h>

namespace velmora::avahi {

// Avahi's main-loop abstraction served by the Qt event loop of the thread that makes it: file descriptor
// watches are QSocketNotifiers, timeouts are QTimers. No thread of its own. Must outlive every Avahi client
// made with it.
class AvahiQtPoll {
  public:
    AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* api() const { return &m_api; }

  private:
    AvahiPoll m_api;
};

} // namespace velmora::avahi
