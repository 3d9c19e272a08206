/*
 * Builds a set of complete HTTP error answers as compile-time text and hands one out per error
 * code. Each answer is a string literal reached through a table whose order follows the enum, so a
 * lookup is one array index with no formatting or allocation. Compile-time checks compare every
 * table entry's stated body length with its real one, and the table's size with the enum.
 */
#include "lirn/http1/http_errors.h"

#include <array>
#include <cstddef>

namespace lirn::http1 {

namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "Bad Request\n";

constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 18\r\n"
    "\r\n"
    "Payload Too Large\n";

constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 32\r\n"
    "\r\n"
    "Request Header Fields Too Large\n";

constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 16\r\n"
    "\r\n"
    "Not Implemented\n";

constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 16\r\n"
    "\r\n"
    "Request Timeout\n";

constexpr std::string_view kExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "Expectation Failed\n";

constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "Content-Length: 20\r\n"
    "\r\n"
    "Service Unavailable\n";

// True when the announced Content-Length equals the bytes after the blank
// line, so a typo in the texts above fails the build instead of a client.
constexpr bool length_matches(std::string_view answer) {
  constexpr std::string_view kField = "Content-Length: ";
  const std::size_t field = answer.find(kField);
  const std::size_t blank = answer.find("\r\n\r\n");
  if (field == std::string_view::npos || blank == std::string_view::npos) return false;
  std::size_t announced = 0;
  // Reads decimal digits up to the CR that ends the field line: for "12" the value goes 0, 1, then
  // 1 * 10 + 2 = 12.
  for (std::size_t i = field + kField.size(); answer[i] != '\r'; ++i) {
    announced = announced * 10 + static_cast<std::size_t>(answer[i] - '0');
  }
  // The blank line's match starts at the CRLF ending the last field, so four bytes are skipped to
  // reach the body; kBadRequest has 12 left.
  return announced == answer.size() - (blank + 4);
}

// Indexed by HttpError, in its order.
constexpr std::array<std::string_view, 7> kCannedResponses = {
    kBadRequest,     kPayloadTooLarge,   kHeaderTooLarge,    kNotImplemented,
    kRequestTimeout, kExpectationFailed, kServiceUnavailable};
// Here 6 + 1 == 7. This relies on service_unavailable staying the last enumerator, and it compares
// sizes only: the order of the entries must be kept by hand.
static_assert(static_cast<std::size_t>(HttpError::service_unavailable) + 1 ==
              kCannedResponses.size());

constexpr bool all_lengths_match() {
  for (const std::string_view answer : kCannedResponses) {
    if (!length_matches(answer)) return false;
  }
  return true;
}
static_assert(all_lengths_match());

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The index is not
// range-checked: `error` must be a declared enumerator.
std::string_view canned_response(HttpError error) {
  return kCannedResponses[static_cast<std::size_t>(error)];
}

}  // namespace lirn::http1
