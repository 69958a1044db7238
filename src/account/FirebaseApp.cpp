/*
 * Builds the network manager, authentication service and database client of one project and hands
 * them out, with the app as their parent.
 */
#include "FirebaseApp.h"

#include "AuthService.h"
#include "Firestore.h"

#include <QNetworkAccessManager>

namespace velmora::account {

// The members are initialised in declaration order, and each client uses those before it, so the
// order in the header matters.
FirebaseApp::FirebaseApp(FirebaseOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_network(new QNetworkAccessManager(this)),
      m_auth(new AuthService(m_options, m_network, this)),
      m_firestore(new Firestore(m_options, m_auth, m_network, this)) {}

FirebaseApp::~FirebaseApp() = default;

void FirebaseApp::setRestLimits(const RestLimits& limits) {
    m_auth->setRestLimits(limits);
    m_firestore->setRestLimits(limits);
}

std::unique_ptr<FirebaseApp> FirebaseApp::fromSettingsFile(QString* why) {
    std::optional<FirebaseOptions> options = FirebaseOptions::load(FirebaseOptions::defaultConfigPath(), why);
    if (!options) return nullptr;
    // Must come before construction, since the clients receive their own options there.
    options->applyEmulatorEnvironment();
    return std::make_unique<FirebaseApp>(*options);
}

} // namespace velmora::account
