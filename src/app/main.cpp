#include "VelmoraApp.h"

#include <QtQml/qqmlextensionplugin.h>
#include <sys/prctl.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

// libdbus, loaded with Qt's desktop integration, keeps a buffer for the life of the process, and Qt
// Quick 6.4's scene graph leaves the textures of a window closed and shown again behind; neither is ours to
// free. Read by LeakSanitizer in sanitizer builds only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libQt6Quick.so\n";
}

int main(int argc, char** argv) {
    // x264 asks for transparent huge pages for its frames, and the kernel zeroes a whole 2 MiB page at the
    // first touch of any byte of it. At 2388 x 1668 that held 42 MiB where 36 are used, and the zeroing was
    // most of a first picture's time: a reconnection's keyframe took 40-70 ms instead of 7-13 (perf,
    // bench/firstpicture). Small pages for the whole process.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    return velmora::VelmoraApp::run(argc, argv);
}
