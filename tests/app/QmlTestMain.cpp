// Runs the QML tests in tests/app/qml against the application's own QML module.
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
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

QUICK_TEST_MAIN_WITH_SETUP(velmora_qml, Setup)

#include "QmlTestMain.moc"
