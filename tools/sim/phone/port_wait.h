// The library's port wait in the simulator's terms, from the catalogue's schedule.
#pragma once

#include <catalogue.h>

#include <iterator>

namespace sim {

// The library's port wait, as its catalogue holds it: a quick phase of queries 20 ms apart, then
// a slow one 100 ms apart, about 100 s in all; the last query comes one slow pause before the
// end.
inline constexpr const auto& kQuickPhase = quarnel::contract::kPortWait[0];
inline constexpr const auto& kSlowPhase = quarnel::contract::kPortWait[1];
static_assert(std::size(quarnel::contract::kPortWait) == 2, "the wait's text names two phases");
inline constexpr unsigned kWaitQueries = kQuickPhase.attempts + kSlowPhase.attempts;
inline constexpr long long kQuickPauseUs = kQuickPhase.pause_us;
inline constexpr long long kSlowPauseUs = kSlowPhase.pause_us;
inline constexpr long long kWaitUs =
    static_cast<long long>(quarnel::contract::port_wait_total_us());
inline constexpr long long kLastQueryUs = kWaitUs - kSlowPauseUs;

}  // namespace sim
