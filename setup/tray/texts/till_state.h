#pragma once

// What the till's state is, as the icon draws it and the tooltip says it.
namespace orvane {

enum class TillState {
    ready,      // a reader, nothing waiting
    waiting,    // scan reports kept in the outbox, waiting to be delivered
    attention,  // the reader does not answer, or the outbox cannot be had
    no_reader,  // no real reader found: the simulated one runs
};

inline constexpr TillState kTillStates[] = {TillState::ready, TillState::waiting, TillState::attention,
                                            TillState::no_reader};

} // namespace orvane
