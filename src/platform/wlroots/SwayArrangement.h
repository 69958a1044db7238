#pragma once

#include "platform/DisplayConfiguration.h"
#include "platform/wlroots/SwayOutputs.h"

#include <functional>
#include <vector>

namespace velmora::wlroots {

class SwayIpc;

// Sway's outputs as GET_OUTPUTS last listed them, read again whenever asked (on Sway's events, after our
// own commands): never polled. Global coordinates have their origin at the main output's top-left: the
// first active output Velmora did not make. Main thread.
class SwayArrangement final : public DisplayConfiguration {
    Q_OBJECT

  public:
    // Answer: after the list was read; false with why when it could not be.
    using Refreshed = std::function<void(bool read, const QString& why)>;
    // The arrangement's command deadline.
    static constexpr int kApplyDeadlineMs = 3000;

    // isOurs: whether Velmora made an output (left out of the choice of the main output).
    SwayArrangement(SwayIpc& ipc, std::function<bool(const QString&)> isOurs);
    // A new connection to a Sway that took the place of the one before (restarted): its outputs are
    // read from it from now on.
    void reconnect(SwayIpc& ipc) { m_ipc = &ipc; }
    // Sway went away, and its outputs with it.
    void forget();

    std::vector<ActiveDisplay> activeDisplays(int maxCount = 10) const override;
    void applyOrigins(Origins origins, QObject* context, Answer answer) override;

    void refresh(QObject* context, Refreshed then = {});
    bool known() const { return m_known; }
    const std::vector<SwayOutput>& outputs() const { return m_outputs; }
    const SwayOutput* find(const QString& name) const;
    const SwayOutput* main() const;
    // An output's place in global coordinates; empty when it is not active.
    QRect globalRect(const SwayOutput& output) const;
    QPoint mainOrigin() const;
    // The box around every active output, in Sway's coordinates: what absolute pointer motion spans.
    QRect layoutBox() const;

  signals:
    // After every list read (changed or not): displays check that their output is still there.
    void read();

  private:
    SwayIpc* m_ipc;
    std::function<bool(const QString&)> m_isOurs;
    std::vector<SwayOutput> m_outputs;
    bool m_known = false;
};

} // namespace velmora::wlroots
