import QtQuick
import QtQuick.Controls
import Velmora

// The Display page: the link, the display, the arrangement while streaming, help while no iPad is there.
ScrollView {
    id: page
    required property LinkStatus connectionManager
    required property DisplayStatus displayManager
    property ArrangementStatus arrangement: null

    clip: true
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    background: Rectangle { color: Theme.windowBackground }

    // A positioner, not a layout: each card is placed at its own height whenever one changes. Qt 6.4's
    // nested layouts missed a card shown while the scroll bar came or went (the tablet unplugged during a
    // stream): help was drawn over the link's card, and the display's card kept a stale height.
    Column {
        width: page.availableWidth
        padding: 24
        spacing: 24

        ConnectionCard {
            objectName: "connectionCard"
            width: parent.width - 2 * parent.padding
            connectionManager: page.connectionManager
        }
        DisplayCard {
            objectName: "displayCard"
            width: parent.width - 2 * parent.padding
            displayManager: page.displayManager
        }
        // Made anew each time streaming starts, so the map starts from a fresh display list.
        Loader {
            id: arrangementLoader
            objectName: "arrangementLoader"
            width: parent.width - 2 * parent.padding
            active: page.displayManager !== null && page.displayManager.isCapturing && page.arrangement !== null
            visible: active
            sourceComponent: DisplayArrangementCard {
                objectName: "arrangementCard"
                width: arrangementLoader.width
                displayManager: page.displayManager
                arrangement: page.arrangement
            }
        }
        InstructionsCard {
            objectName: "instructionsCard"
            width: parent.width - 2 * parent.padding
            visible: !(page.connectionManager !== null && page.connectionManager.isConnected)
        }
    }
}
