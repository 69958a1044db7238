pragma Singleton
import QtQuick

// The colours and text styles the views share: the desktop palette where it has the role,
// fixed system-like hues for the state colours.
QtObject {
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }

    readonly property color windowBackground: palette.window
    readonly property color controlBackground: palette.base
    readonly property color primaryText: palette.windowText
    readonly property color secondaryText: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    readonly property color blue: "#007aff"
    readonly property color green: "#34c759"
    readonly property color red: "#ff3b30"
    readonly property color orange: "#ff9500"
    readonly property color gray: "#8e8e93"

    // Text styles, in pixels.
    readonly property int largeTitle: 26
    readonly property int headline: 13
    readonly property int subheadline: 11
    readonly property int body: 13
    readonly property int caption: 10
    readonly property int caption2: 10

    function withOpacity(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
}
