#pragma once

// What the end-to-end benchmarks share: a changed square's colour told apart after coding, and percentiles.

#include <QColor>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velmora::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A probed colour close enough to the one drawn (the codec blurs and shifts it a little).
inline bool nearColour(const QColor& seen, uint32_t rgb) {
    const QColor want(QRgb(rgb | 0xff000000u));
    return std::abs(seen.red() - want.red()) < 48 && std::abs(seen.green() - want.green()) < 48 &&
           std::abs(seen.blue() - want.blue()) < 48;
}

} // namespace velmora::bench
