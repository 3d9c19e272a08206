#include "lirn/routing/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <utility>

namespace lirn {
namespace {

// Work bounds of one match attempt. The match limit caps the backtracking
// steps (the JIT counts its own way but honours it too); the depth limit caps
// nested backtracking in the interpreter and with it the heap the interpreter
// takes. A route match needs a few hundred steps, while (a+)+$ against a long
// run of "a" would need billions: the bound turns that into a quick no-match.
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 1000;

// Every expression is start-anchored and "$" means the very end of the text.
// Bytes are bytes: UTF and Unicode properties stay off even if the expression
// asks for them with (*UTF) or (*UCP), and "." matches any byte, line ends included.
constexpr std::uint32_t kCompileOptions =
    PCRE2_ANCHORED | PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

// pcre2_match wants a pointer even for an empty text; an empty view may hold null.
PCRE2_SPTR subject_of(std::string_view text) {
  static constexpr char kEmpty[] = "";
  return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : kEmpty);
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // `kept` holds the groups of the most recent successful match(); `scratch`
  // takes each new attempt and is swapped in only when it succeeds.
  pcre2_match_data* kept = nullptr;
  pcre2_match_data* scratch = nullptr;
  bool has_match = false;
  const char* last_subject = nullptr;
  // Group name to number, read once from the name table so that group()
  // needs no NUL-terminated copy of the name. Duplicate names (?J) appear
  // once per group, in the table's order.
  std::vector<std::pair<std::string, std::uint32_t>> names;

  ~Impl() {
    pcre2_match_data_free(scratch);
    pcre2_match_data_free(kept);
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  // One attempt anchored at `offset` into `data`: the number of set pairs, or
  // 0 or less for no match, a hit work bound or any other error.
  int run(std::string_view text, std::size_t offset, pcre2_match_data* data) const {
    return pcre2_match(code, subject_of(text), text.size(), offset, 0, data, context);
  }

  // Calls on_match(start, end) for every match of the left-to-right scan.
  template <typename OnMatch>
  void scan(std::string_view text, OnMatch&& on_match) const {
    MatchDataPtr data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      if (run(text, pos, data.get()) <= 0) {
        ++pos;
        continue;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      std::size_t start = ovector[0];
      std::size_t end = ovector[1] < start ? start : ovector[1];
      on_match(start, end);
      // An empty match would be found again at the same place: step past it.
      pos = end > pos ? end : pos + 1;
    }
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view expression) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto impl = std::make_unique<Impl>();
  impl->code = pcre2_compile(subject_of(expression), expression.size(), kCompileOptions,
                             &error_code, &error_offset, nullptr);
  if (impl->code == nullptr) return std::nullopt;
  // Without JIT support (or when it fails) pcre2_match runs the interpreter.
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);

  impl->context = pcre2_match_context_create(nullptr);
  impl->kept = pcre2_match_data_create_from_pattern(impl->code, nullptr);
  impl->scratch = pcre2_match_data_create_from_pattern(impl->code, nullptr);
  if (impl->context == nullptr || impl->kept == nullptr || impl->scratch == nullptr) {
    return std::nullopt;
  }
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);

  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < name_count && table != nullptr; ++i) {
    // Each entry: the group number in two bytes, then the NUL-terminated name.
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::uint32_t number = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  return Regex(std::move(impl));
}

bool Regex::match(std::string_view text) {
  if (!impl_) return false;
  if (impl_->run(text, 0, impl_->scratch) <= 0) return false;
  std::swap(impl_->kept, impl_->scratch);
  impl_->has_match = true;
  impl_->last_subject = reinterpret_cast<const char*>(subject_of(text));
  return true;
}

std::vector<std::string> Regex::find_all(std::string_view text) const {
  std::vector<std::string> found;
  if (!impl_) return found;
  impl_->scan(text, [&](std::size_t start, std::size_t end) {
    found.emplace_back(text.substr(start, end - start));
  });
  return found;
}

std::string Regex::replace(std::string_view text,
                           const std::function<std::string(std::string_view, std::size_t,
                                                           std::size_t)>& replacement) const {
  if (!impl_) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  impl_->scan(text, [&](std::size_t start, std::size_t end) {
    out.append(text.substr(copied, start - copied));
    out.append(replacement(text, start, end));
    copied = end;
  });
  out.append(text.substr(copied));
  return out;
}

std::string_view Regex::group(std::string_view name) const {
  if (!impl_ || !impl_->has_match) return {};
  const std::uint32_t pairs = pcre2_get_ovector_count(impl_->kept);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->kept);
  for (const auto& [group_name, number] : impl_->names) {
    if (group_name != name || number >= pairs) continue;
    PCRE2_SIZE start = ovector[2 * number];
    PCRE2_SIZE end = ovector[2 * number + 1];
    if (start == PCRE2_UNSET || end < start) continue;  // a duplicate name may be set elsewhere
    return std::string_view(impl_->last_subject + start, end - start);
  }
  return {};
}

}  // namespace lirn
