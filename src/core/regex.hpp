#pragma once
// Regular expressions over UTF-8 text (PCRE2, UTF + UCP, LF newlines), compiled
// once. "\s" and "\S" mean the system's full white-space set; "\d" any Unicode
// decimal digit. Offsets are byte offsets into the subject.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace plinvar::regex {

struct RegexError : error::Error {
    using error::Error::Error;
};
// A match ran past its work budget (backtracking, memory or time): the call
// fails instead of hanging. A kind of RegexError, so callers treat it alike.
struct RegexBudgetError : RegexError {
    using RegexError::RegexError;
};

// Every call (search, match, fullmatch, and a whole find_all, sub, sub_fn or
// split over one subject) gets a budget of CPU time, 3 seconds by default plus
// half a second per MiB of subject, on top of PCRE2's backtracking, depth and
// heap limits per match. This sets another base budget for the calls of the
// current thread while it lives.
class WorkBudget {
public:
    explicit WorkBudget(double seconds);
    ~WorkBudget();
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

private:
    double saved_;
};

enum Flags : unsigned {
    NONE = 0,
    ICASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
    VERBOSE = 1u << 3,
};

struct Match {
    // groups[0] is the whole match; an unset group has matched == false.
    struct Group {
        bool matched = false;
        size_t start = 0, end = 0;
        std::string text;
    };
    std::vector<Group> groups;
    const std::string& str(size_t i = 0) const { return groups.at(i).text; }
    bool has(size_t i) const { return i < groups.size() && groups[i].matched; }
    size_t start(size_t i = 0) const { return groups.at(i).start; }
    size_t end(size_t i = 0) const { return groups.at(i).end; }
    // Named group by name; empty string when unset.
    std::string named(std::string_view name) const;
    std::vector<std::pair<std::string, size_t>> names;  // name -> group index
};

class Regex {
public:
    explicit Regex(std::string_view pattern, unsigned flags = NONE);  // throws RegexError
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
    std::optional<Match> match(std::string_view subject) const;      // anchored at start
    std::optional<Match> fullmatch(std::string_view subject) const;  // whole subject
    std::vector<Match> find_all(std::string_view subject) const;
    // Replacement text supports \1..\9, \g<n>, \g<name>, \\ as in common regex tools.
    std::string sub(std::string_view subject, std::string_view repl, size_t count = 0) const;
    std::string sub_fn(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                       size_t count = 0) const;
    std::vector<std::string> split(std::string_view subject, size_t maxsplit = 0) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

// Escape every regex metacharacter of a literal.
std::string escape(std::string_view literal);

}  // namespace plinvar::regex
