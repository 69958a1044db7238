#include "LinkLog.h"

#include <algorithm>

namespace velmora {

void LinkLog::append(const QString& line) {
    m_lines.push_back(line.size() > kMaxLineLength ? singleLine(line) : line);
    if (int(m_lines.size()) > kMaxLines) m_lines.pop_front();
    m_textIsStale = true;
}

const QString& LinkLog::text() const {
    if (!m_textIsStale) return m_text;
    qsizetype size = 0;
    for (const QString& line : m_lines)
        size += line.size() + 1;
    m_text.clear();
    m_text.reserve(size);
    for (const QString& line : m_lines) {
        m_text += line;
        m_text += QLatin1Char('\n');
    }
    m_textIsStale = false;
    return m_text;
}

QString LinkLog::singleLine(const QString& text, qsizetype maxLength) {
    // U+2028 and U+2029 are not control characters, but Qt's text views break lines at them.
    const auto breaksLine = [](QChar c) {
        const QChar::Category category = c.category();
        return category == QChar::Other_Control || category == QChar::Separator_Line ||
               category == QChar::Separator_Paragraph;
    };
    const bool cut = text.size() > std::max<qsizetype>(maxLength, 0);
    qsizetype kept = cut ? std::max<qsizetype>(0, maxLength - 1) : text.size(); // room for "…" when cut
    // Never leave half of a surrogate pair behind the cut.
    if (cut && kept > 0 && text.at(kept - 1).isHighSurrogate()) --kept;
    qsizetype first = 0;
    while (first < kept && !breaksLine(text.at(first)))
        ++first;
    // Most texts are one short line already: they go on as they are, shared rather than copied.
    if (!cut && first == kept) return text;
    QString out;
    out.reserve(kept + (cut ? 1 : 0));
    out.append(text.constData(), kept);
    QChar* chars = out.data();
    for (qsizetype i = first; i < kept; ++i) {
        if (breaksLine(chars[i])) chars[i] = QLatin1Char(' ');
    }
    if (cut) out += QChar(0x2026);
    return out;
}

} // namespace velmora
