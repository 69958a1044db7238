import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The account on the Settings page: sign in with e-mail and password, the signed-in address and
// Sign Out afterwards, and why the session will not be kept when there is no Secret Service.
Card {
    id: card
    property AccountStatus account: null

    readonly property bool available: account !== null && account.isAvailable
    readonly property bool signedIn: available && account.isLoggedIn

    spacing: 12

    Text {
        text: "Account"
        font.pixelSize: Theme.headline
        font.bold: true
        color: Theme.secondaryText
    }

    Text {
        objectName: "accountUnavailable"
        visible: !card.available
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: card.account !== null && card.account.unavailableReason.length > 0
              ? "Accounts are off: " + card.account.unavailableReason
              : "Accounts are off."
        font.pixelSize: Theme.body
        color: Theme.secondaryText
    }

    BusyIndicator {
        objectName: "accountLoading"
        visible: card.available && card.account.isLoading
        running: visible
        Layout.preferredHeight: 24
        Layout.preferredWidth: 24
    }

    ColumnLayout {
        objectName: "accountSignInForm"
        visible: card.available && !card.account.isLoading && !card.account.isLoggedIn
        Layout.fillWidth: true
        spacing: 8

        TextField {
            id: emailField
            objectName: "accountEmailField"
            Layout.fillWidth: true
            placeholderText: "E-mail"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            enabled: !(card.account && card.account.isSigningIn)
        }
        TextField {
            id: passwordField
            objectName: "accountPasswordField"
            Layout.fillWidth: true
            placeholderText: "Password"
            echoMode: TextInput.Password
            enabled: !(card.account && card.account.isSigningIn)
            onAccepted: signInButton.clicked()
        }
        RowLayout {
            spacing: 8
            Button {
                id: signInButton
                objectName: "accountSignInButton"
                text: "Sign In"
                enabled: card.available && !card.account.isSigningIn && emailField.text.length > 0
                         && passwordField.text.length > 0
                onClicked: if (enabled) card.account.signIn(emailField.text, passwordField.text)
            }
            BusyIndicator {
                objectName: "accountBusy"
                visible: card.available && card.account.isSigningIn
                running: visible
                Layout.preferredHeight: 24
                Layout.preferredWidth: 24
            }
        }
        Text {
            objectName: "accountError"
            visible: card.available && card.account.signInError.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: card.available ? card.account.signInError : ""
            font.pixelSize: Theme.body
            color: Theme.red
        }
    }

    RowLayout {
        objectName: "accountSignedIn"
        visible: card.signedIn
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 4
            Text {
                text: "Signed in as"
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
            Text {
                objectName: "accountEmail"
                text: card.signedIn && card.account.currentUser !== null ? card.account.currentUser.email : ""
                font.pixelSize: Theme.body
                color: Theme.primaryText
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "accountSignOutButton"
            text: "Sign Out"
            onClicked: card.account.signOut()
        }
    }

    Text {
        objectName: "accountNotice"
        visible: card.available && card.account.sessionNotice.length > 0
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: card.available ? card.account.sessionNotice : ""
        font.pixelSize: Theme.caption
        color: Theme.orange
    }

    // A password is not kept in the field once it has been used.
    Connections {
        target: card.account
        function onIsLoggedInChanged() { passwordField.text = "" }
    }
}
