#pragma once

#include "LKData.h"
#include "LKError.h"

#include <QByteArray>
#include <QVariant>

// Property lists as QVariant: dictionaries are QVariantMap, arrays QVariantList, integers qint64, data
// QByteArray, strings QString, booleans bool, reals double. libplist does the encoding.
namespace LKPlist {

enum class Format { XML, Binary };

// Deepest nesting of arrays and dictionaries accepted either way (usbmuxd's deepest message has four levels);
// a deeper list is malformed when parsed and cannot be serialised.
constexpr int kMaxDepth = 32;

// Parses any property-list format. A null QVariant when the bytes are not a property list (error set if
// given).
QVariant fromData(const QByteArray& bytes, LKError* error = nullptr);
// Serialises; an empty QByteArray with error set when the value holds a type a property list cannot carry.
QByteArray toData(const QVariant& value, Format format, LKError* error = nullptr);

} // namespace LKPlist

// The property-list object a buffer holds, or a null QVariant; never reports an error.
QVariant dictionaryWithContentsOfData(const QByteArray& bytes);
// The dictionary as a binary property list; an empty LKData (and a log line) when it cannot be serialised.
LKData createReferencingDispatchData(const QVariantMap& dictionary);
