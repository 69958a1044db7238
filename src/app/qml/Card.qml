import QtQuick
import QtQuick.Layouts
import Velmora

// Content with 20 points of padding on the control background, in a rounded rectangle.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing

    color: Theme.controlBackground
    radius: 12
    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16
    }
}
