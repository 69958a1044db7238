import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The main window's content: a sidebar of three pages and the selected page beside it.
Item {
    id: content
    required property LinkStatus connectionManager
    required property DisplayStatus displayManager
    property TrayIcon trayIcon: null
    property ArrangementStatus arrangement: null
    property SettingsStatus settings: null
    property WiFiTrust wifiTrust: null
    property BrowserPairingStatus browserPairing: null
    property AccountStatus account: null

    property string selectedItem: "display"
    readonly property var sidebarItems: [
        { id: "display", label: "Display", symbol: "display" },
        { id: "settings", label: "Settings", symbol: "gearshape" },
        { id: "about", label: "About", symbol: "info.circle" }
    ]

    implicitWidth: 820
    implicitHeight: 620

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: 200
            Layout.minimumWidth: 180
            color: Qt.darker(Theme.windowBackground, 1.04)

            Column {
                id: sidebarList
                anchors.fill: parent
                anchors.topMargin: 12
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 2

                Repeater {
                model: content.sidebarItems
                delegate: ItemDelegate {
                    id: row
                    required property var modelData
                    objectName: "sidebar-" + row.modelData.id
                    width: sidebarList.width
                    height: 30
                    highlighted: content.selectedItem === row.modelData.id
                    background: Rectangle {
                        radius: 6
                        color: row.highlighted ? Theme.withOpacity(Theme.blue, 0.85)
                                               : (row.hovered ? Theme.withOpacity(Theme.gray, 0.15) : "transparent")
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        Symbol {
                            symbol: row.modelData.symbol
                            size: 16
                            color: row.highlighted ? "white" : Theme.blue
                        }
                        Text {
                            text: row.modelData.label
                            font.pixelSize: Theme.body
                            color: row.highlighted ? "white" : Theme.primaryText
                            Layout.fillWidth: true
                        }
                    }
                    onClicked: content.selectedItem = row.modelData.id
                }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.withOpacity(Theme.gray, 0.3)
        }

        StackLayout {
            id: detail
            objectName: "detail"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 400
            currentIndex: content.selectedItem === "settings" ? 1 : (content.selectedItem === "about" ? 2 : 0)

            DisplayView {
                objectName: "displayPage"
                connectionManager: content.connectionManager
                displayManager: content.displayManager
                arrangement: content.arrangement
            }
            SettingsView {
                objectName: "settingsPage"
                settings: content.settings
                wifiTrust: content.wifiTrust
                browserPairing: content.browserPairing
                account: content.account
            }
            AboutView {
                objectName: "aboutPage"
            }
        }
    }
}
