import QtQuick
import QtQuick.Controls
import Velmora

// The main window. Closing it only hides it: Velmora keeps running in the tray.
ApplicationWindow {
    id: window
    required property LinkStatus connectionManager
    required property DisplayStatus displayManager
    property TrayIcon trayIcon: null
    property ArrangementStatus arrangement: null
    property SettingsStatus settings: null
    property WiFiTrust wifiTrust: null
    property BrowserPairingStatus browserPairing: null
    property AccountStatus account: null

    title: "Velmora"
    visible: false
    width: 820
    height: 620
    minimumWidth: 600
    minimumHeight: 450
    color: Theme.windowBackground

    WindowContent {
        id: content
        anchors.fill: parent
        connectionManager: window.connectionManager
        displayManager: window.displayManager
        trayIcon: window.trayIcon
        arrangement: window.arrangement
        settings: window.settings
        wifiTrust: window.wifiTrust
        browserPairing: window.browserPairing
        account: window.account
    }

    // A window shown again starts on the Display page. (The argument, not the property: on a close the
    // property still reads true while the change is announced.)
    onVisibleChanged: function(shown) {
        if (!shown)
            content.selectedItem = "display"
    }
}
