import QtQuick
import Velmora
import VelmoraFakes

// Stand-ins for the managers (ViewFakes.h), typed as the views take them; the list of trusted tablets is
// the real one.
QtObject {
    property FakeLink connection: FakeLink {}
    property FakeDisplay display: FakeDisplay {}
    property FakeArrangement arrangement: FakeArrangement {
        // The example arrangement as the model lays it out on the map.
        displays: [
            { id: "a", displayID: 1, name: "Main", isMain: true, isVirtual: false, pixelWidth: 1440, pixelHeight: 900,
              mapX: 20, mapY: 33.385, mapWidth: 181.169, mapHeight: 113.231 },
            { id: "b", displayID: 2, name: "iPad", isMain: false, isVirtual: true, pixelWidth: 2048, pixelHeight: 1536,
              mapX: 201.169, mapY: 33.385, mapWidth: 128.831, mapHeight: 96.623 }
        ]
    }
    property TrustedWiFi wifiTrust: TrustedWiFi {
        Component.onCompleted: {
            trustName("Anna's iPad")
            trustName("Den iPad")
        }
    }
    property FakeSettings settings: FakeSettings {}
    property FakeBrowserPairing browserPairing: FakeBrowserPairing {}
}
