/*
 * Stores, fetches and deletes one secret per key in the desktop's keychain. Each method builds a
 * QtKeychain job, connects its finished signal, starts it and returns at once; the outcome arrives
 * later through the callback as a Status. The store holds only the service name, so jobs under way
 * at the same time share nothing here.
 */
#include "SessionStore.h"

#include <QPointer>
#include <qt6keychain/keychain.h>

namespace velmora::account {

namespace {
SessionStore::Status statusOf(const QKeychain::Job* job) {
    switch (job->error()) {
    case QKeychain::NoError:
        return SessionStore::Status::Ok;
    case QKeychain::EntryNotFound:
        return SessionStore::Status::NotFound;
    // A denied access ends here just like a missing service, so NotFound alone tells a caller that
    // the key holds nothing.
    default:
        return SessionStore::Status::Unavailable;
    }
}

template <typename JobType> JobType* makeJob(const QString& service, const QString& key) {
    auto* job = new JobType(service);
    job->setKey(key);
    // The job has no parent and deletes itself after finished: nobody here frees it, and its
    // pointer must not outlive the callback.
    job->setAutoDelete(true);
    // Never a plain-text copy when the Secret Service is missing.
    job->setInsecureFallback(false);
    return job;
}
} // namespace

void SessionStore::read(const QString& key, QObject* context, ReadDone done) const {
    auto* job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    QPointer<QObject> alive(context);
    QObject::connect(
        job, &QKeychain::Job::finished, context, [alive, done = std::move(done)](QKeychain::Job* j) {
            if (!alive) return;
            const Status status = statusOf(j);
            // A failed read hands over empty bytes, so only the status tells it from an empty
            // secret.
            done(status, status == Status::Ok ? static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData()
                                              : QByteArray());
        });
    job->start();
}

void SessionStore::write(const QString& key, const QByteArray& secret, QObject* context, Done done) const {
    auto* job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setBinaryData(secret);
    QPointer<QObject> alive(context);
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [alive, done = std::move(done)](QKeychain::Job* j) {
                         if (alive) done(statusOf(j));
                     });
    job->start();
}

void SessionStore::remove(const QString& key, QObject* context, Done done) const {
    auto* job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    QPointer<QObject> alive(context);
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [alive, done = std::move(done)](QKeychain::Job* j) {
                         if (alive) done(statusOf(j));
                     });
    job->start();
}

} // namespace velmora::account
