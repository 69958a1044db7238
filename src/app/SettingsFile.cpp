#include "SettingsFile.h"

#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace velmora {

SettingsMove moveFormerSettings(const QString& former, const QString& current, QString* why) {
    if (!QFileInfo::exists(former)) return SettingsMove::NothingToMove;
    if (QFileInfo::exists(current)) return SettingsMove::KeptCurrent;
    // QFile::rename refuses an existing target, so a second instance starting at the same moment cannot
    // overwrite what the first one moved.
    QFile file(former);
    if (!file.rename(current)) {
        if (why) *why = file.errorString();
        return SettingsMove::Failed;
    }
    return SettingsMove::Moved;
}

void adoptFormerSettings() {
    // The file every QSettings() of this process reads; the former one sat beside it, in the
    // organisation's folder.
    const QString current = QSettings().fileName();
    const QString former = QFileInfo(current).dir().filePath(QStringLiteral("VelmoraMac.conf"));
    QString why;
    switch (moveFormerSettings(former, current, &why)) {
    case SettingsMove::Moved:
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Moved the settings from %1 to %2").arg(former, current);
        break;
    case SettingsMove::Failed:
        qCInfo(lcApp).noquote()
            << QStringLiteral("[App] Cannot move the settings from %1 to %2: %3").arg(former, current, why);
        break;
    case SettingsMove::NothingToMove:
    case SettingsMove::KeptCurrent:
        break;
    }
}

} // namespace velmora
