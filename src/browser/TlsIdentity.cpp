/*
 * Provides the certificate and private key for the HTTPS server, reusing the pair kept in a folder
 * or making a self-signed one and saving it there. loadOrCreate() tries the files first and calls
 * generate() only when they do not yield a usable pair; generate() fills in the certificate
 * through describe() and signs it last. Failure comes back as a null certificate and key, with the
 * reason in `why` when the caller gave one.
 */
#include "TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::browser {

namespace {

// Makes a free function part of the pointer's type, so each OpenSSL object is released on every
// return path.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied to outlive it.
    return QByteArray(data, size);
}

QByteArray alternativeNames(const QStringList& names) {
    QStringList parts;
    for (const QString& name : names) {
        QHostAddress address;
        parts << (address.setAddress(name) ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + name;
    }
    return parts.join(QLatin1Char(',')).toLatin1();
}

bool addExtension(X509* cert, int nid, const QByteArray& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, since it is self-signed.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData()));
    // X509_add_ext stores a copy, so `ext` can be freed on return.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool describe(X509* cert, EVP_PKEY* key, const QStringList& names) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    serial[0] &= 0x7f; // a positive serial number
    const std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME* subject = X509_get_subject_name(cert);
    // X.509 limits a common name to 64 characters.
    const QByteArray common = ("Velmora " + names.value(0)).toUtf8().left(64);
    // The steps stop at the first failure. Version 2 means X.509 v3, which extensions require.
    // Validity starts a day back, which tolerates a client whose clock is behind, and ends 825
    // days from now. The issuer is copied from the subject, so the name has to be added before
    // that.
    return number && X509_set_version(cert, 2) == 1 &&
           BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) &&
           X509_gmtime_adj(X509_getm_notBefore(cert), -86400) &&
           X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 825) &&
           X509_set_pubkey(cert, key) == 1 &&
           X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common.constData()), -1, -1,
                                      0) == 1 &&
           X509_set_issuer_name(cert, subject) == 1 &&
           addExtension(cert, NID_basic_constraints, "CA:FALSE") &&
           addExtension(cert, NID_ext_key_usage, "serverAuth") &&
           addExtension(cert, NID_subject_alt_name, alternativeNames(names));
}

// Writes the key so that nobody but its owner could ever read it, not even between creation and chmod.
bool writePrivate(const QString& path, const QByteArray& bytes) {
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData());
    // O_EXCL fails if the name exists, hence the unlink before it: an existing file would keep its
    // old mode instead of getting 0600.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok =
        ::fchmod(fd, 0600) == 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close() stands first so that the descriptor is released even when the write failed or came
    // up short.
    return ::close(fd) == 0 && ok;
}

} // namespace

bool TlsIdentity::generate(const QStringList& names, QByteArray* certificatePem, QByteArray* keyPem) {
    const Key key(EVP_EC_gen("P-256"));
    const Cert cert(X509_new());
    // The signature covers the fields that describe() sets, so signing has to follow it. X509_sign
    // returns the signature's size, not 1.
    if (!key || !cert || !describe(cert.get(), key.get(), names) ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    const Bio certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    // The key is written without a passphrase; its protection on disk is the file mode set by
    // writePrivate().
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    *certificatePem = bioBytes(certBio.get());
    *keyPem = bioBytes(keyBio.get());
    return true;
}

TlsIdentity TlsIdentity::loadOrCreate(const QString& folder, const QStringList& names, QString* why) {
    const QString certPath = folder + QStringLiteral("/browser-cert.pem");
    const QString keyPath = folder + QStringLiteral("/browser-key.pem");
    QFile certFile(certPath), keyFile(keyPath);
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        TlsIdentity kept{QSslCertificate(certFile.readAll(), QSsl::Pem),
                         QSslKey(keyFile.readAll(), QSsl::Ec)};
        // A kept pair is returned as it is; `names` counts only when a new one is made. A file
        // that does not parse gives a null object and leads to a fresh pair.
        if (!kept.certificate.isNull() && !kept.key.isNull()) return kept;
    }
    QByteArray certPem, keyPem;
    if (!generate(names, &certPem, &keyPem)) {
        if (why) *why = QStringLiteral("OpenSSL could not make a certificate");
        return {QSslCertificate(), QSslKey()};
    }
    QSaveFile certOut(certPath);
    // The folder comes first because both files need it. The certificate goes through QSaveFile,
    // so the old one stays in place until commit() succeeds.
    if (!QDir().mkpath(folder) || !writePrivate(keyPath, keyPem) || !certOut.open(QIODevice::WriteOnly) ||
        certOut.write(certPem) != certPem.size() || !certOut.commit()) {
        if (why) *why = QStringLiteral("cannot write the certificate to ") + folder;
        return {QSslCertificate(), QSslKey()};
    }
    return {QSslCertificate(certPem, QSsl::Pem), QSslKey(keyPem, QSsl::Ec)};
}

} // namespace velmora::browser
