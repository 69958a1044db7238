import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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

    ColumnLayout {
        width: page.availableWidth
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            spacing: 24

            ConnectionCard {
                objectName: "connectionCard"
                Layout.fillWidth: true
                connectionManager: page.connectionManager
            }
            DisplayCard {
                objectName: "displayCard"
                Layout.fillWidth: true
                displayManager: page.displayManager
            }
            // Made anew each time streaming starts, so the map starts from a fresh display list.
            Loader {
                id: arrangementLoader
                objectName: "arrangementLoader"
                Layout.fillWidth: true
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
                Layout.fillWidth: true
                visible: !(page.connectionManager !== null && page.connectionManager.isConnected)
            }
        }
    }
}
