#pragma once
// Telling the application's answer observer (Lirn::on_answer) of an answer
// written: the same record whether the handler returned the answer or gave
// it later through a Reply (lirn/server/deferred_answers.cpp).

#include <cstdint>
#include <string_view>

#include "lirn/core/answer_record.h"

namespace lirn {

class Lirn;

// The status of an answer's bytes ("HTTP/1.1 404 ..." gives 404); 0 when
// they do not begin with a status line.
std::int32_t answer_status(std::string_view answer);

// Calls the observer with `record`. An observer that throws must not take
// the loop down: what it throws is reported with a line and dropped.
void report_answer(const Lirn& app, const AnswerRecord& record);

}  // namespace lirn
