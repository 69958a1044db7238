#pragma once

#include <QByteArray>
#include <QList>

namespace lirakit {

// An immutable byte sequence made of shared pieces. Joining two Data copies no bytes, and a writer
// hands the pieces to writev directly; only contiguous() may copy, and only when there is more than one
// piece.
class Data {
  public:
    Data() = default;
    Data(QByteArray bytes) { append(std::move(bytes)); } // NOLINT: a buffer is a one-piece Data

    static Data concat(const Data& a, const Data& b);

    qsizetype size() const { return m_size; }
    const QList<QByteArray>& pieces() const { return m_pieces; }

    void append(QByteArray bytes);
    // One buffer holding every byte; shares the single piece when there is only one.
    QByteArray contiguous() const;

  private:
    QList<QByteArray> m_pieces;
    qsizetype m_size = 0;
};

} // namespace lirakit
