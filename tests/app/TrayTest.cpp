// The tray icon, its menu and its panel on a private Xvfb with trayer as the tray host.
// Each test process starts its own X server and tray before the application object exists.
#include "Autostart.h"
#include "TrayIcon.h"
#include "ViewFakes.h"
#include "Wait.h"
#include "XServer.h"
#include "core/Log.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QQuickView>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

using namespace velmora;
using velmora::test::FakeDisplay;
using velmora::test::FakeLink;
using velmora::test::waitUntil;

namespace {

QString g_display;

// A real button click at a root position, through XTest.
void click(QPoint at, int button) {
    xcb_connection_t* c = xcb_connect(g_display.toLocal8Bit().constData(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(at.x()), int16_t(at.y()), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, uint8_t(button), XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Some pixel differs from the corner's: the symbol is painted, not just the tray's background.
bool hasDrawing(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb background = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) return true;
    return false;
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
        m_autostart = std::make_unique<Autostart>(QStringLiteral("/usr/bin/velmora"));
        m_manager = std::make_unique<TrayIcon>(m_autostart.get());
        m_manager->setManagers(&m_link, &m_display);
        m_manager->createStatusItem();
        // Until trayer has embedded it, the icon window sits unmapped at the origin.
        ASSERT_TRUE(waitUntil([&] { return m_manager->trayIconGeometry().x() > 0; }, 10000))
            << "the tray never took the icon";
        // Placed is not yet shown: a click before the tray maps the icon goes to the tray itself.
        ASSERT_TRUE(waitUntil([&] { return hasDrawing(iconPixels()); }, 10000))
            << "the tray never showed the icon";
    }
    void TearDown() override {
        m_manager.reset();
        QApplication::processEvents();
    }

    // The tray follows the managers' change signals by itself.
    void setState(bool connected, bool created, bool capturing) {
        m_link.setConnected(connected);
        m_display.setDisplayCreated(created);
        m_display.setCapturing(capturing);
    }

    QImage iconPixels() {
        const QRect g = m_manager->trayIconGeometry();
        return QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    }

    QTemporaryDir m_home;
    FakeLink m_link;
    FakeDisplay m_display;
    std::unique_ptr<Autostart> m_autostart;
    std::unique_ptr<TrayIcon> m_manager;
};

TEST_F(TrayTest, IconFollowsTheState) {
    struct Case {
        const char* name;
        bool connected, created, capturing;
        const char* symbol;
    };
    const Case cases[] = {
        {"idle", false, false, false, "rectangle.on.rectangle.slash"},
        {"connected", true, false, false, "rectangle.on.rectangle"},
        {"connected, display made, not capturing", true, true, false, "rectangle.on.rectangle"},
        {"not connected, display made", false, true, false, "rectangle.on.rectangle.slash"},
        {"capturing", true, true, true, "rectangle.on.rectangle.fill"},
        {"capturing after the link dropped", false, true, true, "rectangle.on.rectangle.fill"},
    };
    QMap<QString, QImage> drawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setState(c.connected, c.created, c.capturing);
        ASSERT_TRUE(waitUntil([&] { return m_manager->statusSymbol() == QLatin1String(c.symbol); }, 3000))
            << m_manager->statusSymbol().toStdString();
        // What the tray shows on screen, once it has repainted.
        QImage shot;
        ASSERT_TRUE(waitUntil(
            [&] {
                shot = iconPixels();
                if (!hasDrawing(shot)) return false;
                return !drawn.contains(c.symbol) ? !drawn.values().contains(shot) : shot == drawn[c.symbol];
            },
            3000))
            << "the icon on screen did not change to " << c.symbol;
        drawn[c.symbol] = shot;
    }
    EXPECT_EQ(drawn.size(), 3);
}

TEST_F(TrayTest, MenuItemsFollowTheStateAtOpening) {
    struct Case {
        const char* name;
        bool connected, created, capturing;
        QStringList texts;
    };
    const QString idleLine = QStringLiteral("\u25CB No iPad");
    const QString connectedLine = QStringLiteral("\u2713 iPad Connected");
    const QString streaming = QStringLiteral("\u2713 Streaming");
    const Case cases[] = {
        {"idle",
         false,
         false,
         false,
         {idleLine, "", "Create Display", "", "Launch at Login", "", "Show Window", "", "Quit Velmora"}},
        {"connected with a display",
         true,
         true,
         false,
         {connectedLine, "", "Destroy Display", "", "Launch at Login", "", "Show Window", "",
          "Quit Velmora"}},
        {"streaming without link",
         false,
         true,
         true,
         {idleLine, streaming, "", "Destroy Display", "", "Launch at Login", "", "Show Window", "",
          "Quit Velmora"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setState(c.connected, c.created, c.capturing);
        auto menu = m_manager->buildMenu();
        QStringList texts;
        for (QAction* a : menu->actions())
            texts << (a->isSeparator() ? QString() : a->text());
        EXPECT_EQ(texts, c.texts);
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) continue;
            const bool isState = a->text().startsWith(QChar(0x2713)) || a->text().startsWith(QChar(0x25CB));
            EXPECT_EQ(a->isEnabled(), !isState) << a->text().toStdString();
            const QString keys = a->shortcut().toString();
            if (a->text().endsWith("Display"))
                EXPECT_EQ(keys, "Ctrl+D");
            else if (a->text() == "Show Window")
                EXPECT_EQ(keys, "Ctrl+W");
            else if (a->text() == "Quit Velmora")
                EXPECT_EQ(keys, "Ctrl+Q");
            else
                EXPECT_TRUE(keys.isEmpty()) << a->text().toStdString();
        }
    }
}

TEST_F(TrayTest, MenuCommandsReachTheDisplayManager) {
    setState(true, false, false);
    auto menu = m_manager->buildMenu();
    menu->actions()[2]->trigger();
    EXPECT_EQ(m_display.creates(), 1);
    setState(true, true, false);
    menu = m_manager->buildMenu();
    menu->actions()[2]->trigger();
    EXPECT_EQ(m_display.destroys(), 1);
    QSignalSpy show(m_manager.get(), &TrayIcon::showMainWindowRequested);
    for (QAction* a : menu->actions())
        if (a->text() == "Show Window") a->trigger();
    EXPECT_EQ(show.count(), 1);
}

TEST_F(TrayTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    const QString entry = m_home.filePath("autostart/velmora.desktop");
    auto launchItem = [&](QMenu& m) -> QAction* {
        for (QAction* a : m.actions())
            if (a->text() == "Launch at Login") return a;
        return nullptr;
    };
    auto menu = m_manager->buildMenu();
    QAction* item = launchItem(*menu);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_TRUE(QFile::exists(entry));

    menu = m_manager->buildMenu();
    EXPECT_TRUE(launchItem(*menu)->isChecked());
    launchItem(*menu)->trigger();
    EXPECT_FALSE(QFile::exists(entry));

    // Hidden by the desktop: unchecked, and choosing it registers again.
    QDir().mkpath(m_home.filePath("autostart"));
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nHidden=true\n");
    f.close();
    menu = m_manager->buildMenu();
    EXPECT_FALSE(launchItem(*menu)->isChecked());
    launchItem(*menu)->trigger();
    EXPECT_TRUE(m_autostart->isEnabled());
}

TEST_F(TrayTest, RightClickOpensANewMenuLeftClickTogglesThePanel) {
    const QPoint icon = m_manager->trayIconGeometry().center();
    setState(true, false, false);

    QSignalSpy menus(m_manager.get(), &TrayIcon::menuShown);
    click(icon, 3);
    // Once more where the icon is now, should the tray have laid itself out again under the first click.
    if (!waitUntil([&] { return menus.count() == 1; }, 5000))
        click(m_manager->trayIconGeometry().center(), 3);
    ASSERT_TRUE(waitUntil([&] { return menus.count() >= 1; }, 5000)) << "no menu on a right click";
    QMenu* menu = menus.last().first().value<QMenu*>();
    ASSERT_TRUE(waitUntil([&] { return menu && menu->isVisible(); }, 3000));
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("\u2713 iPad Connected"));
    menu->close();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }, 3000));

    click(icon, 1);
    ASSERT_TRUE(waitUntil([&] { return m_manager->isPanelShown(); }, 5000)) << "no panel on a left click";
    QQuickView* panel = m_manager->panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status(), QQuickView::Ready);
    EXPECT_EQ(panel->width(), TrayIcon::kPanelWidth);
    // Anchored at the icon: the icon sits at the top of the screen, so the panel hangs below it.
    ASSERT_TRUE(
        waitUntil([&] { return panel->geometry().top() > m_manager->trayIconGeometry().bottom(); }, 3000));
    EXPECT_LE(panel->geometry().left(), icon.x());
    EXPECT_GE(panel->geometry().right(), icon.x() - 1);

    click(icon, 1);
    EXPECT_TRUE(waitUntil([&] { return !m_manager->isPanelShown(); }, 5000))
        << "a second left click closes it";
    click(icon, 1);
    EXPECT_TRUE(waitUntil([&] { return m_manager->isPanelShown(); }, 5000));
    EXPECT_EQ(m_manager->panel(), panel) << "the panel is made once and reused";
}

} // namespace

// Qt Quick 6.4 leaves scene-graph textures behind at teardown, and libdbus keeps a buffer for the life of the
// process; it is not ours to free. Read by LeakSanitizer in sanitizer builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Quick.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    velmora::installLogHandler();
    // Listing the tests needs no desktop. Looked for before InitGoogleTest, which takes its flags out of
    // argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || QByteArray(argv[i]).startsWith("--gtest_list_tests");
    testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();

    QString why;
    auto server = velmora::test::XServer::startXvfb(&why, QSize(1280, 800));
    if (!server) {
        std::fprintf(stderr, "no Xvfb: %s\n", qPrintable(why));
        return 1;
    }
    g_display = server->displayName();
    qputenv("DISPLAY", g_display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Mesa's software GL, unloaded before the leak check, leaves allocations without a module name; the
    // panel is drawn by Qt Quick's own software renderer instead.
    qputenv("QT_QUICK_BACKEND", "software");
    // Qt 6.8 asks the desktop portal for its version at start and leaks the answer's watcher when the
    // process ends first; these tests need no portal.
    qputenv("QT_NO_XDG_DESKTOP_PORTAL", "1");
    QProcess trayer;
    trayer.setProgram(QStringLiteral("trayer"));
    trayer.setArguments({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                         "--SetDockType", "false"});
    trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    trayer.start();
    if (!trayer.waitForStarted(5000)) {
        std::fprintf(stderr, "trayer did not start\n");
        return 1;
    }
    int result;
    {
        QApplication app(argc, argv);
        if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
            std::fprintf(stderr, "trayer never took the tray\n");
            result = 1;
        } else {
            result = RUN_ALL_TESTS();
        }
    }
    trayer.terminate();
    if (!trayer.waitForFinished(3000)) trayer.kill();
    return result;
}

#include "TrayTest.moc"
