/*
 * Turns a scale choice into a number, and into text and back, all from one table. A fixed choice
 * carries its scale in its row; Automatic is worked out from the browser's ratio or, without one,
 * the screen's shorter side.
 */
#include "display/DisplayScale.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
struct Spelling {
    DisplayScaleChoice choice;
    const char* text;
    const char* label;
    double scale; // 0: decided by the screen
};
constexpr Spelling kSpellings[] = {
    {DisplayScaleChoice::Automatic, "auto", "Automatic", 0},
    {DisplayScaleChoice::Normal, "1", "100 %", 1},
    {DisplayScaleChoice::Double, "2", "200 %", 2},
};

const Spelling& spellingOf(DisplayScaleChoice choice) {
    for (const Spelling& s : kSpellings)
        if (s.choice == choice) return s;
    // The first row, Automatic, also serves a value that no row lists.
    return kSpellings[0];
}
} // namespace

double DisplayScale::automatic(QSize pixels, std::optional<double> devicePixelRatio) {
    // A ratio that is present settles it: 1.5, NaN or infinity gives 1 without a look at the
    // pixels.
    if (devicePixelRatio) return std::isfinite(*devicePixelRatio) && *devicePixelRatio >= 2 ? 2 : 1;
    // 2048 x 1536 gives 2, as 1536 reaches 1400; 1920 x 1080 gives 1.
    return std::min(pixels.width(), pixels.height()) >= kDenseShorterSide ? 2 : 1;
}

double DisplayScale::resolve(DisplayScaleChoice choice, QSize pixels,
                             std::optional<double> devicePixelRatio) {
    const double chosen = spellingOf(choice).scale;
    return chosen > 0 ? chosen : automatic(pixels, devicePixelRatio);
}

QString DisplayScale::text(DisplayScaleChoice choice) {
    return QString::fromLatin1(spellingOf(choice).text);
}

std::optional<DisplayScaleChoice> DisplayScale::parse(const QString& text) {
    // The match is exact after trimming: " 2 " parses, "2.0" doesn't.
    for (const Spelling& s : kSpellings)
        if (text.trimmed() == QLatin1String(s.text)) return s.choice;
    return std::nullopt;
}

QString DisplayScale::label(DisplayScaleChoice choice) {
    return QString::fromLatin1(spellingOf(choice).label);
}

} // namespace velmora
