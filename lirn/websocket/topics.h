#pragma once
// The topics of an application's WebSocket connections: which connections
// of which loop are subscribed to what, for Lirn::publish() from any
// thread. A message published is posted once to each loop that has
// subscribers of its topic, framed there once, and the same frame is
// queued to each of them. Subscribing and leaving happen on a
// connection's own loop; the lock guards the table, which every loop and
// publisher share, and is never held while a frame is queued.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/websocket.h"
#include "lirn/io/loop_inbox.h"

namespace lirn {

namespace websocket {
class WebSocketSession;
}  // namespace websocket

namespace detail {

class WebSocketTopics : public std::enable_shared_from_this<WebSocketTopics> {
 public:
  // The loop's thread of `session`.
  bool subscribe(std::string_view topic, websocket::WebSocketSession* session,
                 const std::shared_ptr<io::LoopInbox>& inbox);
  bool unsubscribe(std::string_view topic, websocket::WebSocketSession* session);
  // Any thread.
  std::size_t publish(std::string_view topic, std::string_view message, bool binary);

 private:
  // One loop's subscribers of one topic.
  struct Loop {
    std::shared_ptr<io::LoopInbox> inbox;
    std::vector<websocket::WebSocketSession*> sessions;
  };
  // On the loop of `inbox`: the frame to each of its subscribers now.
  void deliver(const std::string& topic, io::LoopInbox* inbox, const std::string& frame);

  std::mutex mutex_;
  std::map<std::string, std::map<io::LoopInbox*, Loop>, std::less<>> topics_;
};

}  // namespace detail
}  // namespace lirn
