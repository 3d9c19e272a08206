#pragma once
// The regular-expression engine of both routers: a thin wrapper over PCRE2.
//
// Matching always starts at the first character of the text and never
// searches further in; a "$" as the last character of an expression means the
// very end of the text (a trailing line end does not count). Each match runs
// under a work bound, and hitting the bound counts as no match, so a hostile
// path cannot make a lookup run for long.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirn {

class Regex {
 public:
  // Compiles `expression`, or returns nothing when it does not compile.
  static std::optional<Regex> compile(std::string_view expression);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the expression matches at the start of `text`. The group
  // positions of a successful match are kept for group().
  bool match(std::string_view text);

  // All non-overlapping matches, left to right; where none starts the scan
  // moves on by one character.
  std::vector<std::string> find_all(std::string_view text) const;

  // `text` with every match of find_all replaced by what `replacement`
  // returns for (whole text, match start, match end).
  std::string replace(std::string_view text,
                      const std::function<std::string(std::string_view, std::size_t, std::size_t)>&
                          replacement) const;

  // Text the named group captured in the most recent successful match(), or
  // empty. The view points into the text passed to that match().
  std::string_view group(std::string_view name) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lirn
