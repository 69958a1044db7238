#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <optional>

namespace velmora::browser {

// One HTTP/1.1 request's head, as the network sent it; header names in lower case.
struct HttpHead {
    QByteArray method;
    QByteArray path; // the target without its query
    QList<QPair<QByteArray, QByteArray>> headers;

    // The first header of that (lower-case) name; null when absent.
    QByteArray header(const QByteArray& name) const;
    // One cookie's value from the Cookie header; null when absent.
    QByteArray cookie(const QByteArray& name) const;
};

// Reads a request head from the bytes received so far. Heads past kMaxBytes, malformed lines and a body
// on a GET are refused with a status to answer before closing.
class HttpHeadParser {
  public:
    static constexpr qsizetype kMaxBytes = 8192;
    static constexpr int kMaxHeaders = 64;

    enum class State { Incomplete, Complete, Refused };
    struct Result {
        State state = State::Incomplete;
        HttpHead head;
        int status = 0; // when refused: 400, 405, 413 or 431
    };

    // `received` is everything the connection sent so far.
    static Result parse(const QByteArray& received);
};

} // namespace velmora::browser
