#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

namespace velmora::account {

// The account session kept across launches, in the desktop's Secret Service (through QtKeychain). Never
// a plain file: QtKeychain's insecure fallback stays off, so without a Secret Service nothing is kept.
class SessionStore {
  public:
    enum class Status {
        Ok,
        NotFound,    // the Secret Service answered: nothing is stored under the key
        Unavailable, // no Secret Service (or it refused): nothing can be kept
    };
    using ReadDone = std::function<void(Status, const QByteArray& secret)>;
    using Done = std::function<void(Status)>;

    explicit SessionStore(QString service = QStringLiteral("Velmora")) : m_service(std::move(service)) {}

    // Each calls done on the context's thread, unless the context is gone.
    void read(const QString& key, QObject* context, ReadDone done) const;
    void write(const QString& key, const QByteArray& secret, QObject* context, Done done) const;
    void remove(const QString& key, QObject* context, Done done) const;

  private:
    QString m_service;
};

} // namespace velmora::account
