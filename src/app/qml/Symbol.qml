import QtQuick
import QtQuick.Controls.impl
import Velmora

// A named symbol: the desktop theme's icon where the theme has one, else the bundled drawing.
IconImage {
    id: symbolIcon
    property string symbol
    property int size: 16

    readonly property var themeNames: ({
        "display": "video-display",
        "gearshape": "preferences-system",
        "info.circle": "help-about",
        "arrow.clockwise": "view-refresh",
        "wifi": "network-wireless",
        "questionmark.circle": "help-contents"
    })

    name: themeNames[symbol] || ""
    source: symbol.length > 0 ? "qrc:/qt/qml/Velmora/icons/" + symbol + ".svg" : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
}
