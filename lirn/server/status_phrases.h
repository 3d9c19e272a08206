#pragma once
// The reason phrases of listen(ServerSettings)' status lines: those of the
// IANA HTTP Status Code registry (RFC 9110, section 15, and the codes
// registered since, by RFC 2518, 3229, 4918, 5842, 6585, 7725, 8297,
// 8470 and 2774). The phrase is informational only (RFC 9112, section 4:
// a client ignores it), but it is what people read in logs and tools.

#include <cstdint>
#include <string_view>

namespace lirn {

// The registered phrase of `code`. A code the registry does not name (or
// names only as unused, 306 and 418) gets the name of its class, the
// registry's own: "Informational", "Success", "Redirection", "Client
// Error" or "Server Error", as a client treats an unknown code as the x00
// of its class (RFC 9110, section 15). 600-999 belong to no class:
// "Unknown".
std::string_view registered_status_text(std::int32_t code);

}  // namespace lirn
