#pragma once

#include <QString>

namespace velmora {

// What became of the settings file written under the program's former name.
enum class SettingsMove {
    NothingToMove, // there is no file under the former name
    KeptCurrent,   // a file under the current name exists already: neither file is touched
    Moved,         // the former file now has the current name
    Failed,        // it could not be moved; it stays where it was
};

// Earlier releases called the program VelmoraMac, so their settings live in VelmoraMac.conf. Renames
// `former` to `current` when `current` does not exist yet, so nothing the user set is lost; an existing
// `current` is never overwritten. On Failed, why says why.
SettingsMove moveFormerSettings(const QString& former, const QString& current, QString* why);

// For the application, once its organisation and application names are set and before any setting is
// read: moves the former name's file beside the one QSettings() now reads, and logs a move or a failure.
void adoptFormerSettings();

} // namespace velmora
