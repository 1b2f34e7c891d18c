#include "internal.h"

namespace kelvane_cloud {

const std::vector<Route>& room_routes() {
  static const std::vector<Route> routes{};
  return routes;
}

}  // namespace kelvane_cloud
