// The settings file of the program's former name (VelmoraMac.conf) moved to the current one, and never
// over it.
#include "SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Runs moveFormerSettings() on real files in temporary directories and checks its result, its
// error text and what is left on disk. write() lays out the starting files and contents() reads
// them back afterwards. contents() gives an empty array for a file it cannot open, so it is
// compared only with non-empty texts, where a lost file shows up as a difference.
QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASSERT_TRUE returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test too. The folder must already exist; the file is closed on return, before the move
// looks at it.
void write(const QString& file, const QByteArray& text) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
    f.write(text);
}

TEST(SettingsFile, MovesTheFormerFileOnlyWhereNoCurrentOneExists) {
    const QByteArray formerText = "[General]\nautoCreateDisplay=false\nvirtualDisplayX=1440\n";
    const QByteArray currentText = "[General]\nautoCreateDisplay=true\n";
    struct Case {
        const char* name;
        bool former;
        bool current;
        SettingsMove result;
    };
    const Case cases[] = {
        {"first start after the rename", true, false, SettingsMove::Moved},
        {"both files: the current one stays", true, true, SettingsMove::KeptCurrent},
        {"only the current file", false, true, SettingsMove::NothingToMove},
        {"a first start ever", false, false, SettingsMove::NothingToMove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop so that no case finds files left by the one before.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString former = dir.filePath("VelmoraMac.conf");
        const QString current = dir.filePath("Velmora.conf");
        if (c.former) {
            ASSERT_NO_FATAL_FAILURE(write(former, formerText));
        }
        if (c.current) {
            ASSERT_NO_FATAL_FAILURE(write(current, currentText));
        }

        QString why;
        EXPECT_EQ(moveFormerSettings(former, current, &why), c.result);
        // Keeping the current file or finding nothing to move is no error, so the text stays empty
        // in all four cases.
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        if (c.result == SettingsMove::Moved) {
            EXPECT_FALSE(QFile::exists(former));
            // What the user set is read back under the current name.
            QSettings moved(current, QSettings::IniFormat);
            // The fallback is true, so a false can only come from the moved file.
            EXPECT_FALSE(moved.value("autoCreateDisplay", true).toBool());
            EXPECT_EQ(moved.value("virtualDisplayX").toInt(), 1440);
        } else {
            EXPECT_EQ(QFile::exists(former), c.former);
            EXPECT_EQ(QFile::exists(current), c.current) << "no file is made where there was none";
            if (c.former) {
                EXPECT_EQ(contents(former), formerText);
            }
            if (c.current) {
                // The two texts differ in autoCreateDisplay, so a current file overwritten by the
                // former one would be noticed.
                EXPECT_EQ(contents(current), currentText);
            }
        }
    }
}

TEST(SettingsFile, AFailedMoveSaysWhyAndLeavesTheFormerFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString former = dir.filePath("VelmoraMac.conf");
    ASSERT_NO_FATAL_FAILURE(write(former, "[General]\nautoCreateDisplay=false\n"));
    // A folder that does not exist cannot take the file.
    const QString current = dir.filePath("missing/Velmora.conf");
    QString why;
    EXPECT_EQ(moveFormerSettings(former, current, &why), SettingsMove::Failed);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(contents(former), QByteArray("[General]\nautoCreateDisplay=false\n"));
}

} // namespace
