#pragma once

// The kinds of reader the program knows, each with the text the bridge sends as
// its readerType and the emoji the tray shows for it: kept together so that a
// new kind cannot get one without the other.

#include <string_view>

namespace orvane {

enum class ReaderKind { none, pcsc, usb, bluetooth, mock };

struct ReaderKindInfo {
    ReaderKind kind;
    std::string_view code;  // readerType
    std::string_view icon;
};

inline constexpr ReaderKindInfo kReaderKinds[] = {
    {ReaderKind::none, "none", "❓"},
    {ReaderKind::pcsc, "pcsc", "🖥️"},
    {ReaderKind::usb, "usb", "🔌"},
    {ReaderKind::bluetooth, "bluetooth", "📡"},
    {ReaderKind::mock, "mock", "🧪"},
};

constexpr const ReaderKindInfo& reader_kind_info(ReaderKind kind) {
    for (const auto& info : kReaderKinds)
        if (info.kind == kind) return info;
    return kReaderKinds[0];
}

constexpr std::string_view reader_kind_code(ReaderKind kind) { return reader_kind_info(kind).code; }
constexpr std::string_view reader_kind_icon(ReaderKind kind) { return reader_kind_info(kind).icon; }

// The kind a readerType text names; none for a text no kind has.
constexpr ReaderKind reader_kind_of(std::string_view code) {
    for (const auto& info : kReaderKinds)
        if (info.code == code) return info.kind;
    return ReaderKind::none;
}

} // namespace orvane
