#pragma once

// The WiFi link policy's stand: the manager with both providers, the DNS-SD seam played by the test, a tablet
// on a real loopback socket, the usbmuxd daemon played as in the USB tests, a pointer that checks where
// touches land, and time that moves by hand.
#include "FakeServiceBrowser.h"
#include "ManualClock.h"
#include "ScriptedUsbmuxd.h"
#include "Wait.h"

#include <QLoggingCategory>
#include <QRect>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <core/TouchSurface.h>
#include <gtest/gtest.h>
#include <link/ConnectionManager.h>
#include <lirakit/UsbHub.h>
#include <optional>
#include <usb/UsbLinkProvider.h>
#include <wifi/WiFiLinkProvider.h>
#include <wifi/WiFiTransport.h>
#include <wifi/WiFiTrust.h>

namespace velmora::test {

struct WiFiFrame {
    uint32_t type = 0;
    QByteArray payload;
};

// Where the display lies; none: there is no display.
struct FixedBounds {
    std::optional<QRect> rect;
};

// The display touches act on, at fixed bounds. Counts pointer events as a desktop would get them (a move;
// a click's press and release) and every point off the display or not finite; keeps no history, so a flood
// of touches costs it nothing.
struct CheckingPointer : TouchSurface {
    const FixedBounds* bounds = nullptr;
    size_t posted = 0;
    size_t misplaced = 0;
    QPointF last; // in global coordinates
    bool pointAt(QPointF fraction) override {
        if (!bounds || !bounds->rect) return false;
        const QRect rect = *bounds->rect;
        ++posted;
        if (!std::isfinite(fraction.x()) || !std::isfinite(fraction.y()) || fraction.x() < 0 ||
            fraction.x() > 1 || fraction.y() < 0 || fraction.y() > 1)
            ++misplaced;
        last = QPointF(
            std::clamp(rect.x() + fraction.x() * rect.width(), double(rect.left()), double(rect.right())),
            std::clamp(rect.y() + fraction.y() * rect.height(), double(rect.top()), double(rect.bottom())));
        return true;
    }
    bool click() override {
        if (!bounds || !bounds->rect) return false;
        posted += 2;
        return true;
    }
};

// Lines of the link category stay out of the test's output (and the system log) while a case floods it.
struct QuietLinkLog {
    QuietLinkLog() { QLoggingCategory::setFilterRules(QStringLiteral("velmora.link.info=false")); }
    ~QuietLinkLog() { QLoggingCategory::setFilterRules(QString()); }
};

struct WiFiManagerFixture : testing::Test {
    ScriptedUsbmuxd daemon;
    lirakit::UsbHub hub;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeServiceBrowser> browser = std::make_shared<FakeServiceBrowser>();
    WiFiTrust trust;
    CheckingPointer pointer;
    FixedBounds bounds;
    std::unique_ptr<ConnectionManager> manager;
    UsbLinkProvider* usb = nullptr;   // owned by the manager
    WiFiLinkProvider* wifi = nullptr; // owned by the manager
    QTcpServer tablet;

    void SetUp() override {
        pointer.bounds = &bounds;
        ASSERT_TRUE(tablet.listen(QHostAddress::LocalHost));
        browser->addresses["Pad"] = {QHostAddress(QHostAddress::LocalHost), tablet.serverPort()};
        ConnectionManager::Dependencies deps;
        auto usbProvider = std::make_unique<UsbLinkProvider>(hub, clock);
        usb = usbProvider.get();
        deps.providers.push_back(std::move(usbProvider));
        auto wifiProvider =
            std::make_unique<WiFiLinkProvider>(WiFiLinkProvider::Dependencies{browser, &trust, clock});
        wifi = wifiProvider.get();
        deps.providers.push_back(std::move(wifiProvider));
        deps.clock = clock;
        deps.touches = &pointer;
        deps.computerName = [] { return QStringLiteral("Studio"); };
        manager = std::make_unique<ConnectionManager>(std::move(deps));
        browser->setState(ServiceBrowser::State::Ready);
        ASSERT_TRUE(waitUntil([&] { return manager->isSearching(); }));
    }
    void TearDown() override {
        manager.reset();
        daemon.closeAll();
        spinEventLoop(20);
    }
    // For checks that something does NOT happen: the time it gets to happen anyway.
    void quietPeriod() {
        spinEventLoop(20);
        QCoreApplication::sendPostedEvents();
    }
    // The names the WiFi provider lists, in its order.
    QStringList listedNames() const {
        QStringList names;
        for (const WiFiDevice& d : wifi->devices())
            names << d.name;
        return names;
    }
    // The browser finds these services; returns once the provider lists them (one turn later).
    void advertise(const QStringList& names) {
        QList<ServiceEndpoint> results;
        for (const QString& name : names)
            results.append(FakeServiceBrowser::service(name));
        browser->setResults(results);
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(waitUntil([&] { return listedNames() == names; }))
            << listedNames().join(", ").toStdString();
    }
    QTcpSocket* acceptTablet() {
        if (!waitUntil([&] { return tablet.hasPendingConnections(); })) return nullptr;
        return tablet.nextPendingConnection();
    }
    static std::optional<WiFiFrame> readFrame(QTcpSocket* s, int timeoutMs = 3000) {
        if (!waitUntil(
                [&] {
                    return s->bytesAvailable() >= 8 &&
                           s->bytesAvailable() >= 8 + qFromBigEndian<uint32_t>(s->peek(8).constData() + 4);
                },
                timeoutMs))
            return std::nullopt;
        const QByteArray h = s->read(8);
        return WiFiFrame{qFromBigEndian<uint32_t>(h.constData()),
                         s->read(qFromBigEndian<uint32_t>(h.constData() + 4))};
    }
    // A trusted tablet advertised while idle: linked by itself.
    QTcpSocket* linkOverWiFi() {
        trust.trust("Pad");
        advertise({"Pad"});
        QTcpSocket* s = acceptTablet();
        EXPECT_TRUE(s);
        EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
        return s;
    }
    // The log is appended one event-loop turn after each line.
    bool logHas(const QString& text) {
        QCoreApplication::sendPostedEvents();
        return manager->log().contains(text);
    }
    qsizetype logAt(const QString& text) {
        QCoreApplication::sendPostedEvents();
        return manager->log().indexOf(text);
    }

    // The log stays bounded, one line per entry, whatever the network sent: no control character and no
    // Unicode line or paragraph separator inside a line.
    void expectLogBoundedOneLinePerEntry() {
        QCoreApplication::sendPostedEvents();
        const QStringList lines = manager->log().split('\n', Qt::SkipEmptyParts);
        EXPECT_LE(lines.size(), ConnectionManager::kMaxLogLines);
        for (const QString& line : lines) {
            ASSERT_LE(line.size(), LinkLog::kMaxLineLength) << line.left(80).toStdString();
            for (QChar ch : line)
                ASSERT_FALSE(ch.category() == QChar::Other_Control ||
                             ch.category() == QChar::Separator_Line ||
                             ch.category() == QChar::Separator_Paragraph)
                    << "a line break or control character in " << line.left(80).toStdString();
        }
    }

    // USB: the next Connect request is answered with `number`; returns the daemon-side socket.
    size_t nextClient = 0;
    QLocalSocket* answerConnect(int number) {
        QLocalSocket* s = daemon.client(nextClient);
        if (!s) return nullptr;
        ++nextClient;
        auto request = daemon.nextPacket(s);
        if (!request) return nullptr;
        ScriptedUsbmuxd::result(s, request->tag, number);
        return s;
    }
    void attachUsb(qint64 id) {
        hub.handleBroadcastPacket(QVariantMap{{"MessageType", "Attached"}, {"DeviceID", id}});
    }
};

} // namespace velmora::test
