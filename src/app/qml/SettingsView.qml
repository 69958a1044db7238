import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

ScrollView {
    id: page
    property var settings: null
    property var account: null

    clip: true
    contentWidth: availableWidth
    // The autostart entry may have been changed elsewhere (the tray menu, the desktop's settings).
    onVisibleChanged: if (visible && settings && settings.refresh) settings.refresh()
    background: Rectangle { color: Theme.windowBackground }

    ColumnLayout {
        width: page.availableWidth
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            spacing: 24

            Text {
                text: "Settings"
                font.pixelSize: Theme.largeTitle
                font.bold: true
                color: Theme.primaryText
            }

            Card {
                Layout.fillWidth: true
                spacing: 16
                Text {
                    text: "General"
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.secondaryText
                }
                Switch {
                    id: launchSwitch
                    objectName: "launchAtLoginSwitch"
                    text: "Launch at Login"
                    enabled: page.settings !== null
                    checked: page.settings ? page.settings.launchAtLogin : false
                    onToggled: {
                        page.settings.launchAtLogin = checked
                        // Show what the entry really is, also when the change was refused.
                        checked = Qt.binding(() => page.settings ? page.settings.launchAtLogin : false)
                    }
                }
                Switch {
                    id: autoSwitch
                    objectName: "autoCreateDisplaySwitch"
                    text: "Auto-create display when iPad connects"
                    enabled: page.settings !== null
                    checked: page.settings ? page.settings.autoCreateDisplay : true
                    onToggled: {
                        page.settings.autoCreateDisplay = checked
                        checked = Qt.binding(() => page.settings ? page.settings.autoCreateDisplay : true)
                    }
                }
            }

            Card {
                Layout.fillWidth: true
                spacing: 16
                Text {
                    text: "Permissions"
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.secondaryText
                }
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        spacing: 4
                        Text {
                            text: "Screen Recording"
                            font.pixelSize: Theme.body
                            color: Theme.primaryText
                        }
                        Text {
                            text: "Required to capture virtual display"
                            font.pixelSize: Theme.caption
                            color: Theme.secondaryText
                        }
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "openSettingsButton"
                        text: "Open Settings"
                        onClicked: if (page.settings) page.settings.openScreenRecordingSettings()
                    }
                }
            }

            AccountCard {
                objectName: "accountCard"
                Layout.fillWidth: true
                account: page.account
            }
        }
    }
}
