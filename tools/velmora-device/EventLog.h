#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace velmora::device {

// One JSON object per line with its keys in the order given ("event" first), so the output reads
// well by eye and a plain grep for {"event":"listening" works as well as a JSON parser.
class JsonLine {
  public:
    JsonLine() = default;
    JsonLine(std::initializer_list<std::pair<const char*, QJsonValue>> fields);

    JsonLine& add(const char* key, const QJsonValue& value);
    QByteArray toJson() const { return m_body + '}'; }

  private:
    QByteArray m_body = "{";
};

// Writes observations to stdout, flushed line by line so a reader sees each one as it happens.
class EventLog {
  public:
    explicit EventLog(std::FILE* out = stdout) : m_out(out) {}

    void emitEvent(const char* name, std::initializer_list<std::pair<const char*, QJsonValue>> fields = {});
    void writeLine(const QByteArray& line);

  private:
    std::FILE* m_out;
};

} // namespace velmora::device
