#pragma once
// Reading back the head of an answer already written, for the answer
// observer: what the application put on the answer, whichever way it was
// made (a handler, middleware, the error handler), is found in its bytes.

#include <string_view>

namespace lirn {

// The value of the first header line named `name` (compared without
// regard to case) in `answer`, the bytes of one answer from its status
// line on, with the spaces and tabs around it left out; empty when the
// head has no such line, or `name` is empty. Only the head is read: a body
// that looks like header lines is not.
std::string_view header_in_answer(std::string_view answer, std::string_view name);

}  // namespace lirn
