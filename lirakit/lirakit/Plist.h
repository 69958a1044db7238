#pragma once

#include "Error.h"

#include <QByteArray>
#include <QVariant>
#include <system_error>

namespace lirakit {

// Property lists as QVariant: dictionaries are QVariantMap, arrays QVariantList, integers qint64, data
// QByteArray, strings QString, booleans bool, reals double. libplist does the encoding.
namespace plist {

enum class Format { XML, Binary };

// Deepest nesting of arrays and dictionaries accepted either way (usbmuxd's deepest message has four levels);
// a deeper list is malformed when parsed and cannot be serialised.
constexpr int kMaxDepth = 32;

// Parses any property-list format. A null QVariant when the bytes are not a property list, or one nested
// deeper than kMaxDepth, expanding to too many objects or holding at its top a type with no use here (a date,
// a UID) (*error, if given, is then Errc::malformedPlist).
QVariant fromData(const QByteArray& bytes, std::error_code* error = nullptr);
// Serialises; an empty QByteArray when the value holds a type a property list cannot carry or nests deeper
// than kMaxDepth (*error, if given, is then Errc::unsupportedPlistValue).
QByteArray toData(const QVariant& value, Format format, std::error_code* error = nullptr);

} // namespace plist

} // namespace lirakit
