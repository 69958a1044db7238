#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace velmora::browser {

// The server's TLS certificate and key: self-signed, ECDSA P-256, made once in the folder given and kept
// there (the key readable by its owner only), so a browser that accepted it once keeps accepting it.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;

    // The identity kept in `folder`, made first when there is none (names: DNS names and addresses for its
    // subject alternative names). Null members and the reason when it can be neither read nor made.
    static TlsIdentity loadOrCreate(const QString& folder, const QStringList& names, QString* why);
    // A new certificate and key as PEM; empty when OpenSSL failed.
    static bool generate(const QStringList& names, QByteArray* certificatePem, QByteArray* keyPem);
};

} // namespace velmora::browser
