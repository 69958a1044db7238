#pragma once

#include "Plist.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

class QIODevice;
class QObject;

namespace usbmuxsim {

// Where a simulated device port really lives: a TCP port on 127.0.0.1 or a Unix socket.
struct Endpoint {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    quint16 tcpPort = 0;
    QString unixPath;

    // "tcp:N" or "unix:/path"; nullopt with *why set when the text is neither.
    static std::optional<Endpoint> parse(const QString& text, QString* why);
    QString text() const;
};

struct Device {
    quint32 id = 0;
    QString serial;
    QMap<quint16, Endpoint> ports; // device port -> where connections to it are relayed

    // The dictionary the daemon sends in "Attached" broadcasts and in "ListDevices".
    Plist attachedMessage() const;
    Plist detachedMessage() const;
};

// Parses the words after "attach": ID [PORT=ENDPOINT ...] [serial=TEXT].
std::optional<Device> parseDevice(const QStringList& words, QString* why);

} // namespace usbmuxsim
