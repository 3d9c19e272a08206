#pragma once
// The methods an application has routes for, in the order an Allow line
// names them: GET, HEAD, POST, PUT, PATCH, DELETE, then any other method in
// the order of its first registration, then OPTIONS. HEAD is listed once
// GET is: a GET route answers HEAD too.

#include <string>
#include <string_view>
#include <vector>

namespace lirn {

class RouteMethods {
 public:
  // Adds `method` (compared exactly: methods are case-sensitive, RFC 9110,
  // section 9.1) unless it is listed already.
  void add(std::string_view method);
  const std::vector<std::string>& methods() const { return methods_; }
  // Whether HEAD is listed for routes of its own, not only for GET's.
  bool head_routed() const { return head_routed_; }

 private:
  void list(std::string_view method);

  std::vector<std::string> methods_;
  bool head_routed_ = false;
};

}  // namespace lirn
