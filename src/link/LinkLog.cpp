#include "LinkLog.h"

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
    const QChar ellipsis(0x2026);
    QString out;
    out.reserve(std::min(text.size(), maxLength));
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (out.size() >= maxLength) {
            out.chop(1);
            // Never leave half of a surrogate pair behind the cut.
            if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
            out += ellipsis;
            break;
        }
        const QChar c = text.at(i);
        // U+2028 and U+2029 are not control characters, but Qt's text views break lines at them.
        const QChar::Category category = c.category();
        const bool breaks = category == QChar::Other_Control || category == QChar::Separator_Line ||
                            category == QChar::Separator_Paragraph;
        out += breaks ? QLatin1Char(' ') : c;
    }
    return out;
}

} // namespace velmora
