import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The virtual display: its size, its status in one line, and the button that starts or stops it.
Card {
    id: card
    required property DisplayStatus displayManager
    readonly property bool capturing: displayManager !== null && displayManager.isCapturing
    readonly property string status: displayManager !== null ? displayManager.status : ""
    readonly property string liveFigures: displayManager !== null ? displayManager.liveFigures : ""
    readonly property string resolution: displayManager !== null
                                         ? displayManager.currentWidth + " \u00D7 " + displayManager.currentHeight : ""

    spacing: 16

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: "Virtual Display"
            font.pixelSize: Theme.headline
            font.bold: true
            color: Theme.primaryText
        }
        Item { Layout.fillWidth: true }
        RowLayout {
            objectName: "streamingIndicator"
            visible: card.capturing
            spacing: 6
            Rectangle { width: 8; height: 8; radius: 4; color: Theme.green }
            Text {
                text: "Streaming"
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 20
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 4
            Text {
                text: "Resolution"
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
            Text {
                objectName: "displayResolution"
                text: card.resolution
                font.family: "monospace"
                font.pixelSize: Theme.body
                color: Theme.primaryText
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 4
            Layout.fillWidth: true
            Text {
                text: "Status"
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
            Text {
                objectName: "displayStatus"
                Layout.fillWidth: true
                text: card.status
                font.pixelSize: Theme.caption
                color: Theme.primaryText
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }

    // Frames a second, host latency, bit rate and dropped pictures, renewed every second.
    Text {
        objectName: "liveFigures"
        visible: card.capturing && card.liveFigures !== ""
        text: card.liveFigures
        font.family: "monospace"
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }

    // There from the start of a stream, empty until its first second: shown only once samples came, in a window
    // opened on a running stream, it did not make the card grow (Qt 6.4), and covered the button.
    StreamGraph {
        objectName: "streamGraph"
        Layout.fillWidth: true
        visible: card.capturing
        samples: card.displayManager !== null ? card.displayManager.streamHistory : []
    }

    RowLayout {
        Layout.fillWidth: true
        Button {
            id: actionButton
            objectName: "displayButton"
            readonly property color tint: card.capturing ? Theme.red : Theme.blue
            text: card.capturing ? "Disconnect" : "Connect"
            padding: 10
            leftPadding: 16
            rightPadding: 16
            background: Rectangle {
                radius: 8
                color: actionButton.down ? Qt.darker(actionButton.tint, 1.2) : actionButton.tint
            }
            contentItem: RowLayout {
                spacing: 8
                Symbol {
                    symbol: card.capturing ? "xmark.circle" : "display"
                    size: 18
                    color: "white"
                }
                Text {
                    text: actionButton.text
                    font.pixelSize: Theme.body
                    font.bold: true
                    color: "white"
                    Layout.minimumWidth: 120 - 26
                }
            }
            onClicked: {
                if (card.capturing)
                    card.displayManager.destroyDisplay()
                else
                    card.displayManager.createDisplay()
            }
        }
        Item { Layout.fillWidth: true }
    }
}
