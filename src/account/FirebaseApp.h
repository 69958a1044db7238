#pragma once

#include "FirebaseOptions.h"

#include <QObject>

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

    // The process's default project; none until configureDefault. Kept for the life of the process.
    static FirebaseApp* defaultApp();
    static FirebaseApp* configureDefault(FirebaseOptions options);

    const FirebaseOptions& options() const { return options_; }
    AuthService* auth() const { return auth_; }
    Firestore* firestore() const { return firestore_; }

  private:
    FirebaseOptions options_;
    QNetworkAccessManager* network_;
    AuthService* auth_;
    Firestore* firestore_;
};

} // namespace velmora::account
