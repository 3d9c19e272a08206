/*
 * Forwards each call on a Reply to the channel its copies share, after a null check: an empty
 * Reply does nothing, except in context(), which has no reference to return and throws.
 */
#include "lirn/core/reply.h"

#include <stdexcept>
#include <utility>

namespace lirn {

Context& Reply::context() {
  if (holder_ == nullptr)
    throw std::logic_error(
        "lirn::Reply::context() on a Reply that holds no request (moved from, or made "
        "empty): use the Reply ctx.defer() gave, or the one it was moved to");
  return holder_->channel->context();
}

bool Reply::send(Response response) {
  return holder_ != nullptr && holder_->channel->complete(std::move(response));
}

Stream Reply::stream(std::int32_t status, std::string_view content_type, std::int64_t length) {
  if (holder_ == nullptr) return Stream();
  std::shared_ptr<detail::StreamChannel> channel =
      holder_->channel->open_stream(status, content_type, length);
  // Stream's constructor must not get a null channel: the result would count as valid() and call
  // through null.
  return channel != nullptr ? Stream(std::move(channel)) : Stream();
}

void Reply::on_client_gone(std::function<void()> callback) {
  if (holder_ != nullptr) holder_->channel->on_client_gone(std::move(callback));
}

}  // namespace lirn
