import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

ScrollView {
    id: page
    property SettingsStatus settings: null
    // The WiFi tablets connected to without asking; each can be forgotten.
    property WiFiTrust wifiTrust: null
    // How a browser pairs while browser displays run, and the browsers that did.
    property BrowserPairingStatus browserPairing: null
    property AccountStatus account: null

    clip: true
    contentWidth: availableWidth
    // The autostart entry may have been changed elsewhere (the tray menu, the desktop's settings).
    onVisibleChanged: if (visible && settings !== null) settings.refresh()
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
                objectName: "streamCard"
                Layout.fillWidth: true
                spacing: 16
                Text {
                    text: "Stream"
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.secondaryText
                }
                // Both change a running stream at once; the tablet stays connected.
                RowLayout {
                    spacing: 12
                    Text {
                        text: "Bit rate (Mbit/s)"
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    SpinBox {
                        objectName: "bitRateSpinBox"
                        from: 2
                        to: 20
                        enabled: page.settings !== null
                        value: page.settings ? page.settings.bitRate : 5
                        onValueModified: {
                            page.settings.bitRate = value
                            value = Qt.binding(() => page.settings ? page.settings.bitRate : 5)
                        }
                    }
                }
                RowLayout {
                    spacing: 12
                    Text {
                        text: "Frame rate cap"
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    Repeater {
                        model: [30, 60]
                        delegate: RadioButton {
                            required property int modelData
                            objectName: "frameRateCap" + modelData
                            text: modelData + " fps"
                            enabled: page.settings !== null
                            checked: page.settings ? page.settings.frameRateCap === modelData : modelData === 60
                            onToggled: if (checked) page.settings.frameRateCap = modelData
                        }
                    }
                }
                RowLayout {
                    spacing: 12
                    Text {
                        text: "Tablet shows"
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    // Extend, or Mirror one of the monitors; a saved monitor that is not there now is still
                    // shown, so the choice reads as it is.
                    ComboBox {
                        id: modeBox
                        objectName: "displayModeBox"
                        readonly property var names: {
                            const out = []
                            if (!page.settings)
                                return out
                            for (const name of page.settings.screens)
                                out.push(name)
                            const chosen = page.settings.mirrorScreen
                            if (chosen !== "" && out.indexOf(chosen) < 0)
                                out.push(chosen)
                            return out
                        }
                        Layout.preferredWidth: 240
                        enabled: page.settings !== null
                        model: {
                            const items = ["Extend the desktop"]
                            for (const name of names)
                                items.push("Mirror " + name)
                            return items
                        }
                        currentIndex: page.settings && page.settings.mirrorScreen !== ""
                                      ? names.indexOf(page.settings.mirrorScreen) + 1 : 0
                        onActivated: index => {
                            page.settings.mirrorScreen = index === 0 ? "" : names[index - 1]
                            currentIndex = Qt.binding(() => page.settings && page.settings.mirrorScreen !== ""
                                                      ? names.indexOf(page.settings.mirrorScreen) + 1 : 0)
                        }
                    }
                }
                RowLayout {
                    spacing: 12
                    Text {
                        text: "Display scale"
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    // Off where the desktop has no scale per display (X11): the note below says so.
                    Repeater {
                        model: [{ value: "auto", label: "Automatic" }, { value: "1", label: "100 %" },
                                { value: "2", label: "200 %" }]
                        delegate: RadioButton {
                            required property var modelData
                            objectName: "displayScale-" + modelData.value
                            text: modelData.label
                            enabled: page.settings !== null && page.settings.displayScaleUnavailable === ""
                            checked: page.settings ? page.settings.displayScale === modelData.value
                                                   : modelData.value === "auto"
                            onToggled: if (checked) page.settings.displayScale = modelData.value
                        }
                    }
                }
                Text {
                    objectName: "displayScaleNote"
                    visible: text !== ""
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: page.settings ? page.settings.displayScaleUnavailable : ""
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryText
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Applied while streaming: a higher bit rate gives a sharper picture for more bandwidth; 30 fps halves the work of encoding; Automatic scale is 200 % on a Retina iPad, so its text is as large as this screen's."
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryText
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
                // Velmora captures through the X server or through Mutter's own screen-cast interface on
                // the session bus; neither asks the user, so there is nothing to grant or to open.
                Text {
                    objectName: "permissionsNote"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Nothing to grant: the X server and GNOME let your own programs capture the screen and move the pointer without a separate permission."
                    font.pixelSize: Theme.body
                    color: Theme.primaryText
                }
            }

            Card {
                id: trustedCard
                objectName: "trustedWiFiCard"
                Layout.fillWidth: true
                spacing: 16
                readonly property var names: page.wifiTrust !== null ? page.wifiTrust.trustedDevices : []
                Text {
                    text: "Trusted WiFi Devices"
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.secondaryText
                }
                Text {
                    objectName: "noTrustedWiFi"
                    visible: trustedCard.names.length === 0
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "None yet. Velmora connects by itself only to iPads you have connected to once with Connect."
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryText
                }
                Repeater {
                    objectName: "trustedWiFiDevices"
                    model: trustedCard.names
                    delegate: RowLayout {
                        id: trustedRow
                        required property string modelData
                        Layout.fillWidth: true
                        Symbol { symbol: "ipad"; size: 14; color: Theme.secondaryText }
                        Text {
                            text: trustedRow.modelData
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.body
                            color: Theme.primaryText
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "forget-" + trustedRow.modelData
                            text: "Forget"
                            onClicked: page.wifiTrust.forget(trustedRow.modelData)
                        }
                    }
                }
            }

            AccountCard {
                objectName: "accountCard"
                Layout.fillWidth: true
                account: page.account
            }

            Card {
                objectName: "browserDisplaysCard"
                Layout.fillWidth: true
                spacing: 16
                Text {
                    text: "Browser Displays"
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.secondaryText
                }
                Switch {
                    objectName: "browserDisplaysSwitch"
                    text: "Browser displays"
                    enabled: page.settings !== null
                    checked: page.settings ? page.settings.browserDisplays : false
                    onToggled: {
                        page.settings.browserDisplays = checked
                        checked = Qt.binding(() => page.settings ? page.settings.browserDisplays : false)
                    }
                }
                RowLayout {
                    spacing: 12
                    Text {
                        objectName: "rememberedBrowsers"
                        text: page.settings === null || page.settings.rememberedBrowsers === 0
                              ? "No browser is remembered."
                              : page.settings.rememberedBrowsers === 1 ? "1 browser is remembered."
                              : page.settings.rememberedBrowsers + " browsers are remembered."
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    Button {
                        objectName: "forgetBrowsers"
                        text: "Forget"
                        visible: page.settings !== null && page.settings.rememberedBrowsers > 0
                        onClicked: page.settings.forgetBrowsers()
                    }
                }
                // The pairing address as a QR code for the device's camera, and as text; both change
                // with each new secret.
                ColumnLayout {
                    objectName: "browserPairing"
                    visible: page.browserPairing !== null && page.browserPairing.isListening
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        text: "Pair a browser: scan the code, or open one of these addresses on the device. Each "
                              + "address is good for two minutes and one browser."
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.body
                        color: Theme.primaryText
                    }
                    QrCode {
                        objectName: "pairingQrCode"
                        text: page.browserPairing ? page.browserPairing.pairingAddress : ""
                        Layout.preferredWidth: Math.max(200, sideModules * 5)
                        Layout.preferredHeight: Layout.preferredWidth
                    }
                    Repeater {
                        model: page.browserPairing ? [page.browserPairing.pairingAddress,
                                                      page.browserPairing.localPairingAddress] : []
                        delegate: TextEdit {
                            required property string modelData
                            objectName: "pairingAddressText"
                            text: modelData
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            font.pixelSize: Theme.body
                            font.family: "monospace"
                            color: Theme.primaryText
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "The browser warns once about the certificate. Accept it only if its SHA-256 "
                              + "fingerprint is"
                        font.pixelSize: Theme.caption
                        color: Theme.secondaryText
                    }
                    // Two lines of 16 bytes: easier to compare than one line broken anywhere.
                    Text {
                        objectName: "certificateFingerprint"
                        readonly property string fingerprint: page.browserPairing
                                                              ? page.browserPairing.certificateFingerprint : ""
                        text: fingerprint.length > 48 ? fingerprint.substring(0, 47) + "\n" + fingerprint.substring(48)
                                                      : fingerprint
                        font.pixelSize: Theme.caption
                        font.family: "monospace"
                        color: Theme.primaryText
                    }
                }
                Repeater {
                    objectName: "pairedBrowsers"
                    model: page.browserPairing ? page.browserPairing.browsers : []
                    delegate: RowLayout {
                        id: browserRow
                        required property var modelData
                        Layout.fillWidth: true
                        Symbol { symbol: "display"; size: 14; color: Theme.secondaryText }
                        Text {
                            text: browserRow.modelData.name
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.body
                            color: Theme.primaryText
                        }
                        Text {
                            objectName: "lastSeen"
                            text: "last seen " + browserRow.modelData.lastSeen.toLocaleString(Qt.locale(),
                                                                                             Locale.ShortFormat)
                            font.pixelSize: Theme.caption
                            color: Theme.secondaryText
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "forgetBrowser-" + browserRow.modelData.id
                            text: "Forget"
                            onClicked: page.browserPairing.forget(browserRow.modelData.id)
                        }
                    }
                }
                // Read as Velmora starts: the server and its port are made with the link.
                Text {
                    objectName: "browserDisplaysNote"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "A paired browser can be the display, over HTTPS. Takes effect when Velmora starts "
                          + "again; the pairing address is shown here and printed on its standard output."
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryText
                }
            }
        }
    }
}
