// The window's mouse handling, in process: a real Device on a real socket, real widget events on
// the offscreen platform, and the touch frames read back from the socket.

#include "DeviceWindow.h"

#include "Device.h"
#include "EventLog.h"
#include "Wait.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTcpSocket>
#include <QtEndian>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>

using namespace velmora::device;
using velmora::test::waitUntil;

namespace {

struct Received {
    quint32 type = 0;
    QByteArray payload;
};

class WindowTouch : public testing::Test {
  protected:
    void SetUp() override {
        m_logFile = std::tmpfile();
        ASSERT_NE(m_logFile, nullptr);
        m_log = std::make_unique<EventLog>(m_logFile);
        DeviceOptions options;
        options.listen = QStringLiteral("tcp:0");
        m_device = std::make_unique<Device>(options, *m_log);
        QString error;
        ASSERT_TRUE(m_device->listen(error)) << error.toStdString();
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_device->endpoint().mid(4).toUInt()));
        ASSERT_TRUE(waitUntil(
            [&] { return m_socket.state() == QAbstractSocket::ConnectedState && m_device->isConnected(); }));
        // The greeting: deviceInfo, then screenInfo.
        ASSERT_TRUE(next());
        ASSERT_TRUE(next());
        m_window = std::make_unique<DeviceWindow>(*m_device);
    }

    void TearDown() override {
        m_window.reset();
        m_socket.abort();
        m_device.reset();
        m_log.reset();
        if (m_logFile) std::fclose(m_logFile);
    }

    // The next frame from the device, parsed by hand.
    std::optional<Received> next(int timeoutMs = 5000) {
        auto have = [&](qsizetype n) {
            m_buffer += m_socket.readAll();
            return m_buffer.size() >= n;
        };
        if (!waitUntil([&] { return have(16); }, timeoutMs)) return std::nullopt;
        const quint32 size = qFromBigEndian<quint32>(m_buffer.constData() + 12);
        if (!waitUntil([&] { return have(16 + size); }, timeoutMs)) return std::nullopt;
        Received r{qFromBigEndian<quint32>(m_buffer.constData() + 4), m_buffer.mid(16, size)};
        m_buffer.remove(0, 16 + size);
        return r;
    }

    void mouse(QEvent::Type type, QPointF pos, Qt::MouseButtons held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, m_window->mapToGlobal(pos), button, held, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &event);
    }
    void press(QPointF p) { mouse(QEvent::MouseButtonPress, p, Qt::LeftButton); }
    void move(QPointF p) { mouse(QEvent::MouseMove, p, Qt::LeftButton); }
    void release(QPointF p) { mouse(QEvent::MouseButtonRelease, p, Qt::NoButton); }

    void expectTouch(const char* hexPayload) {
        const auto frame = next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->type, 201u);
        EXPECT_EQ(frame->payload.toHex(), QByteArray(hexPayload));
    }

    std::FILE* m_logFile = nullptr;
    std::unique_ptr<EventLog> m_log;
    std::unique_ptr<Device> m_device;
    std::unique_ptr<DeviceWindow> m_window;
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

} // namespace

TEST_F(WindowTouch, PressAndReleaseInPlaceIsAClickAtTheReleasePoint) {
    // No picture yet: the 2048x1536 screen fills a 400x300 window exactly.
    m_window->resize(400, 300);
    press({200, 75});
    release({201, 75});                // a tremor is not a drag
    expectTouch("02d7a3003f0000803e"); // (0.5025, 0.25)
}

TEST_F(WindowTouch, DraggingSendsMovesAndNoClick) {
    m_window->resize(400, 300);
    press({100, 150});
    move({300, 150});
    release({300, 150});
    expectTouch("000000403f0000003f"); // move to (0.75, 0.5)
    expectTouch("000000403f0000003f"); // and the release where it ended, still a move
    // Nothing else was queued: the next frame is the one we ask for now.
    ASSERT_TRUE(m_device->sendText(QStringLiteral("end")).isEmpty());
    const auto frame = next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 100u);
}

TEST_F(WindowTouch, ClicksOnTheBarsBesideThePictureAreIgnoredAndDragsPinToTheEdge) {
    // 800x300: the 4:3 picture is 400 wide in the middle, bars of 200 on each side.
    m_window->resize(800, 300);
    press({100, 150});
    release({100, 150});
    press({200, 0});
    release({200, 0});
    expectTouch("020000000000000000"); // only the second click, at the picture's corner
    press({400, 150});
    move({790, 150});
    expectTouch("000000803f0000003f"); // pinned to x = 1
    release({790, 150});
    expectTouch("000000803f0000003f");
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
