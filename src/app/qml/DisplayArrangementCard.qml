import QtQuick
import QtQuick.Layouts
import Velmora

Card {
    id: card
    required property DisplayStatus displayManager
    required property ArrangementStatus arrangement
    spacing: 16

    DisplayArrangementView {
        Layout.fillWidth: true
        displayManager: card.displayManager
        arrangement: card.arrangement
    }
}
