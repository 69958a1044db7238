#pragma once

#include "FirebaseOptions.h"
#include "RestCall.h"

#include <QObject>
#include <memory>

class QNetworkAccessManager;

namespace velmora::account {

class AuthService;
class Firestore;

// One configured project and its clients: the authentication service and the database.
class FirebaseApp : public QObject {
    Q_OBJECT
  public:
    explicit FirebaseApp(FirebaseOptions options, QObject* parent = nullptr);
    ~FirebaseApp() override;

    // The project the settings file names (FirebaseOptions::defaultConfigPath()), its services reached
    // through the emulators the environment names, if any. Null with the reason when the file names none.
    static std::unique_ptr<FirebaseApp> fromSettingsFile(QString* why);

    const FirebaseOptions& options() const { return m_options; }
    AuthService* auth() const { return m_auth; }
    Firestore* firestore() const { return m_firestore; }
    // The deadline and answer size of every request to the services from now on.
    void setRestLimits(const RestLimits& limits);

  private:
    FirebaseOptions m_options;
    QNetworkAccessManager* m_network;
    AuthService* m_auth;
    Firestore* m_firestore;
};

} // namespace velmora::account
