/*
 * Wraps libplist's C calls so that node trees have one clear owner and reads are checked for type.
 * Incoming bytes become a Plist through parsePlist, the dict readers pick values out of it, and
 * the setters build replies that serializePlist turns back into bytes. A raw plist_t parameter is
 * borrowed, while a Plist parameter hands its node over.
 */
#include "Plist.h"

#include <cstdlib>

namespace usbmuxsim {

// The match is exact and case sensitive: "XML" gives nullopt.
std::optional<PlistFormat> plistFormatFromName(const QString& name) {
    if (name == QLatin1String("xml")) return PlistFormat::Xml;
    if (name == QLatin1String("binary")) return PlistFormat::Binary;
    return std::nullopt;
}

QString plistFormatName(PlistFormat format) {
    return format == PlistFormat::Xml ? QStringLiteral("xml") : QStringLiteral("binary");
}

Plist parsePlist(const QByteArray& bytes) {
    if (bytes.isEmpty()) return nullptr;
    plist_t node = nullptr;
    // Binary by its magic, anything else as XML (newer libplist's plist_from_memory also takes JSON).
    const auto parse = bytes.startsWith("bplist00") ? plist_from_bin : plist_from_xml;
    parse(bytes.constData(), quint32(bytes.size()), &node);
    // node starts as null, so input that yields no tree comes back as an empty Plist, which the
    // readers below accept.
    return Plist(node);
}

QByteArray serializePlist(plist_t node, PlistFormat format) {
    char* data = nullptr;
    uint32_t length = 0;
    QByteArray out;
    if (format == PlistFormat::Xml) {
        plist_to_xml(node, &data, &length);
        // QByteArray copies the bytes, so the library's buffer can be freed. If nothing was
        // produced, data is still null and the result is empty.
        out = QByteArray(data, qsizetype(length));
        std::free(data); // libplist mallocs it
    } else {
        plist_to_bin(node, &data, &length);
        out = QByteArray(data, qsizetype(length));
        std::free(data);
    }
    return out;
}

std::optional<QString> dictString(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    // The length libplist read: plist_get_string_val asserts that a string holds no NUL, and a client
    // may send one.
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    return text ? QString::fromUtf8(text, qsizetype(length)) : QString();
}

// No conversion takes place: a number stored as the string "5" gives nullopt.
std::optional<quint64> dictUInt(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return quint64(value);
}

void dictSetString(plist_t dict, const char* key, const QString& value) {
    // The node copies the text, so the temporary UTF-8 buffer may go at the end of the statement.
    // It is passed as a C string and therefore ends at the first NUL.
    plist_dict_set_item(dict, key, plist_new_string(value.toUtf8().constData()));
}

void dictSetUInt(plist_t dict, const char* key, quint64 value) {
    plist_dict_set_item(dict, key, plist_new_uint(value));
}

void dictSetNode(plist_t dict, const char* key, Plist value) {
    // release gives up ownership without freeing; with get, both the dictionary and value would
    // free the node.
    plist_dict_set_item(dict, key, value.release());
}

Plist newDict() {
    return Plist(plist_new_dict());
}

Plist newArray() {
    return Plist(plist_new_array());
}

void arrayAppend(plist_t array, Plist value) {
    // As in dictSetNode, the array now frees the node together with itself.
    plist_array_append_item(array, value.release());
}

} // namespace usbmuxsim
