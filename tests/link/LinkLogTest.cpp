#include <gtest/gtest.h>
#include <link/LinkLog.h>

using namespace velmora;

// What reaches the log of a peer's text: one line, control characters and the Unicode line and paragraph
// separators as spaces, cut with "…" to the bound, never between the halves of a surrogate pair.
TEST(LinkLog, SingleLine) {
    const QString smiley = QString::fromUtf16(u"\U0001F600"); // two UTF-16 units
    const QString ellipsis(QChar(0x2026));
    struct Case {
        QString text;
        qsizetype maxLength;
        QString expected;
    } cases[] = {
        {"iPad Pro", 100, "iPad Pro"},
        {"abcd", 4, "abcd"}, // exactly the bound: not cut
        {"abcde", 4, "abc" + ellipsis},
        {"a\nb\r\x1b"
         "c\td",
         100, "a b  c d"},
        {QString::fromUtf16(u"a\u2028b\u2029c\u0085d"), 100, "a b c d"},
        {"a\nbcdef", 4, "a b" + ellipsis},                 // replaced and cut
        {"ab" + smiley + "cd", 4, "ab" + ellipsis},        // the cut would split the pair
        {"a" + smiley + "cd", 4, "a" + smiley + ellipsis}, // the pair fits before the cut
        {"ab" + smiley, 4, "ab" + smiley},
        {"x", 0, ellipsis},
        {"xy", 1, ellipsis},
        {"", 0, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        const QString line = LinkLog::singleLine(c.text, c.maxLength);
        EXPECT_EQ(line, c.expected) << c.text.toStdString() << " / " << c.maxLength;
        if (c.maxLength > 0) { // 0: "…" alone
            EXPECT_LE(line.size(), c.maxLength) << c.text.toStdString();
        }
    }
}

TEST(LinkLog, SingleLineGivesAPlainLineBackUncopied) {
    const QString text = QStringLiteral("iPad Pro (12.9-inch)").repeated(10);
    EXPECT_EQ(LinkLog::singleLine(text).constData(), text.constData());
}

// The text is joined on reading: a read between appends must see each append, and the bound holds.
TEST(LinkLog, TextFollowsEveryAppend) {
    LinkLog log;
    EXPECT_EQ(log.text(), "");
    log.append("a");
    EXPECT_EQ(log.text(), "a\n");
    log.append("b");
    log.append(QString(LinkLog::kMaxLineLength + 5, QLatin1Char('c')));
    EXPECT_EQ(log.text(),
              "a\nb\n" + QString(LinkLog::kMaxLineLength - 1, QLatin1Char('c')) + QChar(0x2026) + "\n");
    for (int i = 0; i < LinkLog::kMaxLines; ++i)
        log.append(QString::number(i));
    EXPECT_EQ(log.lineCount(), LinkLog::kMaxLines);
    EXPECT_TRUE(log.text().startsWith("0\n1\n"));
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("\n%1\n").arg(LinkLog::kMaxLines - 1)));
}
