import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The tray panel: link and display state, create or destroy, quit.
Rectangle {
    id: panel
    required property LinkStatus connectionManager
    required property DisplayStatus displayManager
    property TrayIcon trayIcon: null

    readonly property bool connected: connectionManager !== null && connectionManager.isConnected
    readonly property bool created: displayManager !== null && displayManager.isDisplayCreated
    readonly property bool capturing: displayManager !== null && displayManager.isCapturing

    width: 280
    implicitWidth: 280
    implicitHeight: column.implicitHeight + 20
    height: implicitHeight
    color: Theme.windowBackground
    border.color: Theme.withOpacity(Theme.gray, 0.4)
    radius: 6

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "connectionDot"
                width: 10; height: 10; radius: 5
                color: panel.connected ? Theme.green : Theme.red
            }
            Text {
                objectName: "connectionText"
                text: panel.connected ? "iPad Connected" : "No iPad"
                font.pixelSize: Theme.headline
                font.bold: true
                color: Theme.primaryText
            }
            Item { Layout.fillWidth: true }
        }

        RowLayout {
            objectName: "iPadRow"
            visible: panel.connected
            Layout.fillWidth: true
            spacing: 8
            Symbol { symbol: "ipad"; size: 14; color: Theme.blue }
            Text {
                objectName: "iPadResolution"
                text: panel.connectionManager !== null ? panel.connectionManager.tabletScreenWidth + "\u00D7"
                                                           + panel.connectionManager.tabletScreenHeight : ""
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
            Item { Layout.fillWidth: true }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.withOpacity(Theme.gray, 0.3)
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "displayDot"
                width: 10; height: 10; radius: 5
                color: panel.capturing ? Theme.green : (panel.created ? Theme.orange : Theme.gray)
            }
            Text {
                objectName: "displayStatus"
                Layout.fillWidth: true
                text: panel.displayManager !== null ? panel.displayManager.status : ""
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "displayButton"
                text: panel.created ? "Destroy" : "Create Display"
                highlighted: !panel.created
                onClicked: {
                    if (panel.created)
                        panel.displayManager.destroyDisplay()
                    else
                        panel.displayManager.createDisplay()
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "quitButton"
                text: "Quit"
                onClicked: if (panel.trayIcon !== null) panel.trayIcon.quitApp(); else Qt.quit()
            }
        }
    }
}
