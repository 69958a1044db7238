#include "display/AnnexB.h"

#include <QVariantMap>
#include <cstdint>

namespace velmora {

namespace {

constexpr char startCode[] = {0, 0, 0, 1};
constexpr qsizetype startCodeSize = sizeof(startCode);
constexpr qsizetype lengthSize = 4;

std::uint32_t readBigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

// The parameter sets written in front of a keyframe: index 0 (SPS) and 1 (PPS) only, whatever the count.
std::vector<const QByteArray*> keyframeParameterSets(const CompressedSample& sample) {
    std::vector<const QByteArray*> sets;
    if (!sample.parameterSets || !isKeyframe(sample)) return sets;
    for (std::size_t index = 0; index < 2 && index < sample.parameterSets->size(); ++index)
        sets.push_back(&(*sample.parameterSets)[index]);
    return sets;
}

} // namespace

bool isKeyframe(const CompressedSample& sample) {
    if (!sample.attachments || sample.attachments->isEmpty()) return true;
    // An array that is not a list of dictionaries keyed by text says nothing about dependencies.
    for (const QVariant& entry : *sample.attachments) {
        if (entry.typeId() != QMetaType::QVariantMap) return true;
    }
    const QVariantMap first = sample.attachments->first().toMap();
    const auto dependsOnOthers = first.constFind(CompressedSample::DependsOnOthers);
    if (dependsOnOthers == first.cend() || dependsOnOthers->typeId() != QMetaType::Bool) return false;
    return !dependsOnOthers->toBool();
}

AnnexBConversion toAnnexB(const CompressedSample& sample) {
    AnnexBConversion result;
    if (!sample.data) return result;
    const QByteArrayView data = *sample.data;

    // First pass: check every length against what is left, and size the payload exactly.
    const std::vector<const QByteArray*> sets = keyframeParameterSets(sample);
    qsizetype total = 0;
    for (const QByteArray* set : sets)
        total += startCodeSize + set->size();
    for (qsizetype offset = 0; offset < data.size();) {
        if (data.size() - offset < lengthSize) {
            result.status = AnnexBConversion::Status::UnitPastEnd;
            return result;
        }
        const std::uint32_t unitLength = readBigEndian32(data.data() + offset);
        offset += lengthSize;
        if (unitLength > std::uint64_t(data.size() - offset)) {
            result.status = AnnexBConversion::Status::UnitPastEnd;
            return result;
        }
        offset += qsizetype(unitLength);
        total += startCodeSize + qsizetype(unitLength);
    }

    // Second pass: one copy of every byte into the payload.
    QByteArray& out = result.payload;
    out.reserve(total);
    for (const QByteArray* set : sets) {
        out.append(startCode, startCodeSize);
        out.append(*set);
    }
    for (qsizetype offset = 0; offset < data.size();) {
        const qsizetype unitLength = readBigEndian32(data.data() + offset);
        offset += lengthSize;
        out.append(startCode, startCodeSize);
        out.append(data.data() + offset, unitLength);
        offset += unitLength;
    }
    result.status = AnnexBConversion::Status::Payload;
    return result;
}

} // namespace velmora
