import QtQuick

// Stand-ins with the observable properties and operations of the real managers.
QtObject {
    property QtObject connection: QtObject {
        property bool isConnected: false
        property string connectionType: "None"
        property string iPadModel: ""
        property int iPadScreenWidth: 2048
        property int iPadScreenHeight: 1536
        property var wifiDevices: []
        property bool isSearchingWiFi: false
        property var connectedTo: null
        function connectToWiFiDevice(device) { connectedTo = device }
    }
    property QtObject display: QtObject {
        property bool isDisplayCreated: false
        property bool isCapturing: false
        property string status: "Not started"
        property string liveFigures: ""
        property int currentWidth: 2048
        property int currentHeight: 1536
        property int displayID: 0
        property int creates: 0
        property int destroys: 0
        function createDisplay() { creates++; status = "Checking Screen Recording permission..." }
        function destroyDisplay() { destroys++ }
    }
    property QtObject arrangement: QtObject {
        // The example arrangement as the model lays it out on the map.
        property var displays: [
            { id: "a", displayID: 1, name: "Main", isMain: true, isVirtual: false, pixelWidth: 1440, pixelHeight: 900,
              mapX: 20, mapY: 33.385, mapWidth: 181.169, mapHeight: 113.231 },
            { id: "b", displayID: 2, name: "iPad", isMain: false, isVirtual: true, pixelWidth: 2048, pixelHeight: 1536,
              mapX: 201.169, mapY: 33.385, mapWidth: 128.831, mapHeight: 96.623 }
        ]
        property int refreshes: 0
        property int clears: 0
        property var moves: []
        function refreshDisplays() { refreshes++ }
        function clear() { clears++ }
        function applyNewPosition(dx, dy) { moves = moves.concat([[dx, dy]]); return true }
    }
    property QtObject wifiTrust: QtObject {
        property var trustedDevices: ["Anna's iPad", "Den iPad"]
        function forget(name) { trustedDevices = trustedDevices.filter(n => n !== name) }
    }
    property QtObject settings: QtObject {
        property bool launchAtLogin: false
        property bool autoCreateDisplay: true
        property bool refuseLaunchAtLogin: false
        property bool hasScreenRecordingSettings: false
        property int opened: 0
        function openScreenRecordingSettings() { opened++ }
        // A refused change leaves the value as it was, as the real settings do.
        onLaunchAtLoginChanged: if (refuseLaunchAtLogin && launchAtLogin) launchAtLogin = false
    }
}
