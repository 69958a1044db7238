#include "Plist.h"

#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <plist/plist.h>
#include <vector>

namespace lirakit {

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Both conversions recurse: the depth is capped so that a hostile list cannot exhaust the stack.
constexpr int kMaxDepth = plist::kMaxDepth;

// false when a node lies deeper than the cap (checked without recursion).
bool withinDepth(plist_t root) {
    struct Level {
        plist_t node;
        int depth;
    };
    std::vector<Level> todo{{root, 1}};
    while (!todo.empty()) {
        const Level level = todo.back();
        todo.pop_back();
        const plist_type type = plist_get_node_type(level.node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
        if (level.depth >= kMaxDepth) return false;
        if (type == PLIST_ARRAY) {
            const uint32_t n = plist_array_get_size(level.node);
            for (uint32_t i = 0; i < n; ++i)
                todo.push_back({plist_array_get_item(level.node, i), level.depth + 1});
            continue;
        }
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(level.node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(level.node, it, &key, &value);
            if (!key) break;
            free(key);
            todo.push_back({value, level.depth + 1});
        }
        free(it);
    }
    return true;
}

// libplist parses binary lists recursively and copies an object each time it is referenced, so a small
// hostile list can exhaust the stack (deep nesting) or memory (one object referenced many times over).
// This walks the object graph first, without recursion: false when it is cyclic, nests deeper than the cap
// or expands to more than kMaxNodes nodes, when a string holds a NUL character, or when its trailer or a
// container it reaches cannot be read as a sane writer writes them. Anything else malformed is left to
// libplist to refuse.
constexpr uint64_t kMaxNodes = 100000;

// The trailer and offset table of a binary list, and the reads the checks below share.
class BinaryPlistScan {
  public:
    explicit BinaryPlistScan(const QByteArray& bytes)
        : m_data(reinterpret_cast<const uchar*>(bytes.constData())), m_size(uint64_t(bytes.size())),
          m_binary(bytes.size() >= 8 + kTrailer && bytes.startsWith("bplist00")) {
        if (!m_binary) return;
        const uchar* trailer = m_data + m_size - kTrailer;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_count = qFromBigEndian<quint64>(trailer + 8);
        m_top = qFromBigEndian<quint64>(trailer + 16);
        m_table = qFromBigEndian<quint64>(trailer + 24);
    }

    bool isBinary() const { return m_binary; }

    // Malformed, whatever libplist would make of it: it reads sizes no writer uses (a reference size of 46
    // while the top object is a string) and would then read that string.
    bool trailerIsSane() const {
        return m_count != 0 && m_top < m_count && m_offsetSize != 0 && m_offsetSize <= 8 && m_refSize != 0 &&
               m_refSize <= 8 && m_table < m_size && m_count <= (m_size - m_table) / m_offsetSize;
    }

    // libplist stops the process (an assertion) on a string holding a NUL character: such a list is
    // malformed. Strings of a sane list never share bytes, so more string bytes than the list has is
    // malformed too (and keeps this scan linear).
    bool stringsAreSafe() const {
        uint64_t stringBytes = 0;
        for (uint64_t index = 0; index < m_count; ++index) {
            uint64_t offset = 0, n = 0, at = 0;
            if (!objectOffset(index, &offset)) continue; // libplist refuses it, if it is ever referenced
            const unsigned type = m_data[offset] >> 4;
            if (type != 0x5 && type != 0x6) continue;
            const uint64_t unit = type == 0x6 ? 2 : 1; // ASCII or UTF-16 code units
            if (!countOf(offset, &n, &at) || at > m_size || n > (m_size - at) / unit) continue;
            stringBytes += n * unit;
            if (stringBytes > m_size) return false;
            for (uint64_t k = 0; k < n; ++k)
                if (m_data[at + k * unit] == 0 && (unit == 1 || m_data[at + k * unit + 1] == 0)) return false;
        }
        return true;
    }

    // A post-order walk with memo, without recursion: the height and expanded size of each object once.
    // False for a cycle, a nesting deeper than the cap, an expansion past kMaxNodes, or a container whose
    // references cannot be read.
    bool treeIsBounded() const {
        std::vector<Info> info(size_t(std::min<uint64_t>(m_count, m_size)));
        if (m_top >= info.size()) return true;
        std::vector<Visit> stack;
        stack.push_back({m_top, {}, 0});
        if (!children(m_top, &stack.back().refs)) return false;
        info[size_t(m_top)].state = Open;
        while (!stack.empty()) {
            Visit& visit = stack.back();
            if (visit.next < visit.refs.size()) {
                const uint64_t child = visit.refs[visit.next++];
                if (child >= info.size()) return true;
                Info& c = info[size_t(child)];
                if (c.state == Open) return false; // a cycle
                if (c.state == New) {
                    if (stack.size() > size_t(plist::kMaxDepth)) return false;
                    Visit next{child, {}, 0};
                    if (!children(child, &next.refs)) return false;
                    c.state = Open;
                    stack.push_back(std::move(next));
                }
                continue;
            }
            if (!close(visit, info)) return false;
            stack.pop_back();
        }
        return true;
    }

  private:
    static constexpr qsizetype kTrailer = 32;
    enum : uint8_t { New, Open, Done };
    struct Info {
        uint8_t state = New;
        int height = 1;
        uint64_t nodes = 1;
    };
    struct Visit {
        uint64_t index;
        std::vector<uint64_t> refs;
        size_t next = 0;
    };

    bool readUInt(uint64_t at, unsigned width, uint64_t* out) const {
        if (width == 0 || width > 8 || at >= m_size || width > m_size - at) return false;
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | m_data[at + i];
        *out = v;
        return true;
    }
    bool objectOffset(uint64_t index, uint64_t* offset) const {
        return readUInt(m_table + index * m_offsetSize, m_offsetSize, offset) && *offset < m_size;
    }
    // The object's count (elements, characters) and where its contents start; false when unreadable.
    bool countOf(uint64_t offset, uint64_t* n, uint64_t* at) const {
        *n = m_data[offset] & 0x0F;
        *at = offset + 1;
        if (*n != 0x0F) return true;
        // The count follows as an integer object.
        if (*at >= m_size || (m_data[*at] >> 4) != 0x1) return false;
        const unsigned width = 1u << (m_data[*at] & 0x0F);
        if (!readUInt(*at + 1, width, n)) return false;
        *at += 1 + width;
        return true;
    }
    // The references an object holds (none for scalars); false when they cannot be read.
    bool children(uint64_t index, std::vector<uint64_t>* out) const {
        out->clear();
        uint64_t offset = 0;
        if (!objectOffset(index, &offset)) return false;
        const unsigned type = m_data[offset] >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        uint64_t n = 0, at = 0;
        if (!countOf(offset, &n, &at)) return false;
        const uint64_t refs = type == 0xD ? n * 2 : n;
        if (n > m_size || refs > (m_size - std::min(at, m_size)) / m_refSize) return false;
        out->reserve(size_t(refs));
        for (uint64_t i = 0; i < refs; ++i) {
            uint64_t ref = 0;
            readUInt(at + i * m_refSize, m_refSize, &ref);
            if (ref >= m_count) return false;
            out->push_back(ref);
        }
        return true;
    }
    // An object whose children are all measured: its own height and size, false past the caps.
    static bool close(const Visit& visit, std::vector<Info>& info) {
        Info& self = info[size_t(visit.index)];
        for (uint64_t child : visit.refs) {
            self.height = std::max(self.height, info[size_t(child)].height + 1);
            self.nodes = std::min(kMaxNodes + 1, self.nodes + info[size_t(child)].nodes);
        }
        self.state = Done;
        return self.height <= plist::kMaxDepth && self.nodes <= kMaxNodes;
    }

    const uchar* m_data;
    uint64_t m_size;
    bool m_binary;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    uint64_t m_count = 0;
    uint64_t m_top = 0;
    uint64_t m_table = 0;
};

bool binaryPlistIsSafe(const QByteArray& bytes) {
    const BinaryPlistScan scan(bytes);
    return !scan.isBinary() || (scan.trailerIsSane() && scan.stringsAreSafe() && scan.treeIsBounded());
}

QVariant toVariant(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return bool(v);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return qint64(v); // negative integers come back through two's complement
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_STRING: {
        // The length libplist read, where plist_get_string_val asserts it has no NUL inside.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return s ? QString::fromUtf8(s, qsizetype(length)) : QString();
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        QByteArray out(d, qsizetype(len));
        free(d);
        return out;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            map.insert(QString::fromUtf8(key), toVariant(value));
            free(key);
        }
        free(it);
        return map;
    }
    default:
        return {}; // dates, UIDs and keys have no use here
    }
}

plist_t fromVariant(const QVariant& v, int depth = 1) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QVariantList: {
        if (depth >= kMaxDepth) return nullptr;
        PlistPtr array(plist_new_array());
        for (const QVariant& item : v.toList()) {
            plist_t child = fromVariant(item, depth + 1);
            if (!child) return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case QMetaType::QVariantMap: {
        if (depth >= kMaxDepth) return nullptr;
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t child = fromVariant(it.value(), depth + 1);
            if (!child) return nullptr;
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child);
        }
        return dict.release();
    }
    default:
        return nullptr;
    }
}

} // namespace

QVariant plist::fromData(const QByteArray& bytes, std::error_code* error) {
    plist_t root = nullptr;
    // A NUL byte has no place in an XML document, and libplist stops the process on a string holding one.
    const bool xmlWithNul = !bytes.startsWith("bplist00") && bytes.contains('\0');
    if (!bytes.isEmpty() && quint64(bytes.size()) <= UINT32_MAX && !xmlWithNul && binaryPlistIsSafe(bytes)) {
        // Only the two formats a peer speaks: newer libplist's plist_from_memory also takes JSON and
        // OpenStep.
        const auto parse = bytes.startsWith("bplist00") ? plist_from_bin : plist_from_xml;
        parse(bytes.constData(), uint32_t(bytes.size()), &root);
    }
    PlistPtr owner(root);
    // A top value of a type with no use here (a date, a UID) converts to nothing: no result, so an error.
    const QVariant value = root && withinDepth(root) ? toVariant(root) : QVariant();
    if (!value.isValid() && error) *error = Errc::MalformedPlist;
    return value;
}

QByteArray plist::toData(const QVariant& value, Format format, std::error_code* error) {
    PlistPtr root(fromVariant(value));
    if (!root) {
        if (error) *error = Errc::UnsupportedPlistValue;
        return {};
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::XML)
        plist_to_xml(root.get(), &out, &length);
    else
        plist_to_bin(root.get(), &out, &length);
    QByteArray bytes(out, qsizetype(length));
    // libplist mallocs the output; its own free function changed name in 2.3 (plist_mem_free), both call
    // free.
    std::free(out);
    return bytes;
}

} // namespace lirakit
