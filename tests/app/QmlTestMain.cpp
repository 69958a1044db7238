// Runs the QML tests in tests/app/qml against the application's own QML module, with the stand-ins of
// ViewFakes.h as the module VelmoraFakes.
#include "ViewFakes.h"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

// Qt Quick 6.4's scene graph leaves textures and the pictures behind them at teardown, and libdbus keeps a
// buffer for the life of the process; neither is ours to free. Read by LeakSanitizer in sanitizer builds
// only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Quick.so\nleak:libdbus-1.so\n";
}

class Setup : public QObject {
    Q_OBJECT
  public slots:
    void applicationAvailable() {
        using namespace velmora::test;
        const char* uri = "VelmoraFakes";
        qmlRegisterType<FakeLink>(uri, 1, 0, "FakeLink");
        qmlRegisterType<FakeDisplay>(uri, 1, 0, "FakeDisplay");
        qmlRegisterType<FakeArrangement>(uri, 1, 0, "FakeArrangement");
        qmlRegisterType<FakeSettings>(uri, 1, 0, "FakeSettings");
        qmlRegisterType<FakeBrowserPairing>(uri, 1, 0, "FakeBrowserPairing");
        qmlRegisterType<FakeAccount>(uri, 1, 0, "FakeAccount");
        qmlRegisterType<TrustedWiFi>(uri, 1, 0, "TrustedWiFi");
    }
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

QUICK_TEST_MAIN_WITH_SETUP(velmora_qml, Setup)

#include "QmlTestMain.moc"
