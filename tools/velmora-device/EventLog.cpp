/*
 * Builds JSON objects as text, field by field, and writes each as one flushed line.
 */
#include "EventLog.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velmora::device {

namespace {
QByteArray encodeValue(const QJsonValue& value) {
    // QJsonDocument only serialises containers: wrap the value in an array and strip it.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The text "on" serialises as ["on"]; dropping the first and last byte leaves "on" with its
    // quotes.
    return wrapped.mid(1, wrapped.size() - 2);
}
} // namespace

JsonLine::JsonLine(std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
    for (const auto& [key, value] : fields)
        add(key, value);
}

// Keys are not checked for duplicates: a repeated one appears twice.
JsonLine& JsonLine::add(const char* key, const QJsonValue& value) {
    // The body starts as a lone brace, so a size of 1 means no field yet and no comma.
    if (m_body.size() > 1) m_body += ',';
    m_body += encodeValue(QString::fromUtf8(key));
    m_body += ':';
    m_body += encodeValue(value);
    return *this;
}

void EventLog::emitEvent(const char* name, std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
    JsonLine line{{"event", QString::fromUtf8(name)}};
    for (const auto& [key, value] : fields)
        line.add(key, value);
    writeLine(line.toJson());
}

void EventLog::writeLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

} // namespace velmora::device
