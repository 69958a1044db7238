#pragma once

#include <QSize>
#include <QString>
#include <optional>

namespace velmora {

// How large the desktop draws on the tablet's display. A Retina iPad has about 264 pixels an inch, twice a
// laptop's: at one desktop pixel a screen pixel its text is half the size anyone reads. The picture keeps
// the tablet's pixels whatever the choice; the display's logical size is its pixels divided by the scale.
enum class DisplayScaleChoice {
    Automatic, // 200 % where the screen is that dense, else 100 %
    Normal,    // 100 %
    Double,    // 200 %
};

struct DisplayScale {
    // A tablet whose shorter side has at least this many pixels has a dense screen (every Retina iPad).
    static constexpr int kDenseShorterSide = 1400;

    // The automatic choice for a screen of `pixels`: 2 when it is dense, else 1. A browser's
    // devicePixelRatio, when there is one, says so itself (2 or more: dense) and decides alone.
    static double automatic(QSize pixels, std::optional<double> devicePixelRatio = std::nullopt);
    // The scale the choice gives a screen of `pixels`.
    static double resolve(DisplayScaleChoice choice, QSize pixels,
                          std::optional<double> devicePixelRatio = std::nullopt);

    // "auto", "1", "2": how the settings file and --scale spell a choice.
    static QString text(DisplayScaleChoice choice);
    // The choice a text spells (surrounding spaces ignored); null for any other text.
    static std::optional<DisplayScaleChoice> parse(const QString& text);
    // "Automatic", "100 %", "200 %"
    static QString label(DisplayScaleChoice choice);
};

} // namespace velmora
