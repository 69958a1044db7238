#pragma once

#include <QString>
#include <deque>

namespace velmora {

// The connection log shown in the window: the newest lines, bounded in number and in length, so a peer
// that talks a lot (or sends text with line breaks) cannot grow it without end.
class LinkLog {
  public:
    static constexpr int kMaxLines = 1000;
    static constexpr qsizetype kMaxLineLength = 1000; // characters, the line feed not counted

    // One line, cut to kMaxLineLength; line breaks inside it are already gone (see singleLine).
    void append(const QString& line);
    const QString& text() const { return text_; }
    int lineCount() const { return int(lengths_.size()); }

    // The text as one line of at most maxLength characters: control characters (line breaks, escapes) and
    // the Unicode line and paragraph separators become spaces, and a longer text ends with "…". Text from the
    // tablet passes through this before it reaches standard output, the system log or the window.
    static QString singleLine(const QString& text, qsizetype maxLength = kMaxLineLength);

  private:
    QString text_;
    std::deque<qsizetype> lengths_; // of each line in text_, its line feed included
};

} // namespace velmora
