#pragma once
// Patterns and small readers shared by the script library's source files.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace plinvar::script_lib::detail {

const regex::Regex& ENDS_SENTENCE();
const regex::Regex& RE_SECTION();
const regex::Regex& RE_SCRIPT();
const regex::Regex& RE_DUR();
const regex::Regex& RE_SHOT();
const regex::Regex& RE_CAPTION();
const regex::Regex& RE_VOICE();
const regex::Regex& RE_SHOTHEAD();
const regex::Regex& RE_APPENDIX();
const regex::Regex& RE_NUMBERED();
const regex::Regex& RE_META();

// Every Unicode decimal digit replaced by its ASCII digit.
std::string ascii_digits(std::string_view s);
// A captured run of digits (any script) as a number.
double read_number(std::string_view digits);
// A beat's voice, else its caption (first non-empty as stored), trimmed.
std::string spoken(const json::Value& beat);
// A text member of an object; "" when absent or not a text.
std::string str_of(const json::Value& obj, const char* key);

}  // namespace plinvar::script_lib::detail
