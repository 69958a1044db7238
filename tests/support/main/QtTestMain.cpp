// The main of every test binary: a Qt application object first, so tests can run event loops, sockets and
// timers. A binary that needs another application type defines its own main; that one wins over this one.
#include <QCoreApplication>
#include <core/Log.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    velmora::installLogHandler();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
