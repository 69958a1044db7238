import QtQuick
import QtQuick.Layouts
import Velmora

// Shown while no iPad is connected.
Rectangle {
    id: card
    color: Theme.withOpacity(Theme.blue, 0.1)
    radius: 12
    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            spacing: 6
            Symbol { symbol: "questionmark.circle"; size: 16; color: Theme.blue }
            Text {
                text: "Getting Started"
                font.pixelSize: Theme.headline
                font.bold: true
                color: Theme.primaryText
            }
        }
        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            InstructionRow { Layout.fillWidth: true; number: "1"; text: "Open Velmora app on your iPad" }
            InstructionRow { Layout.fillWidth: true; number: "2"; text: "Connect iPad to this computer with USB cable" }
            InstructionRow { Layout.fillWidth: true; number: "3"; text: "Virtual display will be created automatically" }
        }
    }
}
