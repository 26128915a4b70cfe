#include "workers.hpp"

#include <utility>

namespace vimo::runtime::daemon {

db::RuntimeDb* Workers::own_store() {
  if (!pool_.get_executor().running_in_this_thread()) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(stores_mutex_);
    const auto found = stores_.find(self);
    if (found != stores_.end()) return found->second.get();
  }
  // Opened outside the lock: the other workers go on looking theirs up meanwhile.
  auto opened = std::make_unique<db::RuntimeDb>(db::RuntimeDb::open_for_reading(db_path_));
  std::lock_guard lock(stores_mutex_);
  return (stores_[self] = std::move(opened)).get();
}

}  // namespace vimo::runtime::daemon
