/*
 * Parses the status from an answer's bytes and passes records to the application's observer.
 */
#include "lirn/server/answer_report.h"

#include "lirn/app.h"
#include "lirn/io/console.h"

namespace lirn {

std::int32_t answer_status(std::string_view answer) {
  if (answer.size() < 12) return 0;
  std::int32_t status = 0;
  // The digits follow the nine bytes of "HTTP/1.1 "; for 404, status grows 4, 40, 404.
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

void report_answer(const Lirn& app, const AnswerRecord& record) {
  try {
    app.answer_observer(record);
  } catch (...) {
    io::console_line(io::ConsoleStream::err, "[lirn] The answer observer threw; ignored\n");
  }
}

}  // namespace lirn
