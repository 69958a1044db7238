#include "VelmoraMacApp.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

int main(int argc, char** argv) { return velmora::VelmoraMacApp::run(argc, argv); }
