#include <gtest/gtest.h>
#include <link/ConnectionType.h>
#include <link/LinkMessages.h>

using namespace velmora;

// Two signed 32-bit numbers, high byte first: 00000800 is 2048 and 00000600 is 1536. Touch
// coordinates use the opposite byte order.
TEST(LinkMessages, ScreenInfo) {
    struct Case {
        const char* hex;
        std::optional<std::pair<int, int>> expected;
    } cases[] = {
        {"0000080000000600", std::pair{2048, 1536}},
        {"00000800000006", std::nullopt},                    // 7 bytes: dropped
        {"00000aac00000800ffffffff", std::pair{2732, 2048}}, // extra bytes ignored
        {"ffffffff00000000", std::pair{-1, 0}},              // no range check
    };
    for (const Case& c : cases) {
        const auto info = LinkMessages::decodeScreenInfo(QByteArray::fromHex(c.hex));
        // Stops before the values are compared, since reading an empty expected value would be
        // undefined.
        ASSERT_EQ(info.has_value(), c.expected.has_value()) << c.hex;
        if (info) {
            EXPECT_EQ(info->width, c.expected->first) << c.hex;
            EXPECT_EQ(info->height, c.expected->second) << c.hex;
        }
    }
    EXPECT_EQ(LinkMessages::encodeScreenInfo({2048, 1536}).toHex(), "0000080000000600");
}

TEST(LinkMessages, TouchEvent) {
    // kind 2, x = 0.5 (0x3f000000), y = 0.25 (0x3e800000), both little-endian
    const auto click = LinkMessages::decodeTouchEvent(QByteArray::fromHex("020000003f0000803e"));
    ASSERT_TRUE(click);
    EXPECT_EQ(click->kind, 2);
    EXPECT_FLOAT_EQ(click->x, 0.5f);
    EXPECT_FLOAT_EQ(click->y, 0.25f);
    // The message is nine bytes, one for the kind and four for each coordinate, so eight are
    // refused. The ten bytes below decode, and the last one is ignored.
    EXPECT_FALSE(LinkMessages::decodeTouchEvent(QByteArray::fromHex("020000003f0000803e").left(8)));
    const auto longer = LinkMessages::decodeTouchEvent(QByteArray::fromHex("010000803f0000803fff"));
    ASSERT_TRUE(longer);
    EXPECT_FLOAT_EQ(longer->x, 1.0f);
    EXPECT_EQ(LinkMessages::encodeTouchEvent({2, 0.5f, 0.25f}).toHex(), "020000003f0000803e");
}

TEST(LinkMessages, TextAndPresence) {
    EXPECT_EQ(LinkMessages::decodeText("iPad Pro (12.9-inch)"), QString("iPad Pro (12.9-inch)"));
    EXPECT_EQ(LinkMessages::decodeText(QByteArray::fromHex("c3a9")), QString::fromUtf8("é"));
    for (const char* bad : {"ff", "c3", "80", "eda080"})
        EXPECT_FALSE(LinkMessages::decodeText(QByteArray::fromHex(bad))) << bad;
    EXPECT_EQ(LinkMessages::encodePresence(QString()), QByteArray("Mac"));
    EXPECT_EQ(LinkMessages::encodePresence(QString::fromUtf8("Ana’s desk")),
              QString::fromUtf8("Ana’s desk").toUtf8());
}

// A long text is decoded only as far as its cut needs: what is shown must be what the whole text gives, cut,
// and a bad sequence anywhere, even far past the cut, must still refuse the text.
TEST(LinkMessages, TextStartIsTheWholeTextCut) {
    constexpr qsizetype kLength = 10;
    // Compares one unit more than the length, so that a later cut can still tell whether text
    // follows. A refusal stays apart from an empty text.
    const auto shown = [](const std::optional<QString>& text) {
        return text ? std::optional<QString>(text->left(kLength + 1)) : std::nullopt;
    };
    // The emoji takes four bytes and two UTF-16 units, the euro sign three bytes and one unit.
    // Eleven units of emoji are five whole pairs and half of the sixth, so the comparison also
    // covers a split pair.
    const QByteArray emoji = QByteArray::fromHex("f09f9880"), euro = QByteArray::fromHex("e282ac");
    struct Case {
        const char* what;
        QByteArray payload;
    } cases[] = {
        {"short", "iPad"},
        {"exactly the length", QByteArray(kLength, 'a')},
        {"ASCII, long", QByteArray(100000, 'a')},
        {"four-byte sequences", emoji.repeated(1000)},
        {"three-byte sequences", euro.repeated(1000)},
        {"one byte, then four-byte sequences (a cut inside one)", "x" + emoji.repeated(1000)},
        {"two bytes, then three-byte sequences", "xy" + euro.repeated(1000)},
        {"a byte-order mark first", QByteArray::fromHex("efbbbf") + QByteArray(100, 'b')},
    };
    // Beyond stray bytes these hold an overlong form (c080), a surrogate (eda080), a value above
    // U+10FFFF (f4908080) and two sequences broken off at the end of the payload.
    const char* bad[] = {"ff", "80", "c080", "eda080", "f4908080", "e282", "f09f98"};
    for (const Case& c : cases) {
        const auto whole = LinkMessages::decodeText(c.payload);
        ASSERT_TRUE(whole) << c.what;
        EXPECT_EQ(shown(LinkMessages::decodeTextStart(c.payload, kLength)), shown(whole)) << c.what;
        for (const char* b : bad) {
            const QByteArray spoilt = c.payload + QByteArray::fromHex(b);
            EXPECT_EQ(LinkMessages::decodeTextStart(spoilt, kLength).has_value(),
                      LinkMessages::decodeText(spoilt).has_value())
                << c.what << " + " << b;
        }
    }
    // U+FFFE is not a character but is well-formed UTF-8: both ways keep it.
    const QByteArray noncharacter = QByteArray(100, 'a') + QByteArray::fromHex("efbfbe");
    EXPECT_EQ(LinkMessages::decodeTextStart(noncharacter, kLength).has_value(),
              LinkMessages::decodeText(noncharacter).has_value());
}

TEST(ConnectionType, Names) {
    for (auto [type, name] : {std::pair{ConnectionType::Usb, "USB"},
                              {ConnectionType::Wifi, "WiFi"},
                              {ConnectionType::Browser, "Browser"},
                              {ConnectionType::None, "None"}}) {
        EXPECT_EQ(connectionTypeName(type), name);
        EXPECT_EQ(connectionTypeFromName(name), type);
    }
    EXPECT_FALSE(connectionTypeFromName("usb"));
}
