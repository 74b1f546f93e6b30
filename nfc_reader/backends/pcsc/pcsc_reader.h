#pragma once

#include "nfc_reader/backends/pcsc/pcsc_api.h"
#include "nfc_reader/reader_backend.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

struct FeedbackPlan;

// A contactless reader behind the system's PC/SC service. One attempt per
// read: connect, GET UID, disconnect with the card unpowered. A card that gave
// no UID is not powered again until its state at the reader changes.
class PcscReader final : public ReaderBackend {
public:
    // `wanted`: part of the name of the reader to use (see choose_pcsc_reader).
    explicit PcscReader(std::string wanted = {});
    explicit PcscReader(pcsc::PcscApi& api, std::string wanted = {});

    bool open() override;
    std::optional<std::string> read_card(double timeout) override;
    void close() override;
    std::string display_name() const override { return reader_name_; }
    // Blocks in the service (SCardGetStatusChange) until the chosen reader's
    // card state or the reader list changes, or `until`; with no reader, on
    // the reader list alone. Ended by interrupt().
    bool wait_for_card_change(std::chrono::steady_clock::time_point until) override;
    // Cancels until a wait under way has returned: the service ignores a
    // cancel that comes before the wait has really begun.
    void interrupt() noexcept override;
    // Light and buzzer where the reader's make has commands for them
    // (reader_makes.h): through the card's connection while a card lies
    // there, else as an escape on a direct connection. A route the reader
    // answers with an error is not tried again until the reader is listed
    // anew (unplugged and back, or the service restarted); logged once.
    void signal(ReaderSignal signal) override;
    void wake() noexcept override;

private:
    bool establish();
    bool choose_reader();
    bool reopen();
    std::optional<pcsc::Word> card_state_now();
    bool still_unanswered();

    enum class Look { changed, unchanged, failed };
    Look look(std::span<pcsc::ReaderState> states);
    pcsc::Result wait_cancellably(pcsc::Word timeout_ms, std::span<pcsc::ReaderState> states);
    bool keep_states(std::span<const pcsc::ReaderState> states);
    void expect_known(std::span<pcsc::ReaderState> states) const;

    pcsc::OwnedCard connect();
    std::optional<std::string> get_uid(pcsc::OwnedCard card, pcsc::Word protocol);
    pcsc::Result check(pcsc::Result result) noexcept;

    enum class Route { card, escape };
    pcsc::OwnedReaderConnection connect_for_feedback(pcsc::Word share, pcsc::Word protocols, pcsc::Word& protocol,
                                                     pcsc::Result& result);
    void send_plan(pcsc::Card card, pcsc::Word protocol, Route route, const FeedbackPlan& plan);
    void give_up(Route route, const std::string& why);

    pcsc::PcscApi* api_;
    std::string wanted_;
    pcsc::OwnedContext context_;
    std::string reader_name_;
    // Whether the service listed reader_name_ at the last look; without it a
    // read only lists the readers again, and a wait waits on the list.
    bool reader_listed_ = false;
    pcsc::Word protocol_ = 0;
    // Presence and event count of a card that answered without a UID.
    std::optional<pcsc::Word> unanswered_;
    // Set when a wait ran out with no card and nothing changed: the next read
    // has nothing to find and skips the connects and the new context.
    bool nothing_came_ = false;
    // Routes of feedback the chosen reader answered with an error.
    bool card_route_unable_ = false;
    bool escape_route_unable_ = false;

    // Last states seen by a wait, for the reader `known_reader_` (empty: none
    // listed) and for the reader list; what the next wait waits to change.
    std::string known_reader_;
    bool states_known_ = false;
    pcsc::Word known_card_state_ = SCARD_STATE_UNAWARE;
    pcsc::Word known_list_state_ = SCARD_STATE_UNAWARE;

    // Guards the latch and the context of a wait under way against
    // interrupt(), which runs on the closing thread.
    std::mutex wait_lock_;
    std::condition_variable wait_ended_;
    bool interrupted_ = false;
    bool woken_ = false;  // wake(): the next wait ends at once
    std::optional<pcsc::Context> waiting_on_;
};

// The reader to use: the first whose name contains `wanted` (case-insensitive)
// when that is set and one does; else the first whose name holds a preferred
// word, else the first listed. A name with the word "SAM" (the contact slot
// of a dual-interface reader, for security modules, never a card) is chosen
// only when no other fits.
std::string choose_pcsc_reader(const std::vector<std::string>& readers, const std::string& wanted = {});
// Whether `name` contains `part`, case-insensitive (ASCII).
bool names_reader(const std::string& name, const std::string& part);

} // namespace orvane
