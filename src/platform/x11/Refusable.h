#pragma once

#include <QString>
#include <optional>
#include <utility>

namespace velmora::x11 {

// Why the X server gave no display. The size asked for is part of the logged line, except where the server
// never got as far as looking at it.
struct ServerRefusal {
    QString why;
    bool aboutSize = true;
};

// A value, or the refusal that stands in its place.
template <class T> class Refusable {
  public:
    Refusable(T value) : m_value(std::move(value)) {}
    Refusable(ServerRefusal refusal) : m_refusal(std::move(refusal)) {}

    explicit operator bool() const { return m_value.has_value(); }
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return &*m_value; }
    // Only of a refused one.
    const ServerRefusal& refusal() const { return m_refusal; }

  private:
    std::optional<T> m_value;
    ServerRefusal m_refusal;
};

} // namespace velmora::x11
