// The pairing address's QR code: the symbol libqrencode makes, framed by its quiet zone, following the text.
#include "QrSymbol.h"

#include <gtest/gtest.h>

using velmora::QrSymbol;

namespace {

// A pairing address as the provider writes it: 22 characters of secret after the '#'.
QByteArray pairingAddress(const QByteArray& host, char secretLetter) {
    return "https://" + host + ":8443/#" + QByteArray(22, secretLetter);
}

bool allWhite(const QImage& image, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) != 255) return false;
    return true;
}

struct Case {
    const char* name;
    QByteArray text;
    int maxVersion; // 0: no symbol at all
};

class QrSymbolSizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(QrSymbolSizeTest, HasTheSmallestVersionTheTextFitsAndItsQuietZone) {
    const QrSymbol symbol = QrSymbol::encode(GetParam().text);
    if (GetParam().maxVersion == 0) {
        EXPECT_EQ(symbol.version, 0);
        EXPECT_TRUE(symbol.image.isNull());
        return;
    }
    ASSERT_GE(symbol.version, 1);
    EXPECT_LE(symbol.version, GetParam().maxVersion);
    EXPECT_EQ(symbol.modules, 17 + 4 * symbol.version);
    const int side = symbol.modules + 2 * QrSymbol::kQuietZone;
    ASSERT_EQ(symbol.image.size(), QSize(side, side));
    const int q = QrSymbol::kQuietZone;
    EXPECT_TRUE(allWhite(symbol.image, QRect(0, 0, side, q))) << "top";
    EXPECT_TRUE(allWhite(symbol.image, QRect(0, side - q, side, q))) << "bottom";
    EXPECT_TRUE(allWhite(symbol.image, QRect(0, 0, q, side))) << "left";
    EXPECT_TRUE(allWhite(symbol.image, QRect(side - q, 0, q, side))) << "right";
    // Each corner but the bottom right starts a finder pattern: a dark 7-module ring, light ring, dark core.
    for (const QPoint corner : {QPoint(q, q), QPoint(side - q - 7, q), QPoint(q, side - q - 7)}) {
        EXPECT_EQ(qGray(symbol.image.pixel(corner)), 0);
        EXPECT_EQ(qGray(symbol.image.pixel(corner + QPoint(1, 1))), 255);
        EXPECT_EQ(qGray(symbol.image.pixel(corner + QPoint(3, 3))), 0);
    }
}

// Version 4 (33 modules, 41 with the quiet zone) still reads from a phone at a small size on screen.
INSTANTIATE_TEST_SUITE_P(Texts, QrSymbolSizeTest,
                         ::testing::Values(Case{"empty", QByteArray(), 0},
                                           Case{"ipv4Address", pairingAddress("192.0.2.10", 'a'), 4},
                                           Case{"widestIpv4", pairingAddress("255.255.255.255", 'a'), 4},
                                           Case{"longLocalName",
                                                pairingAddress(QByteArray(40, 'h') + ".local", 'a'), 6},
                                           Case{"pastVersion40", QByteArray(3000, 'x'), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QrSymbolTest, FollowsTheSecret) {
    const QrSymbol first = QrSymbol::encode(pairingAddress("192.0.2.10", 'a'));
    const QrSymbol again = QrSymbol::encode(pairingAddress("192.0.2.10", 'a'));
    const QrSymbol renewed = QrSymbol::encode(pairingAddress("192.0.2.10", 'b'));
    EXPECT_EQ(first.image, again.image);
    EXPECT_EQ(first.version, renewed.version);
    EXPECT_NE(first.image, renewed.image);
}

} // namespace
