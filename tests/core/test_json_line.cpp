#include "nfc_reader/common/json_line.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;

struct LineCase {
    const char* title;
    friend std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.title; }
    // An ordered_json keeps members as they were added; the plain json type of the library would
    // sort them by key.
    ordered_json value;
    const char* line;
};

class JsonLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(JsonLine, WritesTheOneLineForm) { EXPECT_EQ(orvane::json_line(GetParam().value), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Values, JsonLine,
    ::testing::Values(
        LineCase{"Ascii", {{"type", "scan"}, {"uid", "04:A1:B2:C3"}}, R"({"type": "scan", "uid": "04:A1:B2:C3"})"},
        LineCase{"MembersKeepTheirOrder",
                 {{"type", "status"}, {"reader", "x"}, {"readerType", "mock"}},
                 R"({"type": "status", "reader": "x", "readerType": "mock"})"},
        LineCase{"LowerCaseUtf16Escapes",
                 {{"reader", "Simulirani čitač"}, {"x", "Greška"}},
                 R"({"reader": "Simulirani \u010dita\u010d", "x": "Gre\u0161ka"})"},
        LineCase{"EmojiAsSurrogatePair", {{"e", "✅ 😀"}}, R"({"e": "\u2705 \ud83d\ude00"})"},
        LineCase{"QuoteAndBackslash", {{"q", "a\"b\\c/"}}, R"({"q": "a\"b\\c/"})"},
        LineCase{"ControlCharacters", {{"c", "\n\r\t\b\f\x01\x1f"}}, R"({"c": "\n\r\t\b\f\u0001\u001f"})"},
        LineCase{"Null", {{"type", "scan"}, {"uid", nullptr}}, R"({"type": "scan", "uid": null})"},
        LineCase{"NonAsciiKey", {{"ključ", 1}}, R"({"klju\u010d": 1})"},
        LineCase{"InvalidUtf8Replaced", {{"unknown", "\xFF"}}, R"({"unknown": "\ufffd"})"},
        LineCase{"NestedAndOtherTypes",
                 {{"a", {1, true, 2.5}}, {"o", {{"k", false}}}, {"e", ordered_json::object()}},
                 R"({"a": [1, true, 2.5], "o": {"k": false}, "e": {}})"}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

} // namespace
