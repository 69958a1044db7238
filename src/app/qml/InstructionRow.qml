import QtQuick
import QtQuick.Layouts
import Velmora

RowLayout {
    id: row
    property string number
    property string text
    spacing: 12

    Rectangle {
        Layout.alignment: Qt.AlignTop
        width: 20
        height: 20
        radius: 10
        color: Theme.blue
        Text {
            anchors.centerIn: parent
            text: row.number
            font.pixelSize: Theme.caption
            font.bold: true
            color: "white"
        }
    }
    Text {
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: true
        text: row.text
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.subheadline
        color: Theme.secondaryText
    }
}
