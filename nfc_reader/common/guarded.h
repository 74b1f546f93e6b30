#pragma once

// The one way to keep an error from escaping: run the work, and when it throws,
// log one line naming the step and answer a fallback instead.

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

namespace orvane {

// Where a guarded step logs: reader_log or another accessor of the same shape,
// asked only when something failed.
using LogSource = std::shared_ptr<spdlog::logger> (*)();

namespace detail {

// A failure to log the failure is dropped: there is nowhere left to tell it.
inline void log_escaped(LogSource log, std::string_view tag, const char* what) noexcept {
    try {
        log()->debug("{}: {}", tag, log_safe(what));
    } catch (...) {
    }
}

inline void log_current(LogSource log, std::string_view tag) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log_escaped(log, tag, e.what());
    } catch (...) {
        log_escaped(log, tag, "unknown error");
    }
}

} // namespace detail

// What `body` answers; `fallback` when it throws.
template <typename Result, typename Body>
Result guarded(LogSource log, std::string_view tag, Result fallback, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        detail::log_current(log, tag);
    }
    return fallback;
}

// For work that answers nothing: never throws, so close paths and noexcept
// functions use it too.
template <typename Body>
void guarded(LogSource log, std::string_view tag, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        detail::log_current(log, tag);
    }
}

// The same on the reader backends' debug log.
template <typename Result, typename Body>
Result guarded(std::string_view tag, Result fallback, Body&& body) {
    return guarded(reader_log, tag, std::move(fallback), std::forward<Body>(body));
}

template <typename Body>
void guarded(std::string_view tag, Body&& body) noexcept {
    guarded(reader_log, tag, std::forward<Body>(body));
}

} // namespace orvane
