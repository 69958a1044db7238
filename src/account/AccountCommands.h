#pragma once

#include <QString>
#include <cstdio>

namespace velmora::account {

class FirebaseApp;

// `velmora --sign-in EMAIL` with the project: reads the password from the input (without echo on a
// terminal), signs in and keeps the session in the Secret Service. 0 when the session was kept;
// otherwise the error is printed and the result is non-zero. Needs a running QCoreApplication.
int runSignIn(FirebaseApp& project, const QString& email, std::FILE* input = stdin);
// `velmora --sign-out` with the project: forgets the kept session. 0 unless the Secret Service could not
// be reached.
int runSignOut(const FirebaseApp& project);
// Either command without a project: prints why the account is off and returns the commands' status
// for it (2).
int reportAccountOff(const QString& why);

} // namespace velmora::account
