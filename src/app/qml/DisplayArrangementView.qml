import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// A small map of all displays; the virtual display (blue) can be dragged to a new place beside the others.
ColumnLayout {
    id: view
    required property DisplayStatus displayManager
    required property ArrangementStatus arrangement

    // The drag in progress, in map points; zero when none runs.
    property real dragOffsetX: 0
    property real dragOffsetY: 0

    spacing: 12

    Component.onCompleted: {
        if (!arrangement)
            return
        arrangement.clear()
        arrangement.refreshDisplays()
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: "Display Arrangement"
            font.pixelSize: Theme.headline
            font.bold: true
            color: Theme.primaryText
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "refreshButton"
            flat: true
            implicitWidth: 28
            implicitHeight: 28
            contentItem: Item {
                Symbol { anchors.centerIn: parent; symbol: "arrow.clockwise"; size: 14; color: Theme.blue }
            }
            onClicked: if (view.arrangement) view.arrangement.refreshDisplays()
        }
    }

    Rectangle {
        id: map
        objectName: "arrangementMap"
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        color: Theme.controlBackground
        radius: 8
        clip: true

        Rectangle {
            id: area
            anchors.fill: parent
            radius: 8
            color: Theme.windowBackground

            Repeater {
                objectName: "displayElements"
                model: view.arrangement !== null ? view.arrangement.displays : []
                delegate: Rectangle {
                    id: element
                    required property var modelData
                    readonly property bool isVirtual: modelData.isVirtual
                    objectName: "display-" + modelData.name

                    width: modelData.mapWidth
                    height: modelData.mapHeight
                    x: modelData.mapX + (isVirtual ? view.dragOffsetX : 0)
                    y: modelData.mapY + (isVirtual ? view.dragOffsetY : 0)
                    Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
                    Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }

                    radius: 4
                    color: isVirtual ? Theme.withOpacity(Theme.blue, 0.3) : Theme.withOpacity(Theme.gray, 0.2)
                    border.color: isVirtual ? Theme.blue : Theme.withOpacity(Theme.gray, 0.5)
                    border.width: isVirtual ? 2 : 1

                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: element.modelData.name
                            font.pixelSize: 10
                            font.weight: element.isVirtual ? Font.DemiBold : Font.Normal
                            color: element.isVirtual ? Theme.blue : Theme.primaryText
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: element.modelData.pixelWidth + "\u00D7" + element.modelData.pixelHeight
                            font.pixelSize: 8
                            color: Theme.secondaryText
                        }
                    }

                    MouseArea {
                        id: dragArea
                        anchors.fill: parent
                        enabled: element.isVirtual
                        cursorShape: enabled ? Qt.OpenHandCursor : Qt.ArrowCursor
                        property point start
                        property bool dragging: false
                        // Positions are taken in the map, so the moving element does not shift its own origin.
                        onPressed: (mouse) => {
                            start = mapToItem(area, mouse.x, mouse.y)
                            dragging = false
                        }
                        onPositionChanged: (mouse) => {
                            const p = mapToItem(area, mouse.x, mouse.y)
                            const dx = p.x - start.x
                            const dy = p.y - start.y
                            if (!dragging && Math.sqrt(dx * dx + dy * dy) >= 10)
                                dragging = true
                            if (dragging) {
                                view.dragOffsetX = dx
                                view.dragOffsetY = dy
                            }
                        }
                        onReleased: (mouse) => {
                            if (dragging) {
                                const p = mapToItem(area, mouse.x, mouse.y)
                                if (view.arrangement)
                                    view.arrangement.applyNewPosition(p.x - start.x, p.y - start.y)
                            }
                            dragging = false
                            view.dragOffsetX = 0
                            view.dragOffsetY = 0
                        }
                        onCanceled: {
                            dragging = false
                            view.dragOffsetX = 0
                            view.dragOffsetY = 0
                        }
                    }
                }
            }
        }
    }

    Text {
        text: "Drag the blue iPad display to change its position"
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }
}
