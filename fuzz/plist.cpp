// Property lists both ways (lirakit's lirakit::plist over libplist). Whatever parses converts back, in
// either format, to bytes that parse to an equal value; a value holding a type property lists
// cannot carry fails with an error instead. Nesting is bounded both ways: a list nested deeper than
// the bound is malformed when read and refused when written, and neither direction runs out of stack.

#include "FuzzSupport.h"

#include <cmath>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <lirakit/Plist.h>

namespace {

// The deepest nesting of arrays and dictionaries the library reads and writes: its depth counts the
// value inside the innermost container as a level too.
constexpr int kDepthBound = lirakit::plist::kMaxDepth - 1;

int depthOf(const QVariant& v) {
    int deepest = 0;
    if (v.typeId() == QMetaType::QVariantList)
        for (const QVariant& item : v.toList())
            deepest = std::max(deepest, depthOf(item));
    else if (v.typeId() == QMetaType::QVariantMap)
        for (const QVariant& item : v.toMap())
            deepest = std::max(deepest, depthOf(item));
    else
        return 0;
    return deepest + 1;
}

// Whether every value in it is one a property list can carry.
bool carriable(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::QVariantList:
        for (const QVariant& item : v.toList())
            if (!carriable(item)) return false;
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant& item : v.toMap())
            if (!carriable(item)) return false;
        return true;
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        return false;
    }
}

// Equality as a round trip must keep it: same types, reals bit for bit (NaN equals NaN).
bool same(const QVariant& a, const QVariant& b) {
    if (a.typeId() != b.typeId()) return false;
    switch (a.typeId()) {
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size()) return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.keys() != y.keys()) return false;
        for (auto it = x.begin(); it != x.end(); ++it)
            if (!same(it.value(), y.value(it.key()))) return false;
        return true;
    }
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
        return a == b;
    }
}

void roundTrip(const QVariant& value, lirakit::plist::Format format) {
    std::error_code error;
    const QByteArray bytes = lirakit::plist::toData(value, format, &error);
    const bool fits = carriable(value) && depthOf(value) <= kDepthBound;
    FUZZ_CHECK(!bytes.isEmpty() == fits, "format %d: serialised %d, carriable and within depth %d",
               int(format), int(!bytes.isEmpty()), int(fits));
    FUZZ_CHECK(bytes.isEmpty() == bool(error), "an empty result comes with an error, and only then");
    if (bytes.isEmpty()) return;
    std::error_code parseError;
    const QVariant back = lirakit::plist::fromData(bytes, &parseError);
    FUZZ_CHECK(!parseError && back.isValid(), "format %d: our own output does not parse", int(format));
    FUZZ_CHECK(same(value, back), "format %d: the round trip changed the value", int(format));
}

// Nested arrays (or dictionaries) around a leaf, as text, without building the value.
QByteArray nestedXml(int depth, bool dictionaries) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    const QByteArray open = dictionaries ? "<dict><key>k</key>" : "<array>";
    const QByteArray close = dictionaries ? "</dict>" : "</array>";
    xml.reserve(xml.size() + depth * (open.size() + close.size()) + 32);
    for (int i = 0; i < depth; ++i)
        xml += open;
    xml += "<true/>";
    for (int i = 0; i < depth; ++i)
        xml += close;
    return xml + "</plist>";
}

// The same as a binary list: object i is a one-element array holding object i + 1.
QByteArray nestedBinary(int depth) {
    // Objects 0..depth-1 are arrays, object depth is true; references and offsets 4 bytes wide.
    QByteArray out = "bplist00";
    std::vector<quint32> offsets;
    auto be32 = [](QByteArray& to, quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        to.append(b, 4);
    };
    for (int i = 0; i < depth; ++i) {
        offsets.push_back(quint32(out.size()));
        out += char(0xA1);
        be32(out, quint32(i + 1));
    }
    offsets.push_back(quint32(out.size()));
    out += char(0x09);
    const quint32 tableAt = quint32(out.size());
    for (quint32 o : offsets)
        be32(out, o);
    QByteArray trailer(6, '\0');
    trailer += char(4); // offset size
    trailer += char(4); // reference size
    auto be64 = [&](QByteArray& to, quint64 v) {
        be32(to, quint32(v >> 32));
        be32(to, quint32(v));
    };
    be64(trailer, offsets.size());
    be64(trailer, 0);
    be64(trailer, tableAt);
    return out + trailer;
}

// Nesting as bytes, of one kind (0: XML arrays, 1: XML dictionaries, 2: binary arrays): read without
// running out of stack, refused past the bound.
void checkNesting(int kind, int depth) {
    const QByteArray data = kind == 2 ? nestedBinary(depth) : nestedXml(depth, kind == 1);
    if (std::getenv("VELMORA_FUZZ_DEBUG")) std::fprintf(stderr, "nesting %d deep, kind %d\n", depth, kind);
    std::error_code error;
    const QVariant value = lirakit::plist::fromData(data, &error);
    FUZZ_CHECK(value.isValid() == (depth <= kDepthBound), "depth %d read as %s", depth,
               value.isValid() ? "a value" : "malformed");
    FUZZ_CHECK(value.isValid() != bool(error));
    if (value.isValid()) FUZZ_CHECK(depthOf(value) == depth);
}

// Bytes per level of each kind's nesting.
constexpr int kBytesPerLevel[] = {15, 25, 9};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    // As deep as fits the largest list Velmora reads, a 1 MiB usbmuxd packet (a deeper document overflows
    // libplist's own recursive free() under AddressSanitizer): once per run, since libplist takes up to
    // a few hundred milliseconds for one, and the depth is what matters, not the input around it.
    for (int kind = 0; kind < 3; ++kind)
        checkNesting(kind, (1 << 20) / kBytesPerLevel[kind] - 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const int mode = in.ConsumeIntegralInRange(0, 7);
    if (mode == 0) {
        // Deep nesting as bytes, around the bound (the deepest there is was read at start-up).
        const int kind = in.ConsumeIntegralInRange(0, 2);
        checkNesting(kind, in.ConsumeIntegralInRange(1, 4 * kDepthBound));
        return 0;
    }
    const bool wrap = mode == 1;
    const int wrapDepth = wrap ? in.ConsumeIntegralInRange(1, 3 * kDepthBound) : 0;
    const bool wrapInDictionaries = in.ConsumeBool();
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    std::error_code error;
    QVariant value = lirakit::plist::fromData(QByteArray(rest.data(), qsizetype(rest.size())), &error);
    FUZZ_CHECK(value.isValid() != bool(error), "a result or an error, never both or neither");
    if (!value.isValid()) return 0;
    FUZZ_CHECK(depthOf(value) <= kDepthBound, "read a list nested %d deep", depthOf(value));
    // Deep values as Qt builds them: written only up to the bound.
    for (int i = 0; i < wrapDepth; ++i)
        value = wrapInDictionaries ? QVariant(QVariantMap{{QStringLiteral("k"), value}})
                                   : QVariant(QVariantList{value});
    roundTrip(value, lirakit::plist::Format::XML);
    roundTrip(value, lirakit::plist::Format::Binary);
    return 0;
}
