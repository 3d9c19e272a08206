#include "lirn/core/reply.h"

#include <stdexcept>
#include <utility>

namespace lirn {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (channel_ != nullptr) channel_->release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Reply::~Reply() {
  if (channel_ != nullptr) channel_->release();
}

Context& Reply::context() {
  if (channel_ == nullptr)
    throw std::logic_error(
        "lirn::Reply::context() on a Reply that holds no request (moved from, or made "
        "empty): use the Reply ctx.defer() gave, or the one it was moved to");
  return channel_->context();
}

bool Reply::send(Response response) {
  return channel_ != nullptr && channel_->complete(std::move(response));
}

void Reply::on_client_gone(std::function<void()> callback) {
  if (channel_ != nullptr) channel_->on_client_gone(std::move(callback));
}

}  // namespace lirn
