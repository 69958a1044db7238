#include "encode/DetailGovernor.h"

#include <algorithm>

namespace velmora {

void DetailGovernor::setFrameRateCap(int fps) {
    m_budget =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kBudgetShare / std::max(1, fps)));
}

bool DetailGovernor::encoded(Duration took) {
    // A running average over the last few pictures: one slow picture (a keyframe) is not a trend.
    const double ns = double(took.count());
    m_pictures = std::min(m_pictures + 1, kAveragedPictures);
    m_averageNs += (ns - m_averageNs) / m_pictures;
    const double budget = double(m_budget.count());
    if (m_sinceRaised >= 0) ++m_sinceRaised;

    if (!m_lowered) {
        if (m_pictures < kAveragedPictures || m_averageNs <= budget) return false;
        // Lowered again soon after returning: the picture needs the lower detail, wait longer next time.
        if (m_sinceRaised >= 0 && m_sinceRaised < m_calmNeeded)
            m_calmNeeded = std::min(2 * m_calmNeeded, kMaxCalmPictures);
        m_lowered = true;
        m_calmPictures = 0;
        return true;
    }
    m_calmPictures = m_averageNs < kCalmShare * budget ? m_calmPictures + 1 : 0;
    if (m_calmPictures < m_calmNeeded) return false;
    m_lowered = false;
    m_sinceRaised = 0;
    return true;
}

} // namespace velmora
