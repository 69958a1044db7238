/*
 * Wires one project together: the authentication service and the database share one network
 * manager, and the database is handed the authentication service to get its tokens from.
 */
#include "FirebaseApp.h"

#include "AuthService.h"
#include "Firestore.h"

#include <QNetworkAccessManager>

namespace velmora::account {

FirebaseApp::FirebaseApp(FirebaseOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)),
      auth_(new AuthService(options_, network_, this)),
      firestore_(new Firestore(options_, auth_, network_, this)) {}

FirebaseApp::~FirebaseApp() = default;

void FirebaseApp::setRestLimits(const RestLimits& limits) {
    auth_->setRestLimits(limits);
    firestore_->setRestLimits(limits);
}

std::unique_ptr<FirebaseApp> FirebaseApp::fromSettingsFile(QString* why) {
    std::optional<FirebaseOptions> options = FirebaseOptions::load(FirebaseOptions::defaultConfigPath(), why);
    if (!options) return nullptr;
    // Must happen before construction, since each client takes the options by value and a later
    // change here would not reach it.
    options->applyEmulatorEnvironment();
    return std::make_unique<FirebaseApp>(*options);
}

} // namespace velmora::account
