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
    // The lines, each ending in a line feed; joined when first asked for after a change.
    const QString& text() const;
    int lineCount() const { return int(m_lines.size()); }

    // The text as one line of at most maxLength characters: control characters (line breaks, escapes) and
    // the Unicode line and paragraph separators become spaces, and a longer text ends with "…". Text from the
    // tablet passes through this before it reaches standard output, the system log or the window.
    static QString singleLine(const QString& text, qsizetype maxLength = kMaxLineLength);

  private:
    // Kept apart and joined on reading: once the log is full, each new line would otherwise move the
    // whole text (up to a million characters) to drop the oldest.
    std::deque<QString> m_lines;
    mutable QString m_text;
    mutable bool m_textIsStale = false;
};

} // namespace velmora
