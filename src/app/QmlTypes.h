#pragma once

// The libraries' types the views hold, registered in the application's QML module. The libraries stay
// free of QML (the headless build, the tools and their tests link them without it), so the types are
// declared to QML here rather than in their own headers.
#include "account/AccountStatus.h"
#include "display/DisplayStatus.h"
#include "link/LinkStatus.h"
#include "wifi/WiFiTrust.h"

#include <QtQml/qqml.h>

namespace velmora {

struct LinkStatusForeign {
    Q_GADGET
    QML_FOREIGN(velmora::LinkStatus)
    QML_NAMED_ELEMENT(LinkStatus)
    QML_UNCREATABLE("made by the application")
};

struct DisplayStatusForeign {
    Q_GADGET
    QML_FOREIGN(velmora::DisplayStatus)
    QML_NAMED_ELEMENT(DisplayStatus)
    QML_UNCREATABLE("made by the application")
};

struct WiFiTrustForeign {
    Q_GADGET
    QML_FOREIGN(velmora::WiFiTrust)
    QML_NAMED_ELEMENT(WiFiTrust)
    QML_UNCREATABLE("made by the application")
};

struct AccountStatusForeign {
    Q_GADGET
    QML_FOREIGN(velmora::account::AccountStatus)
    QML_NAMED_ELEMENT(AccountStatus)
    QML_UNCREATABLE("made by the application")
};

struct AccountUserForeign {
    Q_GADGET
    QML_FOREIGN(velmora::account::AccountUser)
    QML_NAMED_ELEMENT(AccountUser)
    QML_UNCREATABLE("made by the account session")
};

} // namespace velmora
