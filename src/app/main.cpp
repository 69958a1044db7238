#include "VelmoraApp.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

// libdbus, loaded with Qt's desktop integration, keeps a buffer for the life of the process, and Qt
// Quick 6.4's scene graph leaves the textures of a window closed and shown again behind; neither is ours to
// free. Read by LeakSanitizer in sanitizer builds only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libQt6Quick.so\n";
}

int main(int argc, char** argv) {
    return velmora::VelmoraApp::run(argc, argv);
}
