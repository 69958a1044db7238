import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The main window's pages and the tray panel over stand-in managers: which cards and rows show in
// which state, their texts and colours, and what their buttons call.
Item {
    id: root
    width: 900
    height: 700

    Component { id: fakesComponent; Fakes {} }
    Component {
        id: contentComponent
        WindowContent { width: 820; height: 700 }
    }
    Component {
        id: windowComponent
        Main {}
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }
    Component {
        id: panelComponent
        TrayPanel {}
    }
    Component {
        id: graphComponent
        StreamGraph { width: 300 }
    }
    Component {
        id: arrangementComponent
        DisplayArrangementView { width: 400 }
    }

    TestCase {
        name: "Views"
        when: windowShown

        property var fakes
        property var view

        function init() {
            // A binding that reads what its object does not have, or assigns the wrong type, only warns.
            failOnWarning(/.?/)
            fakes = createTemporaryObject(fakesComponent, root)
        }

        function makeContent() {
            view = createTemporaryObject(contentComponent, root, {
                connectionManager: fakes.connection, displayManager: fakes.display,
                arrangement: fakes.arrangement, settings: fakes.settings, wifiTrust: fakes.wifiTrust,
                browserPairing: fakes.browserPairing })
            verify(view !== null)
            return view
        }

        // Scrolls the page (a ScrollView) so the item shows at its top, or the page's end shows.
        function scrollTo(page, item) {
            const flick = page.contentItem
            const y = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.min(y, Math.max(0, flick.contentHeight - flick.height))
        }

        function child(parent, name) {
            const item = findChild(parent, name)
            verify(item !== null, "no item named " + name)
            return item
        }

        // Visible means shown on screen: the item and every ancestor are visible.
        function shown(item) {
            for (let i = item; i !== null; i = i.parent)
                if (!i.visible)
                    return false
            return true
        }

        function texts(item) {
            let out = []
            if (item instanceof Text && shown(item))
                out.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                out = out.concat(texts(item.children[i]))
            return out
        }

        function test_connectionCardSections_data() {
            const device = { id: "dev-1", name: "Anna's iPad" }
            return [
                { tag: "idle: header only", connected: false, devices: [], searching: false,
                  wifi: false, search: false, instructions: true },
                { tag: "searching, nothing found", connected: false, devices: [], searching: true,
                  wifi: false, search: true, instructions: true },
                { tag: "devices found while searching", connected: false, devices: [device], searching: true,
                  wifi: true, search: false, instructions: true },
                { tag: "connected, devices known", connected: true, devices: [device], searching: true,
                  wifi: false, search: false, instructions: false },
            ]
        }

        function test_connectionCardSections(data) {
            makeContent()
            fakes.connection.isConnected = data.connected
            fakes.connection.discoveredDevices = data.devices
            fakes.connection.isSearching = data.searching
            compare(shown(child(view, "wifiSection")), data.wifi)
            compare(shown(child(view, "searchRow")), data.search)
            compare(shown(child(view, "instructionsCard")), data.instructions)
            compare(shown(child(view, "noIPadTitle")), !data.connected)
            compare(shown(child(view, "connectedCheck")), data.connected)
        }

        function test_wifiDeviceConnectButton() {
            makeContent()
            const device = { id: "dev-1", name: "Anna's iPad" }
            fakes.connection.discoveredDevices = [device]
            const card = child(view, "connectionCard")
            verify(texts(card).indexOf("Anna's iPad") >= 0)
            verify(texts(card).indexOf("WiFi Devices") >= 0)
            let button = null
            const find = (item) => {
                if (item instanceof Button && item.text === "Connect" && shown(item)) button = item
                for (let i = 0; i < item.children.length; ++i) find(item.children[i])
            }
            find(card)
            verify(button !== null)
            mouseClick(button)
            compare(fakes.connection.connectedTo.name, "Anna's iPad")
        }

        function test_connectedHeader_data() {
            return [
                { tag: "USB, model known", type: "USB", model: "iPad Pro (12.9-inch)", text: "iPad Pro (12.9-inch)", colour: Theme.blue },
                { tag: "WiFi", type: "WiFi", model: "iPad (WiFi)", text: "iPad (WiFi)", colour: Theme.orange },
                { tag: "empty model", type: "USB", model: "", text: "iPad", colour: Theme.blue },
                { tag: "None is not USB", type: "None", model: "x", text: "x", colour: Theme.orange },
                // The tablet names itself: markup in it is shown as text, never rendered (no image is loaded).
                { tag: "markup", type: "USB", model: "<img src='file:///nonexistent/x.png'><b>iPad</b>",
                  text: "<img src='file:///nonexistent/x.png'><b>iPad</b>", colour: Theme.blue },
            ]
        }

        function test_connectedHeader(data) {
            makeContent()
            fakes.connection.isConnected = true
            fakes.connection.connectionType = data.type
            fakes.connection.tabletModel = data.model
            fakes.connection.tabletScreenWidth = 2732
            fakes.connection.tabletScreenHeight = 2048
            compare(child(view, "modelText").text, data.text)
            compare(child(view, "modelText").textFormat, Text.PlainText)
            compare(child(view, "transportTagText").text, data.type)
            verify(Qt.colorEqual(child(view, "transportTag").color, data.colour))
            compare(child(view, "iPadResolution").text, "2732 \u00D7 2048")
            verify(Qt.colorEqual(child(view, "deviceBadge").color, Theme.green))
        }

        function test_displayCardStates_data() {
            return [
                { tag: "idle", created: false, capturing: false, button: "Connect", streaming: false, arrangement: false },
                { tag: "created, not capturing", created: true, capturing: false, button: "Connect", streaming: false, arrangement: false },
                { tag: "streaming", created: true, capturing: true, button: "Disconnect", streaming: true, arrangement: true },
            ]
        }

        function test_displayCardStates(data) {
            makeContent()
            fakes.display.isDisplayCreated = data.created
            fakes.display.isCapturing = data.capturing
            const button = child(view, "displayButton")
            compare(button.text, data.button)
            compare(shown(child(view, "streamingIndicator")), data.streaming)
            compare(child(view, "arrangementLoader").active, data.arrangement)
            verify(Qt.colorEqual(button.tint, data.capturing ? Theme.red : Theme.blue))
            compare(child(view, "displayResolution").text, "2048 \u00D7 1536")

            mouseClick(button)
            compare(fakes.display.creates, data.capturing ? 0 : 1)
            compare(fakes.display.destroys, data.capturing ? 1 : 0)
        }

        function test_liveFiguresShowOnlyWhileStreaming() {
            makeContent()
            const line = child(view, "liveFigures")
            fakes.display.liveFigures = "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"
            fakes.display.isCapturing = false
            verify(!shown(line))
            fakes.display.isCapturing = true
            verify(shown(line))
            compare(line.text, "60 fps \u00B7 7 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped")
            fakes.display.liveFigures = "59 fps \u00B7 8 ms \u00B7 5.0 Mbit/s \u00B7 1 dropped"
            compare(line.text, "59 fps \u00B7 8 ms \u00B7 5.0 Mbit/s \u00B7 1 dropped")
            fakes.display.liveFigures = ""
            verify(!shown(line))
            fakes.display.isCapturing = false
        }

        function test_streamGraphShowsTheLastMinuteWhileStreaming() {
            // The window opens on a stream that runs already, its first second not yet measured.
            fakes.display.isCapturing = true
            makeContent()
            const graph = child(view, "streamGraph")
            verify(shown(graph), "its place is kept from the start of the stream")
            // As a stream starts: the figures line and the graph's first second come together.
            fakes.display.liveFigures = "60 fps \u00B7 8 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"
            fakes.display.streamHistory = [
                { fps: 60, latencyMs: 8, megabits: 4.8, health: "good" },
                { fps: 52, latencyMs: 21, megabits: 5.1, health: "strained" }
            ]
            verify(shown(graph))
            // The card grows to hold it: the graph and the button below it stay inside.
            const card = child(view, "displayCard")
            for (const item of [graph, child(view, "displayButton")])
                tryVerify(() => item.mapToItem(card, 0, item.height).y <= card.height - 20,
                          1000, item.objectName + " runs out of its card")
            compare(graph.health, "strained")
            verify(Qt.colorEqual(graph.healthColor(graph.health), Theme.orange))
            verify(Qt.colorEqual(graph.healthColor("failing"), Theme.red))
            fakes.display.isCapturing = false
            verify(!shown(graph))
            fakes.display.streamHistory = []
        }

        // The Display page's cards stacked one below the other, none overlapping another, each as tall as its
        // content (nothing cut off, nothing left over): through a stream, the tablet unplugged while it runs
        // (help comes back), Disconnect after, and so on.
        function test_displayPageCardsStayLaidOut() {
            fakes.connection.isConnected = true
            fakes.display.isDisplayCreated = true
            fakes.display.isCapturing = true
            makeContent()
            const steps = [
                { tag: "streaming, tablet there", change: () => {
                    fakes.display.liveFigures = "60 fps \u00B7 8 ms \u00B7 4.8 Mbit/s \u00B7 0 dropped"
                    fakes.display.streamHistory = [{ fps: 60, latencyMs: 8, megabits: 4.8, health: "good" },
                                                   { fps: 58, latencyMs: 9, megabits: 5.0, health: "good" }]
                } },
                { tag: "tablet unplugged, still streaming", change: () => { fakes.connection.isConnected = false } },
                { tag: "then Disconnect", change: () => {
                    mouseClick(child(view, "displayButton"))
                    compare(fakes.display.destroys, 1)
                    // What the display manager does on it.
                    fakes.display.isCapturing = false
                    fakes.display.isDisplayCreated = false
                    fakes.display.liveFigures = ""
                } },
                { tag: "streaming again, no tablet", change: () => { fakes.display.isCapturing = true } },
                { tag: "tablet back", change: () => { fakes.connection.isConnected = true } },
            ]
            const names = ["connectionCard", "displayCard", "arrangementLoader", "instructionsCard"]
            const page = child(view, "displayPage")
            // A card's content is one column inside 20 points of padding: its last shown row ends 20 above
            // the card's bottom.
            const contentBottom = (card) => {
                const column = card.children[0]
                let bottom = 0
                for (let i = 0; i < column.children.length; ++i) {
                    const row = column.children[i]
                    if (shown(row) && row.height > 0)
                        bottom = Math.max(bottom, row.mapToItem(card, 0, row.height).y)
                }
                return bottom
            }
            const laidOut = () => {
                let above = -1
                for (const name of names) {
                    const c = child(view, name)
                    if (!shown(c))
                        continue
                    const card = c instanceof Loader ? c.item : c
                    const top = c.mapToItem(page.contentItem, 0, 0).y
                    if (top < above + 1)
                        return name + " at " + top + " overlaps the card above, which ends at " + above
                    if (Math.abs(contentBottom(card) + 20 - card.height) > 1)
                        return name + " is " + card.height + " high for content ending at " + contentBottom(card)
                    above = top + c.height
                }
                return ""
            }
            for (const step of steps) {
                step.change()
                // Layouts settle before the next frame: a second is ample.
                let problem = laidOut()
                for (let t = 0; problem !== "" && t < 50; ++t) {
                    wait(20)
                    problem = laidOut()
                }
                compare(problem, "", step.tag)
                compare(shown(child(view, "instructionsCard")), !fakes.connection.isConnected, step.tag)
                compare(shown(child(view, "streamGraph")), fakes.display.isCapturing, step.tag)
            }
        }

        // Each second's stretch of the fps line has its colour: green, amber after a drop, red when failing.
        function test_streamGraphColoursEachSecond() {
            const cases = [
                { health: "good", hue: Theme.green },
                { health: "strained", hue: Theme.orange },
                { health: "failing", hue: Theme.red },
            ]
            for (const c of cases) {
                const graph = createTemporaryObject(graphComponent, root, {
                    samples: [{ fps: 30, latencyMs: 8, megabits: 5, health: "good" },
                              { fps: 30, latencyMs: 8, megabits: 5, health: c.health }] })
                const canvas = child(graph, "streamGraphCanvas")
                tryVerify(() => canvas.available && canvas.width > 0)
                waitForRendering(canvas)
                const image = grabImage(canvas)
                // The last stretch ends at the right edge, half way up (30 of 60 fps).
                const seen = image.pixel(image.width - 4, Math.round(image.height / 2))
                verify(Math.abs(seen.r - c.hue.r) < 0.1 && Math.abs(seen.g - c.hue.g) < 0.1
                       && Math.abs(seen.b - c.hue.b) < 0.1, c.health + ": " + seen)
                graph.destroy()
            }
        }

        function test_arrangementCardIsRebuiltWhenStreamingStarts() {
            makeContent()
            fakes.display.isCapturing = true
            tryCompare(fakes.arrangement, "refreshes", 1)
            compare(fakes.arrangement.clears, 1)
            fakes.display.isCapturing = false
            fakes.display.isCapturing = true
            tryCompare(fakes.arrangement, "refreshes", 2)
            compare(fakes.arrangement.clears, 2)
        }

        function test_longStatusStaysOnOneLine() {
            makeContent()
            const status = child(view, "displayStatus")
            fakes.display.status = "Capture error: " + "the display server stopped answering while the capture started ".repeat(6)
            compare(status.lineCount, 1)
            verify(status.truncated)
            verify(status.height < 2 * status.font.pixelSize + 4)
        }

        function test_instructionsTexts() {
            makeContent()
            const t = texts(child(view, "instructionsCard"))
            compare(t, ["Getting Started", "1", "Open Velmora app on your iPad", "2", "Connect iPad to this computer with USB cable",
                        "3", "Virtual display will be created automatically"])
        }

        function test_sidebarSwitchesPages() {
            makeContent()
            compare(view.selectedItem, "display")
            mouseClick(child(view, "sidebar-settings"))
            compare(view.selectedItem, "settings")
            const settings = child(view, "settingsPage")
            verify(shown(settings))
            verify(!shown(child(view, "displayPage")))
            const t = texts(settings)
            for (const s of ["Settings", "General", "Launch at Login", "Auto-create display when iPad connects",
                             "Permissions"])
                verify(t.indexOf(s) >= 0, s)

            mouseClick(child(view, "sidebar-about"))
            const about = texts(child(view, "aboutPage"))
            for (const s of ["Velmora", "Version 1.0", "Use your iPad as a second display for this computer"])
                verify(about.indexOf(s) >= 0, s)
            verify(about.some(s => s.indexOf("\u00A9 ") === 0 && s.indexOf("Velmora") > 0))
        }

        function test_streamSettings() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const spin = child(view, "bitRateSpinBox")
            compare(spin.value, 5)
            spin.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(fakes.settings.bitRate, 6)
            // The range stops where the settings do.
            for (let i = 0; i < 20; ++i)
                keyClick(Qt.Key_Up)
            compare(fakes.settings.bitRate, 20)
            // Changed elsewhere (the command line): the box follows.
            fakes.settings.bitRate = 3
            compare(spin.value, 3)

            const at30 = child(view, "frameRateCap30"), at60 = child(view, "frameRateCap60")
            compare(at60.checked, true)
            mouseClick(at30)
            compare(fakes.settings.frameRateCap, 30)
            compare(at60.checked, false)
            fakes.settings.frameRateCap = 60
            compare(at60.checked, true)
            compare(at30.checked, false)
        }

        function test_displayScale() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const automatic = child(view, "displayScale-auto"), twice = child(view, "displayScale-2")
            compare(automatic.checked, true)
            verify(automatic.enabled)
            mouseClick(twice)
            compare(fakes.settings.displayScale, "2")
            compare(automatic.checked, false)
            // Changed elsewhere (the command line): the row follows.
            fakes.settings.displayScale = "1"
            compare(child(view, "displayScale-1").checked, true)
            compare(twice.checked, false)
            fakes.settings.displayScale = "auto"
        }

        function test_displayScaleWhereTheDesktopHasNone() {
            fakes.settings.scaleUnavailableNote = "X11 has no scale per display: the tablet's display stays at 100 %."
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const twice = child(view, "displayScale-2")
            verify(!twice.enabled)
            mouseClick(twice)
            compare(fakes.settings.displayScale, "auto")
            compare(child(view, "displayScaleNote").text, fakes.settings.scaleUnavailableNote)
            fakes.settings.scaleUnavailableNote = ""
        }

        function test_displayMode() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const box = child(view, "displayModeBox")
            compare(box.count, 3)
            compare(box.currentText, "Extend the desktop")
            box.activated(2)
            compare(fakes.settings.mirrorScreen, "HDMI-1")
            compare(box.currentText, "Mirror HDMI-1")
            // Changed elsewhere (the command line, a fallback to Extend): the box follows.
            fakes.settings.mirrorScreen = "DP-1"
            compare(box.currentText, "Mirror DP-1")
            // A saved monitor that is not there now still reads as chosen.
            fakes.settings.mirrorScreen = "VGA-3"
            compare(box.count, 4)
            compare(box.currentText, "Mirror VGA-3")
            fakes.settings.mirrorScreen = ""
            compare(box.currentText, "Extend the desktop")
            compare(box.count, 3)
        }

        function test_settingsSwitches() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const auto = child(view, "autoCreateDisplaySwitch")
            compare(auto.checked, true)
            mouseClick(auto)
            compare(fakes.settings.autoCreateDisplay, false)
            compare(auto.checked, false)

            const launch = child(view, "launchAtLoginSwitch")
            mouseClick(launch)
            compare(fakes.settings.launchAtLogin, true)
            // Changed elsewhere (the tray menu): the switch follows.
            fakes.settings.launchAtLogin = false
            compare(launch.checked, false)
            // Refused: the switch shows the real state again.
            fakes.settings.refuseLaunchAtLogin = true
            mouseClick(launch)
            compare(fakes.settings.launchAtLogin, false)
            compare(launch.checked, false)

            const browsers = child(view, "browserDisplaysSwitch")
            compare(browsers.checked, false)
            // The card is the page's last, below the fold: toggled as a keyboard user would.
            browsers.toggle()
            browsers.toggled()
            compare(fakes.settings.browserDisplays, true)
            fakes.settings.browserDisplays = false
            compare(browsers.checked, false)

            compare(child(view, "rememberedBrowsers").text, "2 browsers are remembered.")
            const forget = child(view, "forgetBrowsers")
            forget.clicked()
            compare(fakes.settings.rememberedBrowsers, 0)
            compare(child(view, "rememberedBrowsers").text, "No browser is remembered.")
            verify(!forget.visible)
        }

        // While the server listens the card shows the current address as a QR code and as text, and each
        // paired browser with a Forget of its own.
        function test_browserPairing() {
            const pairing = fakes.browserPairing
            pairing.browsers = [
                { id: "h1", name: "iPad Safari", lastSeen: new Date(2027, 0, 4, 9, 30) },
                { id: "h2", name: "Pixel Chrome", lastSeen: new Date(2027, 0, 3, 18, 0) }
            ]
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const box = child(view, "browserPairing")
            verify(!shown(box))
            pairing.pairingAddress = "https://192.0.2.10:8443/#first"
            pairing.isListening = true
            verify(shown(box))
            const qr = child(view, "pairingQrCode")
            compare(qr.text, "https://192.0.2.10:8443/#first")
            verify(qr.version > 0)
            // Drawn at whole pixels per module, so the symbol takes at most the item's side.
            verify(qr.width >= qr.sideModules)
            const addresses = []
            for (let i = 0; i < box.children.length; ++i)
                if (box.children[i].objectName === "pairingAddressText")
                    addresses.push(box.children[i].text)
            compare(addresses, ["https://192.0.2.10:8443/#first", "https://desk.local:8443/#first"])
            verify(child(view, "certificateFingerprint").text.endsWith("AB:CD:EF"))
            // A used or expired secret: the code and the text follow.
            pairing.pairingAddress = "https://192.0.2.10:8443/#second"
            compare(qr.text, "https://192.0.2.10:8443/#second")

            verify(texts(child(view, "browserDisplaysCard")).includes("iPad Safari"))
            child(view, "forgetBrowser-h1").clicked()
            compare(pairing.browsers.length, 1)
            compare(pairing.browsers[0].id, "h2")
            verify(findChild(view, "forgetBrowser-h1") === null)
            pairing.isListening = false
            verify(!shown(box))
        }

        // Neither X11 nor GNOME asks before a program captures the screen: the permissions card says so in
        // one sentence, and offers no button that would open nothing.
        function test_permissionsCardIsASentence() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const note = child(view, "permissionsNote")
            verify(shown(note))
            compare(note.text, "Nothing to grant: the X server and GNOME let your own programs capture the screen and move the pointer without a separate permission.")
            const card = note.parent
            compare(texts(card), ["Permissions", note.text])
            const buttons = (item) => {
                let n = (item instanceof Button && shown(item)) ? 1 : 0
                for (let i = 0; i < item.children.length; ++i) n += buttons(item.children[i])
                return n
            }
            compare(buttons(card), 0)
        }

        function test_reopenedWindowStartsOnTheDisplayPage() {
            const window = createTemporaryObject(windowComponent, root, {
                connectionManager: fakes.connection, displayManager: fakes.display,
                arrangement: fakes.arrangement, settings: fakes.settings })
            verify(window !== null)
            // The window announces its visibility from the event loop; the spy counts the announcements.
            const visibility = createTemporaryObject(spyComponent, root, { target: window, signalName: "visibleChanged" })
            const detail = child(window.contentItem, "detail")
            window.show()
            tryCompare(visibility, "count", 1)
            mouseClick(child(window.contentItem, "sidebar-about"))
            compare(detail.currentIndex, 2)
            window.close()
            tryCompare(visibility, "count", 2)
            window.show()
            tryCompare(visibility, "count", 3)
            compare(detail.currentIndex, 0)
            verify(shown(child(window.contentItem, "displayPage")))
            window.close()
        }

        function test_trustedWiFiDevices() {
            makeContent()
            mouseClick(child(view, "sidebar-settings"))
            const card = child(view, "trustedWiFiCard")
            verify(texts(card).indexOf("Trusted WiFi Devices") >= 0)
            verify(texts(card).indexOf("Anna's iPad") >= 0)
            verify(texts(card).indexOf("Den iPad") >= 0)
            verify(!shown(child(view, "noTrustedWiFi")))
            // The card lies below the page's first screen.
            scrollTo(child(view, "settingsPage"), card)
            mouseClick(child(view, "forget-Anna's iPad"))
            compare(fakes.wifiTrust.trustedDevices, ["Den iPad"])
            verify(texts(card).indexOf("Anna's iPad") < 0)
            mouseClick(child(view, "forget-Den iPad"))
            compare(fakes.wifiTrust.trustedDevices.length, 0)
            verify(shown(child(view, "noTrustedWiFi")))
        }

        function test_panel_data() {
            return [
                { tag: "idle", connected: false, created: false, capturing: false,
                  title: "No iPad", dot: Theme.red, ipadRow: false, displayDot: Theme.gray, button: "Create Display" },
                { tag: "connected, display made, not capturing", connected: true, created: true, capturing: false,
                  title: "iPad Connected", dot: Theme.green, ipadRow: true, displayDot: Theme.orange, button: "Destroy" },
                { tag: "streaming after the link dropped", connected: false, created: true, capturing: true,
                  title: "No iPad", dot: Theme.red, ipadRow: false, displayDot: Theme.green, button: "Destroy" },
            ]
        }

        function test_panel(data) {
            const p = createTemporaryObject(panelComponent, root,
                                            { connectionManager: fakes.connection, displayManager: fakes.display })
            fakes.connection.isConnected = data.connected
            fakes.connection.tabletScreenWidth = 2732
            fakes.connection.tabletScreenHeight = 2048
            fakes.display.isDisplayCreated = data.created
            fakes.display.isCapturing = data.capturing
            fakes.display.status = "Virtual display created (ID: 1234)"
            compare(child(p, "connectionText").text, data.title)
            verify(Qt.colorEqual(child(p, "connectionDot").color, data.dot))
            compare(shown(child(p, "iPadRow")), data.ipadRow)
            if (data.ipadRow)
                compare(child(p, "iPadResolution").text, "2732\u00D72048")
            verify(Qt.colorEqual(child(p, "displayDot").color, data.displayDot))
            compare(child(p, "displayStatus").text, "Virtual display created (ID: 1234)")
            const button = child(p, "displayButton")
            compare(button.text, data.button)
            mouseClick(button)
            compare(fakes.display.creates + fakes.display.destroys, 1)
            compare(fakes.display.destroys, data.created ? 1 : 0)
        }

        function test_panelIPadRowGoesWithTheLink() {
            const p = createTemporaryObject(panelComponent, root,
                                            { connectionManager: fakes.connection, displayManager: fakes.display })
            fakes.connection.isConnected = true
            verify(shown(child(p, "iPadRow")))
            fakes.connection.isConnected = false
            verify(!shown(child(p, "iPadRow")))
        }

        function test_arrangementMapDrawsTheModel() {
            const a = createTemporaryObject(arrangementComponent, root,
                                            { displayManager: fakes.display, arrangement: fakes.arrangement })
            compare(fakes.arrangement.clears, 1)
            compare(fakes.arrangement.refreshes, 1)
            const ipad = child(a, "display-iPad")
            const main = child(a, "display-Main")
            fuzzyCompare(main.x, 20, 0.001)
            fuzzyCompare(ipad.x, 201.169, 0.001)
            fuzzyCompare(ipad.width, 128.831, 0.001)
            verify(texts(ipad).indexOf("2048\u00D71536") >= 0)
            verify(Qt.colorEqual(ipad.border.color, Theme.blue))
            compare(ipad.border.width, 2)
            compare(main.border.width, 1)
            verify(texts(a).indexOf("Drag the blue iPad display to change its position") >= 0)
            mouseClick(child(a, "refreshButton"))
            compare(fakes.arrangement.refreshes, 2)
        }

        function test_arrangementDrag_data() {
            return [
                { tag: "virtual display by (-20, 10)", name: "display-iPad", dx: -20, dy: 10, moves: 1 },
                { tag: "below the 10-point threshold", name: "display-iPad", dx: 6, dy: 6, moves: 0 },
                { tag: "other displays do not move", name: "display-Main", dx: -20, dy: 10, moves: 0 },
            ]
        }

        function test_arrangementDrag(data) {
            const a = createTemporaryObject(arrangementComponent, root,
                                            { displayManager: fakes.display, arrangement: fakes.arrangement })
            const element = child(a, data.name)
            const x0 = element.width / 2, y0 = element.height / 2
            mousePress(element, x0, y0)
            for (let i = 1; i <= 4; ++i)
                mouseMove(element, x0 + data.dx * i / 4, y0 + data.dy * i / 4)
            mouseRelease(element, x0 + data.dx, y0 + data.dy)
            compare(fakes.arrangement.moves.length, data.moves)
            if (data.moves) {
                fuzzyCompare(fakes.arrangement.moves[0][0], -20, 0.5)
                fuzzyCompare(fakes.arrangement.moves[0][1], 10, 0.5)
            }
            compare(a.dragOffsetX, 0)
            compare(a.dragOffsetY, 0)
        }
    }
}
