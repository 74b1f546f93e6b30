#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvane {

// What the reader tells the person at it once the fate of their scan is
// known: taken by the service, kept for later, or not taken.
enum class ReaderSignal { taken, kept, refused };

// The one operations interface every reader kind implements. No error escapes
// it: a failure ends in false (open) or nothing (read_card).
class ReaderBackend {
public:
    virtual ~ReaderBackend() = default;

    // Find a device of this kind and open it; sets the display name.
    virtual bool open() = 0;
    // UID text of the card at the reader, waiting at most `timeout` seconds.
    virtual std::optional<std::string> read_card(double timeout) = 0;
    // Release the device; never reports an error.
    virtual void close() = 0;
    // Name of the opened device, empty until open() succeeds.
    virtual std::string display_name() const = 0;
    // Called from another thread: ask a wait inside read_card to end at once,
    // so that closing never waits on a device that does not answer.
    virtual void interrupt() noexcept {}
    // Between the reads of a waiting scan: waits until the card state at the
    // reader may have changed, at most until `until`. False when this backend
    // cannot wait that way; the caller then paces its reads itself.
    virtual bool wait_for_card_change(std::chrono::steady_clock::time_point /*until*/) { return false; }
    // True once the device stopped answering and was given up: reads answer
    // nothing from then on. Safe from any thread.
    virtual bool lost() const { return false; }
    // A later look for a device of this kind (tray mode, every few seconds):
    // as open(), but cheap to repeat; it may skip what an earlier look of
    // this object already found unusable.
    virtual bool open_again() { return open(); }
    // Shows `signal` at the reader (light, beep) where its make has a
    // documented command for it; nothing elsewhere. Quick and bounded, and
    // never an error: a reader that answers one with an error is not asked
    // again while it stays attached.
    virtual void signal(ReaderSignal /*signal*/) {}
    // Called from another thread: ends a wait_for_card_change under way (or
    // the next one, when none is) early, once; unlike interrupt() the waits
    // after it are not affected.
    virtual void wake() noexcept {}
};

} // namespace orvane
