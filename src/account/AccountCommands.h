#pragma once

#include <QString>
#include <cstdio>

namespace velmora::account {

// `velmora --sign-in EMAIL`: reads the password from the input (without echo on a terminal), signs in
// and keeps the session in the Secret Service. 0 when the session was kept; otherwise the error is
// printed and the result is non-zero. Needs a running QCoreApplication.
int runSignIn(const QString& email, std::FILE* input = stdin);
// `velmora --sign-out`: forgets the kept session. 0 unless the Secret Service could not be reached.
int runSignOut();

} // namespace velmora::account
