#pragma once

namespace orvane {

// Marks that a thread was left running inside a driver (a device that stopped
// answering). From then on the process must not end through static
// destruction, which could run while that thread is still in the driver.
void note_abandoned_thread() noexcept;
bool thread_was_abandoned() noexcept;

// The end of main() in both modes: returns `status` normally, or, once a
// thread was abandoned, flushes the standard streams and the logs and ends the
// process at once with `status`, without running destructors.
int end_process(int status);

} // namespace orvane
