import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The link: which iPad is connected and how, or the tablets the transports found to pick from.
Card {
    id: card
    required property LinkStatus connectionManager

    // The manager may go before the view at shutdown; read it as a link that is down then.
    readonly property bool connected: connectionManager !== null && connectionManager.isConnected
    readonly property var devices: connectionManager !== null ? connectionManager.discoveredDevices : []
    readonly property bool searching: connectionManager !== null && connectionManager.isSearching
    readonly property string modelText: connectionManager !== null && connectionManager.tabletModel.length > 0
                                        ? connectionManager.tabletModel : "iPad"
    readonly property string transport: connectionManager !== null ? connectionManager.connectionType : "None"
    readonly property int screenWidth: connectionManager !== null ? connectionManager.tabletScreenWidth : 0
    readonly property int screenHeight: connectionManager !== null ? connectionManager.tabletScreenHeight : 0

    spacing: 16

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        Rectangle {
            objectName: "deviceBadge"
            width: 40
            height: 40
            radius: 20
            color: card.connected ? Theme.green : Theme.withOpacity(Theme.gray, 0.3)
            Symbol {
                anchors.centerIn: parent
                symbol: "ipad"
                size: 18
                color: card.connected ? "white" : Theme.gray
            }
        }

        ColumnLayout {
            spacing: 2

            RowLayout {
                visible: card.connected
                spacing: 6
                Text {
                    objectName: "modelText"
                    text: card.modelText
                    // Names come from the tablet or the network: never markup.
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.primaryText
                }
                Rectangle {
                    objectName: "transportTag"
                    implicitWidth: tagText.implicitWidth + 12
                    implicitHeight: tagText.implicitHeight + 4
                    radius: 4
                    color: card.transport === "USB" ? Theme.blue : Theme.orange
                    Text {
                        id: tagText
                        objectName: "transportTagText"
                        anchors.centerIn: parent
                        text: card.transport
                        font.pixelSize: Theme.caption2
                        color: "white"
                    }
                }
            }
            Text {
                objectName: "iPadResolution"
                visible: card.connected
                text: card.screenWidth + " \u00D7 " + card.screenHeight
                font.pixelSize: Theme.subheadline
                color: Theme.secondaryText
            }
            Text {
                objectName: "noIPadTitle"
                visible: !card.connected
                text: "No iPad Connected"
                font.pixelSize: Theme.headline
                font.bold: true
                color: Theme.primaryText
            }
            Text {
                objectName: "noIPadHint"
                visible: !card.connected
                text: "Connect via USB or WiFi"
                font.pixelSize: Theme.subheadline
                color: Theme.secondaryText
            }
        }

        Item { Layout.fillWidth: true }

        // A filled disc with the tick cut out of it.
        Rectangle {
            objectName: "connectedCheck"
            visible: card.connected
            width: 24
            height: 24
            radius: 12
            color: Theme.green
            Text {
                anchors.centerIn: parent
                text: "\u2713"
                font.pixelSize: 15
                font.bold: true
                color: "white"
            }
        }
    }

    ColumnLayout {
        objectName: "wifiSection"
        visible: !card.connected && card.devices.length > 0
        Layout.fillWidth: true
        spacing: 8

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.withOpacity(Theme.gray, 0.3)
        }
        RowLayout {
            spacing: 6
            Symbol { symbol: "wifi"; size: 14; color: Theme.orange }
            Text {
                text: "WiFi Devices"
                font.pixelSize: Theme.subheadline
                font.weight: Font.Medium
                color: Theme.primaryText
            }
        }
        Repeater {
            objectName: "discoveredDevices"
            model: card.devices
            delegate: RowLayout {
                id: deviceRow
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                spacing: 8
                Symbol { symbol: "ipad"; size: 14; color: Theme.secondaryText }
                Text {
                    text: deviceRow.modelData.name
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.subheadline
                    color: Theme.primaryText
                }
                Item { Layout.fillWidth: true }
                Button {
                    text: "Connect"
                    font.pixelSize: Theme.caption
                    onClicked: card.connectionManager.connectToDevice(deviceRow.modelData)
                }
            }
        }
    }

    RowLayout {
        objectName: "searchRow"
        visible: !card.connected && card.devices.length === 0 && card.searching
        spacing: 6
        BusyIndicator {
            running: parent.visible
            implicitWidth: 24
            implicitHeight: 24
            scale: 0.7
        }
        Text {
            text: "Searching for iPads on WiFi..."
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
    }
}
