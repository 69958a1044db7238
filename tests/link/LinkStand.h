#pragma once

// One simulated tablet behind usbmux-sim and a connection manager whose time the test moves, with the
// touches going to a surface the test places.
#include "DeviceSim.h"
#include "HubListen.h"
#include "ManualClock.h"
#include "UsbmuxSim.h"
#include "Wait.h"

#include <QRect>
#include <core/TouchSurface.h>
#include <functional>
#include <gtest/gtest.h>
#include <link/ConnectionManager.h>
#include <lirakit/UsbHub.h>
#include <usb/UsbLinkProvider.h>

namespace velmora::test {

// A display at a fixed place; post sends its pointer somewhere real (XTest on an X server).
struct PostingSurface : TouchSurface {
    std::optional<QRect> rect;
    std::function<bool(QPointF at, bool click)> post; // click: press and release the left button at `at`
    QPointF at;
    bool pointAt(QPointF fraction) override {
        if (!rect || !post) return false;
        at = QPointF(rect->x() + fraction.x() * (rect->width() - 1),
                     rect->y() + fraction.y() * (rect->height() - 1));
        return post(at, false);
    }
    bool click() override { return post && post(at, true); }
};

// One simulated tablet behind usbmux-sim, and a connection manager whose time the test moves.
struct LinkStand : testing::Test {
    UsbmuxSim sim;
    std::unique_ptr<lirakit::UsbHub> hub;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PostingSurface surface;
    std::unique_ptr<ConnectionManager> manager;
    UsbLinkProvider* usb = nullptr; // owned by the manager
    std::vector<std::pair<int, int>> screenInfos;

    void SetUp() override {
        QString why;
        ASSERT_TRUE(sim.start({}, &why)) << why.toStdString();
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.socketPath()).toLocal8Bit());
        hub = std::make_unique<lirakit::UsbHub>();
        const std::optional<std::error_code> started = listenAndWait(*hub);
        ASSERT_TRUE(started && !*started);
    }
    void makeManager() {
        ConnectionManager::Dependencies deps;
        auto usb = std::make_unique<UsbLinkProvider>(*hub, clock);
        this->usb = usb.get();
        deps.providers.push_back(std::move(usb));
        deps.clock = clock;
        deps.touches = &surface;
        deps.computerName = [] { return QStringLiteral("Studio"); };
        manager = std::make_unique<ConnectionManager>(std::move(deps));
        manager->setOnScreenInfoReceived([this](int w, int h) { screenInfos.emplace_back(w, h); });
    }
    void TearDown() override {
        manager.reset();
        hub.reset();
        spinEventLoop(20);
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    std::unique_ptr<DeviceSim> startDevice(QStringList args = {}) {
        QString why;
        DeviceSim::Options options;
        options.args = std::move(args);
        auto device = DeviceSim::start(options, &why);
        EXPECT_TRUE(device) << why.toStdString();
        return device;
    }
    bool attach(int id, const DeviceSim& device) {
        return sim.command(QStringLiteral("attach %1 2345=%2").arg(id).arg(device.endpoint()))
            .startsWith("ok");
    }
    bool logHas(const QString& text) const { return manager->log().contains(text); }
};

} // namespace velmora::test
