/*
 * Turns the words of an attach command into a Device and builds the property lists that announce
 * its coming and going. parseDevice reads the id first, then each KEY=VALUE word, leaving the
 * endpoint part to Endpoint::parse. Failures return nullopt with the reason in *why, which must
 * therefore point to a string.
 */
#include "Device.h"

namespace usbmuxsim {

namespace {

// The USB product id of an iPad; clients only pass it on.
constexpr quint64 kProductId = 4779;

// Text that is not a decimal number and a number above max are refused alike: "70000" with a max
// of 65535 gives nullopt.
std::optional<quint64> parseNumber(const QString& text, quint64 max) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok || value > max) return std::nullopt;
    return value;
}

} // namespace

std::optional<Endpoint> Endpoint::parse(const QString& text, QString* why) {
    Endpoint endpoint;
    if (text.startsWith(QLatin1String("tcp:"))) {
        const auto port = parseNumber(text.mid(4), 65535);
        if (!port || *port == 0) {
            *why = QStringLiteral("bad TCP port in \"%1\"").arg(text);
            return std::nullopt;
        }
        endpoint.kind = Kind::Tcp;
        endpoint.tcpPort = quint16(*port);
        return endpoint;
    }
    // The prefix is five characters long, so a bare "unix:" with no path falls through to the
    // error below.
    if (text.startsWith(QLatin1String("unix:")) && text.size() > 5) {
        endpoint.kind = Kind::Unix;
        endpoint.unixPath = text.mid(5);
        return endpoint;
    }
    *why = QStringLiteral("endpoint \"%1\" is neither tcp:PORT nor unix:PATH").arg(text);
    return std::nullopt;
}

// Gives back the form that parse accepts, so "tcp:8080" survives a round trip.
QString Endpoint::text() const {
    return kind == Kind::Tcp ? QStringLiteral("tcp:%1").arg(tcpPort) : QStringLiteral("unix:") + unixPath;
}

// The id is stored twice, in the message and in its Properties. The inner dictionary is moved into
// the message, so it must be complete by then.
Plist Device::attachedMessage() const {
    Plist properties = newDict();
    dictSetString(properties.get(), "ConnectionType", QStringLiteral("USB"));
    dictSetUInt(properties.get(), "DeviceID", id);
    dictSetUInt(properties.get(), "LocationID", 0);
    dictSetUInt(properties.get(), "ProductID", kProductId);
    dictSetString(properties.get(), "SerialNumber", serial);

    Plist message = newDict();
    dictSetString(message.get(), "MessageType", QStringLiteral("Attached"));
    dictSetUInt(message.get(), "DeviceID", id);
    dictSetNode(message.get(), "Properties", std::move(properties));
    return message;
}

Plist Device::detachedMessage() const {
    Plist message = newDict();
    dictSetString(message.get(), "MessageType", QStringLiteral("Detached"));
    dictSetUInt(message.get(), "DeviceID", id);
    return message;
}

// Without a serial= word the serial is the id in hex, padded with zeros: id 26 gives 38 zeros and
// "1a". The first bad word ends the parse, and no partly filled device is returned.
std::optional<Device> parseDevice(const QStringList& words, QString* why) {
    if (words.isEmpty()) {
        *why = QStringLiteral("missing device id");
        return std::nullopt;
    }
    Device device;
    const auto id = parseNumber(words.first(), 0xffffffffu);
    if (!id) {
        *why = QStringLiteral("bad device id \"%1\"").arg(words.first());
        return std::nullopt;
    }
    device.id = quint32(*id);
    // A serial of the real shape (40 hex digits) that still shows which device it is.
    device.serial = QStringLiteral("%1").arg(device.id, 40, 16, QLatin1Char('0'));

    for (const QString& word : words.mid(1)) {
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        // Catches both a word without "=" (-1) and one with nothing before it (0). The split is at
        // the first "=", so "22=unix:/tmp/a=b" keeps the path "/tmp/a=b".
        if (eq <= 0) {
            *why = QStringLiteral("expected PORT=ENDPOINT or serial=TEXT, got \"%1\"").arg(word);
            return std::nullopt;
        }
        const QString key = word.left(eq);
        const QString value = word.mid(eq + 1);
        if (key == QLatin1String("serial")) {
            if (value.isEmpty()) {
                *why = QStringLiteral("empty serial");
                return std::nullopt;
            }
            device.serial = value;
            continue;
        }
        // Any key other than "serial" has to be a port from 1 to 65535.
        const auto port = parseNumber(key, 65535);
        if (!port || *port == 0) {
            *why = QStringLiteral("bad port \"%1\"").arg(key);
            return std::nullopt;
        }
        const auto endpoint = Endpoint::parse(value, why);
        if (!endpoint) return std::nullopt;
        // A port given twice keeps its last endpoint, since insert replaces the earlier one.
        device.ports.insert(quint16(*port), *endpoint);
    }
    return device;
}

} // namespace usbmuxsim
