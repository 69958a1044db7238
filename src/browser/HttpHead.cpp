/*
 * Turns the bytes of a request head into a method, a path and a list of headers, or into the
 * status to refuse it with. parse() is stateless: the caller passes everything received from the
 * start each time until the result is no longer Incomplete.
 */
#include "HttpHead.h"

namespace velmora::browser {

QByteArray HttpHead::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

QByteArray HttpHead::cookie(const QByteArray& name) const {
    for (const QByteArray& part : header("cookie").split(';')) {
        const QByteArray pair = part.trimmed();
        const qsizetype eq = pair.indexOf('=');
        // Cut at the first '=', so a value may hold more of them: "a=b=c" gives b=c for a.
        if (eq > 0 && pair.left(eq) == name) return pair.mid(eq + 1);
    }
    return {};
}

namespace {

using Result = HttpHeadParser::Result;

Result refuse(int status) {
    Result result;
    result.state = HttpHeadParser::State::Refused;
    result.status = status;
    return result;
}

bool isToken(const QByteArray& text) {
    if (text.isEmpty()) return false;
    // Where char is signed, bytes from 128 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (const char c : text)
        if (c <= ' ' || c >= 127 || c == ':') return false;
    return true;
}

bool parseRequestLine(const QByteArray& line, HttpHead* head) {
    // A doubled space yields an empty extra piece, so the count of three refuses it.
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || parts[2] != "HTTP/1.1")
        return false;
    head->method = parts[0];
    const qsizetype query = parts[1].indexOf('?');
    head->path = query < 0 ? parts[1] : parts[1].left(query);
    return true;
}

bool hasBody(const HttpHead& head) {
    const QByteArray length = head.header("content-length");
    return !head.header("transfer-encoding").isNull() || (!length.isNull() && length.trimmed() != "0");
}

} // namespace

Result HttpHeadParser::parse(const QByteArray& received) {
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) return received.size() > kMaxBytes ? refuse(431) : Result{};
    // The blank line counts too: an end at 8188 makes 8192 bytes and just fits.
    if (end + 4 > kMaxBytes) return refuse(431);
    // Every line, the last one's included, ends in CR LF; the split leaves an empty piece after the last.
    QList<QByteArray> lines = received.left(end + 2).split('\n');
    lines.removeLast();
    for (QByteArray& line : lines) {
        if (!line.endsWith('\r')) return refuse(400);
        line.chop(1);
    }
    Result result;
    if (!parseRequestLine(lines[0], &result.head)) return refuse(400);
    if (lines.size() - 1 > kMaxHeaders) return refuse(431);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // Also refuses a space before the colon and a continuation line, which starts with one.
        if (colon <= 0 || !isToken(line.left(colon))) return refuse(400);
        result.head.headers.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
    }
    // Content-Length: 0 counts as no body, so an empty POST passes.
    if (result.head.method == "GET" && hasBody(result.head)) return refuse(400);
    if (result.head.method != "GET" && result.head.method != "POST") return refuse(405);
    if (result.head.method == "POST" && hasBody(result.head)) return refuse(413);
    result.state = State::Complete;
    return result;
}

} // namespace velmora::browser
