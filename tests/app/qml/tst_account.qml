import QtQuick
import QtQuick.Controls
import QtTest
import Velmora
import VelmoraFakes

// The Settings page's account card over a stand-in account (ViewFakes.h): what shows in each state of the
// session and of a sign-in, and what its buttons call.
Item {
    id: root
    width: 900
    height: 900

    Component {
        id: accountComponent
        FakeAccount {}
    }
    Component {
        id: settingsComponent
        SettingsView { width: 640; height: 900 }
    }

    TestCase {
        name: "AccountCard"
        when: windowShown

        property var account
        property var page

        function init() {
            // A binding that reads what its object does not have, or assigns the wrong type, only warns.
            failOnWarning(/.?/)
            account = createTemporaryObject(accountComponent, root)
            page = createTemporaryObject(settingsComponent, root, { account: account })
            verify(page !== null)
        }

        function child(name) {
            const item = findChild(page, name)
            verify(item !== null, "no item named " + name)
            return item
        }

        function shown(item) {
            for (let i = item; i !== null; i = i.parent)
                if (!i.visible)
                    return false
            return true
        }

        function test_states_data() {
            const user = { uid: "u1", email: "anna@example.com" }
            return [
                { tag: "accounts off", available: false, reason: "no project settings in /home/a/.config/Velmora/firebase.json",
                  unavailable: true, loading: false, form: false, busy: false, error: false, signedIn: false, notice: false },
                { tag: "session being restored", loadingState: true,
                  unavailable: false, loading: true, form: false, busy: false, error: false, signedIn: false, notice: false },
                { tag: "signed out", unavailable: false, loading: false, form: true, busy: false, error: false,
                  signedIn: false, notice: false },
                { tag: "signing in", signingIn: true, unavailable: false, loading: false, form: true, busy: true,
                  error: false, signedIn: false, notice: false },
                { tag: "wrong password", errorText: "Wrong password.", unavailable: false, loading: false, form: true,
                  busy: false, error: true, signedIn: false, notice: false },
                { tag: "signed in", user: user, unavailable: false, loading: false, form: false, busy: false,
                  error: false, signedIn: true, notice: false },
                { tag: "signed in without a Secret Service", user: user,
                  noticeText: "No Secret Service is running: you stay signed in only until Velmora quits.",
                  unavailable: false, loading: false, form: false, busy: false, error: false, signedIn: true, notice: true },
            ]
        }

        function test_states(data) {
            account.isAvailable = data.available !== false
            account.unavailableReason = data.reason || ""
            account.isLoading = data.loadingState === true
            account.isSigningIn = data.signingIn === true
            account.signInError = data.errorText || ""
            account.sessionNotice = data.noticeText || ""
            account.userEmail = data.user ? data.user.email : ""
            account.isLoggedIn = data.user !== undefined
            compare(shown(child("accountUnavailable")), data.unavailable)
            compare(shown(child("accountLoading")), data.loading)
            compare(shown(child("accountSignInForm")), data.form)
            compare(shown(child("accountBusy")), data.busy)
            compare(shown(child("accountError")), data.error)
            compare(shown(child("accountSignedIn")), data.signedIn)
            compare(shown(child("accountNotice")), data.notice)
            if (data.unavailable)
                compare(child("accountUnavailable").text, "Accounts are off: " + data.reason)
            if (data.error)
                compare(child("accountError").text, data.errorText)
            if (data.signedIn)
                compare(child("accountEmail").text, "anna@example.com")
            if (data.notice)
                compare(child("accountNotice").text, data.noticeText)
            if (data.busy) {
                verify(!child("accountSignInButton").enabled)
                verify(!child("accountEmailField").enabled)
            }
        }

        function test_noAccountManagerAtAll() {
            page.account = null
            verify(shown(child("accountUnavailable")))
            compare(child("accountUnavailable").text, "Accounts are off.")
            verify(!shown(child("accountSignInForm")))
        }

        function test_signInHandsTheFieldsOver() {
            const button = child("accountSignInButton")
            verify(!button.enabled)
            child("accountEmailField").text = "anna@example.com"
            verify(!button.enabled)
            child("accountPasswordField").text = "hunter22"
            compare(child("accountPasswordField").echoMode, TextInput.Password)
            verify(button.enabled)
            mouseClick(button)
            compare(account.signIns, [["anna@example.com", "hunter22"]])
            // While it works the button takes no second click.
            verify(!button.enabled)
            mouseClick(button)
            compare(account.signIns.length, 1)

            // Signed in: the password does not stay in the field.
            account.isSigningIn = false
            account.userEmail = "anna@example.com"
            account.isLoggedIn = true
            compare(child("accountPasswordField").text, "")
        }

        function test_signOutButton() {
            account.userEmail = "anna@example.com"
            account.isLoggedIn = true
            mouseClick(child("accountSignOutButton"))
            compare(account.signOuts, 1)
        }
    }
}
