/*
 * Joins byte buffers as a list of shared pieces, skipping empty ones, and keeps m_size equal to
 * the sum of their sizes.
 */
#include "Data.h"

namespace lirakit {

Data Data::concat(const Data& a, const Data& b) {
    Data out = a;
    for (const QByteArray& piece : b.m_pieces)
        out.append(piece);
    return out;
}

void Data::append(QByteArray bytes) {
    if (bytes.isEmpty()) return;
    // Must come before the move empties bytes.
    m_size += bytes.size();
    m_pieces.append(std::move(bytes));
}

QByteArray Data::contiguous() const {
    if (m_pieces.size() == 1) return m_pieces.front();
    QByteArray out;
    out.reserve(m_size);
    for (const QByteArray& piece : m_pieces)
        out.append(piece);
    return out;
}

} // namespace lirakit
