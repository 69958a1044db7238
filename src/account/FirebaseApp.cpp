#include "FirebaseApp.h"

#include "AuthService.h"
#include "Firestore.h"

#include <QNetworkAccessManager>

namespace velmora::account {

namespace {
FirebaseApp* defaultInstance = nullptr;
}

FirebaseApp::FirebaseApp(FirebaseOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)),
      auth_(new AuthService(options_, network_, this)),
      firestore_(new Firestore(options_, auth_, network_, this)) {}

FirebaseApp::~FirebaseApp() {
    if (defaultInstance == this) defaultInstance = nullptr;
}

FirebaseApp* FirebaseApp::defaultApp() {
    return defaultInstance;
}

FirebaseApp* FirebaseApp::configureDefault(FirebaseOptions options) {
    if (!defaultInstance) defaultInstance = new FirebaseApp(std::move(options));
    return defaultInstance;
}

} // namespace velmora::account
