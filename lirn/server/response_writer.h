#pragma once
// Turns a finished Context and the handler's Response into the exact bytes
// of one HTTP/1.1 answer.

#include <cstdint>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/platform/response_buffer.h"
#include "lirn/server/server_config.h"

namespace lirn {

// Writes the answer into `res` and sends it; asks for the connection to be
// closed when the answer says "Connection: close". Returns the send result.
int send_picoev_response(platform::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const PicoevConfig& config);

// The reason phrase of a status code; "Unknown" for codes outside the table.
std::string_view get_status_text(std::int32_t code);

// Writes the Connection line and, when keeping alive, the Keep-Alive line.
void write_connection_lines(platform::ResponseBuffer& res, bool keep_alive,
                            const PicoevConfig& config);

}  // namespace lirn
