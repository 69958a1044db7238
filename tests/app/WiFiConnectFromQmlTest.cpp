// The connection card's Connect calls the real manager with a row of its discoveredDevices list, as QML hands
// it over: the device is trusted and connected to.
#include "FakeServiceBrowser.h"
#include "Wait.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <link/ConnectionManager.h>
#include <wifi/WiFiLinkProvider.h>
#include <wifi/WiFiTrust.h>

using namespace velmora;
using namespace velmora::test;

// Takes a device row from a fake service browser through ConnectionManager into QML and back in
// through connectToDevice. The browser reports two services, the manager lists them as rows, and a
// small QML object hands one row back as a plain var. The test then checks the trust list, the
// name that was resolved and the connection itself, which goes to a local TCP server.
TEST(WiFiConnectFromQml, RowOfTheListConnectsAndTrusts) {
    auto browser = std::make_shared<FakeServiceBrowser>();
    QTcpServer tablet;
    ASSERT_TRUE(tablet.listen(QHostAddress::LocalHost));
    browser->addresses["Anna's iPad"] = {QHostAddress(QHostAddress::LocalHost), tablet.serverPort()};
    // Declared before the manager because the provider is given a pointer to it: locals are
    // destroyed in reverse order, so the trust list outlives the manager.
    WiFiTrust trust;
    ConnectionDependencies deps;
    deps.providers.push_back(
        std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{browser, &trust, {}}));
    ConnectionManager manager(std::move(deps));
    browser->setResults({FakeServiceBrowser::service("Other"), FakeServiceBrowser::service("Anna's iPad")});
    ASSERT_TRUE(waitUntil([&] { return manager.discoveredDevices().size() == 2; }));

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\n"
                      "QtObject {\n"
                      "  property var manager\n"
                      "  readonly property var devices: manager.discoveredDevices\n"
                      "  function press(i) { manager.connectToDevice(devices[i]) }\n"
                      "}\n",
                      QUrl());
    std::unique_ptr<QObject> view(
        component.createWithInitialProperties({{"manager", QVariant::fromValue<QObject*>(&manager)}}));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    // An untyped QML parameter is a QVariant, so a plain int argument would not match press. Index
    // 1 must be the second service; the first has no address registered in the browser.
    ASSERT_TRUE(QMetaObject::invokeMethod(view.get(), "press", Q_ARG(QVariant, 1)));
    EXPECT_EQ(trust.trustedDevices(), QStringList{"Anna's iPad"});
    EXPECT_EQ(browser->resolved, QStringList{"Anna's iPad"});
    EXPECT_TRUE(waitUntil([&] { return manager.isConnected(); }));
}
