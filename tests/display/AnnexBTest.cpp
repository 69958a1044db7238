/*
 * Checks how length-prefixed H.264 units become an Annex-B payload and how a sample is judged to
 * be a keyframe. A table of cases drives one parameterised test, which fills a sample from a row,
 * asks isKeyframe and toAnnexB about it, and compares the answers with the row. A separate test
 * uses larger units, whose lengths need more than one byte of the prefix. The expected payloads
 * spell out the parameter sets again, so a change to the sps or pps constant has to be repeated
 * there.
 */
#include "display/AnnexB.h"

#include <QVariantMap>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using velmora::AnnexBConversion;
using velmora::CompressedSample;

namespace {

using Status = AnnexBConversion::Status;

// Spaces are for reading only: fromHex skips them.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// The low five bits of the first byte give the unit type: 0x67 & 0x1f = 7 (SPS), 0x68 & 0x1f = 8
// (PPS).
const QByteArray sps = hex("67 4d 40 1f ec a0");
const QByteArray pps = hex("68 ee 3c 80");

// Takes a QVariant rather than a bool so that a case can store the wrong type: dependsOnOthers(0)
// holds an int, which must not count as false.
std::optional<QVariantList> dependsOnOthers(QVariant value) {
    return QVariantList{QVariantMap{{CompressedSample::DependsOnOthers, value}}};
}
const std::optional<QVariantList> syncSample = dependsOnOthers(false);
const std::optional<QVariantList> dependentSample = dependsOnOthers(true);
// Absent attachments, as distinct from an empty array; the table covers both and expects a
// keyframe from each.
const std::optional<QVariantList> noAttachments = std::nullopt;

// The optionals keep "absent" apart from "empty": absent data expects NoData, while empty data
// still expects a payload made of the parameter sets alone.
struct Case {
    std::string name;
    std::optional<QVariantList> attachments;
    std::optional<std::vector<QByteArray>> parameterSets;
    std::optional<QByteArray> data; // length-prefixed units
    // Expected from isKeyframe whatever the conversion does: UnitLengthPastEndDropsFrame expects
    // true although no payload comes out.
    bool keyframe;
    Status status;
    // Empty for the failing statuses, so valid units ahead of a bad one must not be handed on
    // either.
    QByteArray payload;
};

// Each four-byte big-endian length gives way to the start code 00000001. In
// UnitLengthPastEndDropsFrame the first unit (length 1, byte 65) is fine, but the second prefix
// claims 4 bytes where 2 remain, so the whole frame is dropped. The length ffffffff would be -1 in
// a signed 32-bit integer and must still count as too long.
std::vector<Case> cases() {
    const std::vector<QByteArray> sets{sps, pps};
    return {
        {"KeyframeWithParameterSets", syncSample, sets, hex("00000005 65 88 84 21 a0"), true, Status::Payload,
         hex("00000001 674d401feca0 00000001 68ee3c80 00000001 65 88 84 21 a0")},
        {"NonKeyframeWithTwoUnits", dependentSample, sets, hex("00000003 41 9a 02  00000002 41 9b"), false,
         Status::Payload, hex("00000001 41 9a 02 00000001 41 9b")},
        {"ZeroLengthUnit", dependentSample, sets, hex("00000000"), false, Status::Payload, hex("00000001")},
        {"NoAttachmentsIsKeyframe", noAttachments, sets, hex("00000001 65"), true, Status::Payload,
         hex("00000001 674d401feca0 00000001 68ee3c80 00000001 65")},
        {"EmptyAttachmentArrayIsKeyframe", QVariantList{}, sets, hex("00000001 65"), true, Status::Payload,
         hex("00000001 674d401feca0 00000001 68ee3c80 00000001 65")},
        {"AttachmentsNotDictionariesIsKeyframe", QVariantList{QStringLiteral("x")}, sets, hex("00000001 65"),
         true, Status::Payload, hex("00000001 674d401feca0 00000001 68ee3c80 00000001 65")},
        {"EmptyFirstDictionaryIsNotKeyframe", QVariantList{QVariantMap{}, QVariantMap{}}, sets,
         hex("00000001 41"), false, Status::Payload, hex("00000001 41")},
        {"DependsOnOthersMissingIsNotKeyframe", QVariantList{QVariantMap{{QStringLiteral("NotSync"), false}}},
         sets, hex("00000001 41"), false, Status::Payload, hex("00000001 41")},
        {"DependsOnOthersNotBooleanIsNotKeyframe", dependsOnOthers(0), sets, hex("00000001 41"), false,
         Status::Payload, hex("00000001 41")},
        {"DependsOnOthersTrueGetsNoParameterSets", dependentSample, sets, hex("00000001 41"), false,
         Status::Payload, hex("00000001 41")},
        {"OnlyFirstDictionaryCounts",
         QVariantList{QVariantMap{{CompressedSample::DependsOnOthers, true}},
                      QVariantMap{{CompressedSample::DependsOnOthers, false}}},
         sets, hex("00000001 41"), false, Status::Payload, hex("00000001 41")},
        {"OnlyIndicesZeroAndOneWritten", syncSample, std::vector<QByteArray>{sps, pps, hex("68 ff")},
         hex("00000001 65"), true, Status::Payload,
         hex("00000001 674d401feca0 00000001 68ee3c80 00000001 65")},
        {"MissingPpsSkipped", syncSample, std::vector<QByteArray>{sps}, hex("00000001 65"), true,
         Status::Payload, hex("00000001 674d401feca0 00000001 65")},
        {"EmptyParameterSetWritesStartCodeOnly", syncSample, std::vector<QByteArray>{QByteArray(), pps},
         hex("00000001 65"), true, Status::Payload, hex("00000001 00000001 68ee3c80 00000001 65")},
        {"KeyframeWithoutFormatDescription", syncSample, std::nullopt, hex("00000001 65"), true,
         Status::Payload, hex("00000001 65")},
        {"EmulationPreventionBytesKept", dependentSample, sets, hex("00000006 41 00 00 03 01 07"), false,
         Status::Payload, hex("00000001 41 00 00 03 01 07")},
        {"EmptyDataStillHandsOnParameterSets", syncSample, sets, QByteArray(), true, Status::Payload,
         hex("00000001 674d401feca0 00000001 68ee3c80")},
        {"NoDataHandsOnNothing", syncSample, sets, std::nullopt, true, Status::NoData, QByteArray()},
        {"UnitLengthPastEndDropsFrame", syncSample, sets, hex("00000001 65  00000004 41 9a"), true,
         Status::UnitPastEnd, QByteArray()},
        {"TruncatedLengthPrefixDropsFrame", dependentSample, sets, hex("00000001 41  00 00"), false,
         Status::UnitPastEnd, QByteArray()},
        {"HugeLengthDropsFrame", dependentSample, sets, hex("ffffffff 41"), false, Status::UnitPastEnd,
         QByteArray()},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AnnexBConversionTest : public testing::TestWithParam<Case> {};

TEST_P(AnnexBConversionTest, BuildsPayload) {
    const Case& c = GetParam();
    // An exactly sized heap copy, so a read past the end is caught by AddressSanitizer
    // (a QByteArray keeps a terminating zero behind its data).
    std::vector<char> exact;
    CompressedSample sample;
    sample.attachments = c.attachments;
    sample.parameterSets = c.parameterSets;
    if (c.data) {
        exact.assign(c.data->begin(), c.data->end());
        // The view borrows the bytes of exact, which therefore has to stay alive and unchanged
        // until toAnnexB has run.
        sample.data = QByteArrayView(exact.data(), qsizetype(exact.size()));
    }

    EXPECT_EQ(velmora::isKeyframe(sample), c.keyframe);
    const AnnexBConversion result = velmora::toAnnexB(sample);
    EXPECT_EQ(result.status, c.status);
    // Compared as spaced hex, so that a mismatch shows up as readable bytes.
    EXPECT_EQ(result.payload.toHex(' '), c.payload.toHex(' '));
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, AnnexBConversionTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The sizes the payload layout promises, for a frame of realistic size.
TEST(AnnexBConversion, PayloadSizesFollowLayout) {
    // 70000 is 0x00011170, the prefix put in front of the slice on the next line.
    const QByteArray slice(70000, '\x5a');
    QByteArray data = hex("00 01 11 70") + slice;
    CompressedSample sample;
    sample.attachments = syncSample;
    sample.parameterSets = std::vector<QByteArray>{sps, pps};
    sample.data = QByteArrayView(data);
    // 12 is three start codes of 4 bytes, for SPS, PPS and slice; the length prefix itself is
    // gone: 12 + 6 + 4 + 70000 = 70022.
    EXPECT_EQ(velmora::toAnnexB(sample).payload.size(), 12 + sps.size() + pps.size() + slice.size());

    // The prefixes below are 0x12c = 300 and 0x11 = 17. Different fill bytes reveal units that are
    // swapped or cut at the wrong place.
    const QByteArray a(300, '\x11'), b(17, '\x22');
    data = hex("0000012c") + a + hex("00000011") + b;
    sample.attachments = dependentSample;
    // The view has to be taken again, because data was given new contents since the last one.
    sample.data = QByteArrayView(data);
    const QByteArray payload = velmora::toAnnexB(sample).payload;
    // Stops here on a wrong size, before the offsets below are used: unit a starts at 4, and unit
    // b at 4 + 300 + 4 = 308.
    ASSERT_EQ(payload.size(), 8 + a.size() + b.size());
    EXPECT_EQ(payload.mid(4, a.size()), a);
    EXPECT_EQ(payload.mid(8 + a.size()), b);
}

} // namespace
