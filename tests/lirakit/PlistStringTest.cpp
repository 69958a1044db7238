// Strings holding a NUL character: libplist stops the process (an assertion) when such a string is read,
// so a daemon could end Velmora with one reply. The library must call such a list malformed instead.
#include <QtEndian>
#include <gtest/gtest.h>
#include <lirakit/Plist.h>

namespace {

// A binary list of the given objects (each already encoded); object 0 is the top. References and
// offsets are one byte wide.
QByteArray binaryList(const std::vector<QByteArray>& objects) {
    QByteArray out = "bplist00";
    QByteArray offsets;
    for (const QByteArray& object : objects) {
        offsets += char(out.size());
        out += object;
    }
    const quint64 table = quint64(out.size());
    out += offsets;
    QByteArray trailer(6, '\0');
    trailer += char(1); // offset size
    trailer += char(1); // reference size
    char word[8];
    qToBigEndian<quint64>(objects.size(), word);
    trailer.append(word, 8);
    qToBigEndian<quint64>(0, word);
    trailer.append(word, 8);
    qToBigEndian<quint64>(table, word);
    trailer.append(word, 8);
    return out + trailer;
}

QByteArray xml(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

QByteArray ascii(const QByteArray& text) {
    return char(0x50 | text.size()) + text;
}
QByteArray utf16(const QByteArray& units) {
    return char(0x60 | (units.size() / 2)) + units;
}

// The same list with another reference size in its trailer.
QByteArray withReferenceSize(QByteArray list, char size) {
    list[list.size() - 25] = size;
    return list;
}

struct Case {
    const char* name;
    QByteArray bytes;
};

TEST(PlistStrings, ANulCharacterMakesTheListMalformed) {
    const QByteArray nul("\0", 1);
    const Case cases[] = {
        {"XML string", xml("<string>Res" + nul + "ult</string>")},
        {"XML key", xml("<dict><key>Message" + nul + "Type</key><string>Result</string></dict>")},
        {"binary ASCII string", binaryList({ascii("a" + nul + "b")})},
        {"binary UTF-16 string", binaryList({utf16(QByteArray("\0a\0\0\0b", 6))})},
        // A reference size no writer uses: libplist reads a top object that needs no references all the same.
        {"binary string, reference size 46",
         withReferenceSize(binaryList({utf16(QByteArray("\0a\0\0\0b", 6))}), 46)},
        // { "a\0b": true }
        {"binary key",
         binaryList({QByteArray("\xD1\x01\x02", 3), ascii("a" + nul + "b"), QByteArray("\x09", 1)})},
    };
    for (const Case& c : cases) {
        std::error_code error;
        EXPECT_FALSE(lirakit::plist::fromData(c.bytes, &error).isValid()) << c.name;
        EXPECT_EQ(error, lirakit::Errc::MalformedPlist) << c.name;
    }
}

TEST(PlistStrings, StringsWithoutNulStillRead) {
    EXPECT_EQ(lirakit::plist::fromData(binaryList({ascii("ab")})), QVariant(QStringLiteral("ab")));
    EXPECT_EQ(lirakit::plist::fromData(binaryList({utf16(QByteArray("\0a\x01\0", 4))})),
              QVariant(QStringLiteral("a\u0100")));
    EXPECT_EQ(lirakit::plist::fromData(xml("<string>a&amp;b</string>")), QVariant(QStringLiteral("a&b")));
    const QVariantMap dict{{QStringLiteral("ab"), true}};
    EXPECT_EQ(lirakit::plist::fromData(
                  binaryList({QByteArray("\xD1\x01\x02", 3), ascii("ab"), QByteArray("\x09", 1)})),
              QVariant(dict));
}

// Strings whose bytes overlap (object after object inside one long string): no sane writer makes them, and
// reading each would cost the square of the list's size.
TEST(PlistStrings, OverlappingStringsAreMalformed) {
    // An array of 40 strings, each the 14 bytes that follow its own marker inside the next ones.
    QByteArray run;
    for (int i = 0; i < 60; ++i)
        run += char(0x5E);
    QByteArray out = "bplist00";
    QByteArray array;
    array += char(0xAF);
    array += char(0x10);
    array += char(40);
    for (int i = 1; i <= 40; ++i)
        array += char(i);
    QByteArray offsets;
    offsets += char(out.size());
    out += array;
    const int runAt = int(out.size());
    out += run;
    for (int i = 0; i < 40; ++i)
        offsets += char(runAt + i);
    const quint64 table = quint64(out.size());
    out += offsets;
    QByteArray trailer(6, '\0');
    trailer += char(1);
    trailer += char(1);
    char word[8];
    qToBigEndian<quint64>(41, word);
    trailer.append(word, 8);
    qToBigEndian<quint64>(0, word);
    trailer.append(word, 8);
    qToBigEndian<quint64>(table, word);
    trailer.append(word, 8);
    out += trailer;
    ASSERT_LT(out.size(), 40 * 14);
    EXPECT_FALSE(lirakit::plist::fromData(out).isValid());
}

} // namespace
