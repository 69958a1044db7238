#include "LKPlist.h"

#include <plist/plist.h>

#include <memory>

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

const QString kCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");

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
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QString out = QString::fromUtf8(s);
        free(s);
        return out;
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
            if (!key)
                break;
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

plist_t fromVariant(const QVariant& v) {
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
        PlistPtr array(plist_new_array());
        for (const QVariant& item : v.toList()) {
            plist_t child = fromVariant(item);
            if (!child)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case QMetaType::QVariantMap: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t child = fromVariant(it.value());
            if (!child)
                return nullptr;
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child);
        }
        return dict.release();
    }
    default:
        return nullptr;
    }
}

} // namespace

QVariant LKPlist::fromData(const QByteArray& bytes, LKError* error) {
    plist_t root = nullptr;
    if (!bytes.isEmpty() && quint64(bytes.size()) <= UINT32_MAX)
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    PlistPtr owner(root);
    if (!root) {
        if (error)
            *error = LKError::make(kCocoaErrorDomain, 3840,
                                   QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
        return {};
    }
    return toVariant(root);
}

QByteArray LKPlist::toData(const QVariant& value, Format format, LKError* error) {
    PlistPtr root(fromVariant(value));
    if (!root) {
        if (error)
            *error = LKError::make(kCocoaErrorDomain, 3851,
                                   QStringLiteral("Property list invalid for format (value of type %1)")
                                       .arg(QString::fromLatin1(value.typeName())));
        return {};
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::XML) {
        plist_to_xml(root.get(), &out, &length);
        QByteArray bytes(out, qsizetype(length));
        plist_to_xml_free(out);
        return bytes;
    }
    plist_to_bin(root.get(), &out, &length);
    QByteArray bytes(out, qsizetype(length));
    plist_to_bin_free(out);
    return bytes;
}

QVariant dictionaryWithContentsOfData(const QByteArray& bytes) {
    if (bytes.isNull())
        return {};
    return LKPlist::fromData(bytes);
}

LKData createReferencingDispatchData(const QVariantMap& dictionary) {
    LKError error;
    QByteArray bytes = LKPlist::toData(dictionary, LKPlist::Format::Binary, &error);
    if (error) {
        LKLog(QStringLiteral("Failed to serialize property list: %1").arg(error.localizedDescription()));
        return {};
    }
    return LKData(std::move(bytes));
}
