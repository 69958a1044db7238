#pragma once

#include <QByteArray>
#include <QList>

// An immutable byte sequence made of shared pieces. Joining two LKData copies no bytes, and a writer
// hands the pieces to writev directly; only contiguous() may copy, and only when there is more than one
// piece.
class LKData {
  public:
    LKData() = default;
    LKData(QByteArray bytes) { append(std::move(bytes)); } // NOLINT: a buffer is a one-piece LKData

    static LKData concat(const LKData& a, const LKData& b);

    qsizetype size() const { return size_; }
    const QList<QByteArray>& pieces() const { return pieces_; }

    void append(QByteArray bytes);
    // One buffer holding every byte; shares the single piece when there is only one.
    QByteArray contiguous() const;

  private:
    QList<QByteArray> pieces_;
    qsizetype size_ = 0;
};
