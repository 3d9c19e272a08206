/*
 * Keeps a table from topic to loop to subscribed sessions and fans a message out over it.
 * publish() runs on the caller's thread: it notes the loops under the lock, builds one frame and
 * posts a task to each loop. Each task calls deliver(), which looks the subscribers up again and
 * queues the frame to them.
 */
#include "lirn/websocket/topics.h"

#include <algorithm>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/websocket_session.h"

namespace lirn::detail {

std::shared_ptr<WebSocketTopics> new_websocket_topics() {
  // publish() calls shared_from_this(), which needs an object owned by a shared_ptr.
  return std::make_shared<WebSocketTopics>();
}

std::size_t publish(WebSocketTopics& topics, std::string_view topic, std::string_view message,
                    bool binary) {
  return topics.publish(topic, message, binary);
}

bool WebSocketTopics::subscribe(std::string_view topic, websocket::WebSocketSession* session,
                                const std::shared_ptr<io::LoopInbox>& inbox) {
  if (inbox == nullptr) return false;  // no loop to publish on
  std::lock_guard lock(mutex_);
  auto at = topics_.find(topic);
  if (at == topics_.end())
    at = topics_.emplace(std::string(topic), std::map<io::LoopInbox*, Loop>{}).first;
  Loop& loop = at->second[inbox.get()];
  // Holding the inbox keeps its address, the map key, from being reused while the entry exists.
  loop.inbox = inbox;
  // A repeated subscription succeeds without a second entry, so a session gets each message once.
  if (std::find(loop.sessions.begin(), loop.sessions.end(), session) != loop.sessions.end())
    return true;
  loop.sessions.push_back(session);
  return true;
}

bool WebSocketTopics::unsubscribe(std::string_view topic, websocket::WebSocketSession* session) {
  std::lock_guard lock(mutex_);
  const auto at = topics_.find(topic);
  if (at == topics_.end()) return false;
  for (auto loop = at->second.begin(); loop != at->second.end(); ++loop) {
    auto& sessions = loop->second.sessions;
    const auto it = std::find(sessions.begin(), sessions.end(), session);
    if (it == sessions.end()) continue;
    sessions.erase(it);
    // Emptied entries are dropped, so the table holds no topic without subscribers. The erase
    // invalidates the iterator, hence the return right after.
    if (sessions.empty()) at->second.erase(loop);
    if (at->second.empty()) topics_.erase(at);
    return true;
  }
  return false;
}

std::size_t WebSocketTopics::publish(std::string_view topic, std::string_view message,
                                     bool binary) {
  std::vector<std::shared_ptr<io::LoopInbox>> loops;
  std::size_t subscribers = 0;
  {
    std::lock_guard lock(mutex_);
    const auto at = topics_.find(topic);
    if (at == topics_.end()) return 0;
    for (const auto& [key, loop] : at->second) {
      loops.push_back(loop.inbox);
      subscribers += loop.sessions.size();
    }
  }
  if (loops.empty()) return 0;
  // One frame, shared by every loop's delivery.
  auto frame = std::make_shared<std::string>();
  websocket::append_frame(*frame, binary ? websocket::Opcode::binary : websocket::Opcode::text,
                          message);
  // The tasks outlive this call: self keeps the table alive, topic is copied out of the caller's
  // view, and the raw inbox pointer serves only as a lookup key.
  const auto self = shared_from_this();
  for (const auto& inbox : loops) {
    inbox->post([self, topic = std::string(topic), inbox = inbox.get(), frame] {
      self->deliver(topic, inbox, *frame);
    });
  }
  // Counted at the time of the lookup; sessions that join or leave before deliver() runs make the
  // real number differ.
  return subscribers;
}

void WebSocketTopics::deliver(const std::string& topic, io::LoopInbox* inbox,
                              const std::string& frame) {
  std::vector<websocket::WebSocketSession*> sessions;
  {
    std::lock_guard lock(mutex_);
    const auto at = topics_.find(topic);
    if (at == topics_.end()) return;
    const auto loop = at->second.find(inbox);
    if (loop == at->second.end()) return;
    // Copied so that the lock is released before sending: send_frame() can close a slow session
    // and run its close callback, and an unsubscribe from there locks mutex_ again and changes
    // this list.
    sessions = loop->second.sessions;
  }
  // On this loop's thread, where its sessions live and end: none of them
  // can go while the frame is queued (a close the queueing starts only
  // marks the session).
  for (websocket::WebSocketSession* session : sessions) session->send_frame(frame);
}

}  // namespace lirn::detail
