import QtQuick
import QtQuick.Layouts
import Velmora

Rectangle {
    color: Theme.windowBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 20

        Item { Layout.fillHeight: true }
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            symbol: "rectangle.on.rectangle"
            size: 64
            color: Theme.blue
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Velmora"
            font.pixelSize: Theme.largeTitle
            font.bold: true
            color: Theme.primaryText
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Version 1.0"
            font.pixelSize: Theme.subheadline
            color: Theme.secondaryText
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Use your iPad as a second display for this computer"
            font.pixelSize: Theme.body
            color: Theme.secondaryText
        }
        Item { Layout.fillHeight: true }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            text: "\u00A9 " + new Date().getFullYear() + " Velmora"
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
    }
}
