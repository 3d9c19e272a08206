// The start line names what is served: listen(settings) says when every
// interface is, while listen(":port") keeps the line it always printed.

#include <gtest/gtest.h>

#include <string>

#include "lirn/lirn.h"
#include "lirn/server/start_line.h"

namespace lirn {
namespace {

TEST(StartLine, NamesWhatIsServed) {
  struct Case {
    const char* host;
    int threads;
    bool service;
    const char* line;
  };
  const Case cases[] = {
      // listen(":port") and listen_picoev_with_config(), as they always printed it.
      {"", 1, false, "[lirn] Listening on http://127.0.0.1:9999/ (picoev)\n"},
      {"127.0.0.1", 1, false, "[lirn] Listening on http://127.0.0.1:9999/ (picoev)\n"},
      {"::1", 1, false, "[lirn] Listening on http://[::1]:9999/ (picoev)\n"},
      // listen(settings).
      {"", 1, true,
       "[lirn] Listening on http://[::]:9999/ (picoev): every interface, IPv4 and IPv6; on this "
       "machine http://127.0.0.1:9999/\n"},
      {"", 4, true,
       "[lirn] Listening on http://[::]:9999/ (picoev, 4 threads): every interface, IPv4 and IPv6; "
       "on this machine http://127.0.0.1:9999/\n"},
      {"::", 2, true,
       "[lirn] Listening on http://[::]:9999/ (picoev, 2 threads): every interface, IPv4 and IPv6; "
       "on this machine http://127.0.0.1:9999/\n"},
      {"0.0.0.0", 1, true,
       "[lirn] Listening on http://0.0.0.0:9999/ (picoev): every IPv4 interface; on this machine "
       "http://127.0.0.1:9999/\n"},
      {"127.0.0.1", 1, true, "[lirn] Listening on http://127.0.0.1:9999/ (picoev)\n"},
      {"192.168.1.5", 8, true,
       "[lirn] Listening on http://192.168.1.5:9999/ (picoev, 8 threads)\n"},
      {"::1", 1, true, "[lirn] Listening on http://[::1]:9999/ (picoev)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_line(c.host, 9999, c.threads, c.service), c.line)
        << "host \"" << c.host << "\", " << c.threads << " threads, service " << c.service;
  }
}

// What the two ways of serving every interface really print (stopped
// before they start, so each returns once its line is out).
TEST(StartLine, PrintedByListen) {
  {
    Lirn app;
    ServerSettings settings;
    settings.port = 0;
    app.stop();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(app.listen(settings));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("[lirn] Listening on http://[::]:")) << out;
    EXPECT_NE(
        out.find("(picoev): every interface, IPv4 and IPv6; on this machine http://127.0.0.1:"),
        std::string::npos)
        << out;
  }
  {
    Lirn app;
    PicoevConfig config;
    config.port = 0;
    app.stop();
    testing::internal::CaptureStdout();
    app.listen_picoev_with_config(config);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("[lirn] Listening on http://127.0.0.1:")) << out;
    EXPECT_TRUE(out.ends_with("/ (picoev)\n")) << out;
  }
}

}  // namespace
}  // namespace lirn
