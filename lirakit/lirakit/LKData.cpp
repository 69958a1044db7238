/*
 * Builds a byte sequence piece by piece, skipping empty ones, so that a lone piece can be handed
 * back without copying.
 */
#include "LKData.h"

LKData LKData::concat(const LKData& a, const LKData& b) {
    LKData out = a;
    for (const QByteArray& piece : b.pieces_)
        out.append(piece);
    return out;
}

void LKData::append(QByteArray bytes) {
    if (bytes.isEmpty()) return;
    // Counted before the move takes the contents.
    size_ += bytes.size();
    pieces_.append(std::move(bytes));
}

QByteArray LKData::contiguous() const {
    if (pieces_.size() == 1) return pieces_.front();
    QByteArray out;
    out.reserve(size_);
    for (const QByteArray& piece : pieces_)
        out.append(piece);
    return out;
}
