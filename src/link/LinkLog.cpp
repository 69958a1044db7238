#include "LinkLog.h"

#include <algorithm>

namespace velmora {

void LinkLog::append(const QString& line) {
    const QString bounded = line.size() > kMaxLineLength ? singleLine(line) : line;
    text_ += bounded;
    text_ += QLatin1Char('\n');
    lengths_.push_back(bounded.size() + 1);
    if (int(lengths_.size()) > kMaxLines) {
        text_.remove(0, lengths_.front());
        lengths_.pop_front();
    }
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
