#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

namespace velmora {

// One compressed frame as an H.264 encoder hands it over: the shape the video payload is built from.
// It carries nothing of x264, so the payload layout can be built and tested without an encoder.
struct CompressedSample {
    // Key of the Boolean attachment that is false on a sync sample (a frame decodable on its own).
    static inline const QString DependsOnOthers = QStringLiteral("DependsOnOthers");

    // The per-sample attachment dictionaries (each a QVariantMap keyed by text), or nothing when the
    // encoder attached none. Only the first dictionary is looked at.
    std::optional<QVariantList> attachments;

    // The stream's parameter sets as stored by the encoder: index 0 the SPS, index 1 the PPS, each with
    // its NAL header byte, without start code or length prefix. Absent when the frame has no format
    // description; an index past the end counts as a parameter set that cannot be fetched.
    std::optional<std::vector<QByteArray>> parameterSets;

    // The frame's units in stream order, each behind a 4-byte big-endian length. Absent when the encoder
    // gave no data buffer. A view: the bytes belong to the encoder and must outlive the conversion.
    std::optional<QByteArrayView> data;
};

// A sample without attachments is a keyframe; one whose first attachment dictionary does not say
// DependsOnOthers = false (empty, key missing, value not a Boolean) is not.
bool isKeyframe(const CompressedSample& sample);

struct AnnexBConversion {
    enum class Status {
        Payload,     // payload holds the frame: hand it on
        NoData,      // the sample had no data: nothing is handed on, not even the parameter sets
        UnitPastEnd, // a length prefix or a unit runs past the end of the data: the frame is dropped
    };
    Status status = Status::NoData;
    // 00 00 00 01 before every item; SPS and PPS in front of a keyframe's units. Empty unless Payload.
    QByteArray payload;
};

// Builds the video payload of one frame. Units are copied unchanged (no emulation-prevention bytes
// added or removed, nothing inserted or dropped), into one buffer sized up front. Never reads past the
// data: every length is checked before its bytes are touched.
AnnexBConversion toAnnexB(const CompressedSample& sample);

} // namespace velmora
