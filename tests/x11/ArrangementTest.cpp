// Dragging the virtual display on the arrangement map, on a dummy Xorg: the QML map over the real RandR
// configuration; the drag really moves the output, saves the origin, and a new display is put back there.
#include "DisplayArrangement.h"
#include "Wait.h"
#include "X11TestSupport.h"
#include "core/Log.h"
#include "display/DisplayPosition.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

using namespace velmora;
using velmora::test::DummyXorgStand;
using velmora::test::waitUntil;

namespace {

std::optional<QRect> boundsOf(DisplayConfiguration& configuration, uint32_t id) {
    for (const ActiveDisplay& d : configuration.activeDisplays(16))
        if (d.displayID == id) return d.bounds;
    return std::nullopt;
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

class ArrangementX11Test : public DummyXorgStand {
  protected:
    void SetUp() override {
        DummyXorgStand::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_unique<QSettings>(m_dir.filePath("Velmora.conf"), QSettings::IniFormat);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
};

TEST_F(ArrangementX11Test, DragOnTheMapMovesTheOutputAndSavesTheOrigin) {
    // The example arrangement: the 1440x900 main display and a 1024x768 display to its right.
    auto display = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    // The configuration learns of the new output from the server's notice.
    ASSERT_TRUE(waitUntil([&] { return boundsOf(*configuration, id) == QRect(1440, 0, 1024, 768); }));

    DisplayArrangement model(configuration.get(), m_settings.get(), [id] { return id; });
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Velmora\n"
                      "DisplayArrangementView { width: 400 }\n",
                      QUrl::fromLocalFile(m_dir.filePath("ArrangementTest.qml")));
    ASSERT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
    QQuickWindow window;
    window.resize(420, 320);
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{"displayManager", QVariant::fromValue<QObject*>(nullptr)},
                                               {"arrangement", QVariant::fromValue<QObject*>(&model)}}));
    auto* view = qobject_cast<QQuickItem*>(object.get());
    ASSERT_TRUE(view) << component.errorString().toStdString();
    view->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The map shows both displays, the tablet's at the example's place.
    ASSERT_EQ(model.displays().size(), 2u);
    QQuickItem* ipad = findItem(view, QStringLiteral("display-iPad"));
    ASSERT_TRUE(ipad);
    ASSERT_TRUE(findItem(view, QStringLiteral("display-Main")));
    EXPECT_NEAR(ipad->x(), 201.169, 1e-3);
    EXPECT_NEAR(ipad->width(), 128.831, 1e-3);

    // Drag it by (-20, 10) map points, as a user would, in steps.
    QSignalSpy refreshed(&model, &DisplayArrangement::displaysChanged);
    QSignalSpy moved(&model, &DisplayArrangement::moved);
    const QPoint start = ipad->mapToScene(QPointF(ipad->width() / 2, ipad->height() / 2)).toPoint();
    QTest::mousePress(&window, Qt::LeftButton, {}, start);
    for (int i = 1; i <= 5; ++i)
        QTest::mouseMove(&window, start + QPoint(-20 * i / 5, 10 * i / 5));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, start + QPoint(-20, 10));

    // The server's answer comes on a later turn.
    ASSERT_TRUE(waitUntil([&] { return moved.count() == 1; }, 3000));
    EXPECT_EQ(boundsOf(*configuration, id), QRect(1282, 79, 1024, 768)) << "the output itself moved";
    EXPECT_EQ(m_settings->value("virtualDisplayX").toInt(), 1282);
    EXPECT_EQ(m_settings->value("virtualDisplayY").toInt(), 79);
    // The map reads the displays again a moment later and the element settles at its new place.
    ASSERT_TRUE(waitUntil([&] { return refreshed.count() >= 1; }, 3000));
    ASSERT_EQ(model.displays().size(), 2u);
    EXPECT_EQ(model.displays()[1].bounds, QRectF(1282, 79, 1024, 768));

    // A new display is put back where the user left the last one.
    display.reset();
    auto again = backend->create(1024, 768, QStringLiteral("Velmora iPad"));
    ASSERT_TRUE(again);
    QObject context;
    DisplayPosition::restoreSavedPosition(again->displayID(), *configuration, *m_settings, &context);
    EXPECT_TRUE(waitUntil(
        [&] { return boundsOf(*configuration, again->displayID()) == QRect(1282, 79, 1024, 768); }, 3000));
}

TEST_F(ArrangementX11Test, RefreshListsTheRealDisplays) {
    DisplayArrangement model(configuration.get(), m_settings.get(), [] { return 0u; });
    model.refreshDisplays();
    ASSERT_EQ(model.displays().size(), 1u);
    EXPECT_EQ(model.displays()[0].name, QStringLiteral("Main"));
    EXPECT_EQ(model.displays()[0].pixelWidth, 1440);
    EXPECT_EQ(model.displays()[0].pixelHeight, 900);
    // With no virtual display a finished drag does nothing.
    EXPECT_FALSE(model.applyNewPosition(-20, 10));
    EXPECT_FALSE(m_settings->contains("virtualDisplayX"));
}

} // namespace

// Qt Quick 6.4's scene graph leaves textures and the pictures behind them at teardown, and libdbus keeps a
// buffer for the life of the process; neither is ours to free. Read by LeakSanitizer in sanitizer builds
// only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Quick.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    // The map is drawn offscreen; the displays it shows are the dummy Xorg's.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication: QTest's mouse helpers take the application object for one.
    QApplication app(argc, argv);
    velmora::installLogHandler();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
