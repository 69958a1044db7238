#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <plist/plist.h>

namespace usbmuxsim {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
// Owns a plist node tree (plist_t is an untyped pointer).
using Plist = std::unique_ptr<void, PlistDeleter>;

enum class PlistFormat { Xml, Binary };

std::optional<PlistFormat> plistFormatFromName(const QString& name);
QString plistFormatName(PlistFormat format);

// Parses XML or binary property-list bytes; null when they are neither.
Plist parsePlist(const QByteArray& bytes);
QByteArray serializePlist(plist_t node, PlistFormat format);

// Dictionary readers; nullopt when the key is missing or holds another type.
std::optional<QString> dictString(plist_t dict, const char* key);
std::optional<quint64> dictUInt(plist_t dict, const char* key);

// Dictionary writers: the dictionary takes ownership of the new node.
void dictSetString(plist_t dict, const char* key, const QString& value);
void dictSetUInt(plist_t dict, const char* key, quint64 value);
void dictSetNode(plist_t dict, const char* key, Plist value);

Plist newDict();
Plist newArray();
void arrayAppend(plist_t array, Plist value);

} // namespace usbmuxsim
