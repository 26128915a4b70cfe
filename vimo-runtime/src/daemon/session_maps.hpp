#pragma once
// The maps that the request thread, the session readers and the recorder share: the live
// sessions and the advisor links, each behind a mutex of its own. Reference-counted so that
// the recorder thread can hold them as well.
//
// Lock order, everywhere in the daemon: live_sessions, then a session's own locks (grid,
// writer, child), then the store mutex. advisor_links is never held with another lock.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

struct LiveSessions {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<core::session::Session>> sessions;  // by session id
};

struct AdvisorLink {
  std::string advisor_id;    // the advisor's session id
  std::string last_relayed;  // the last report accepted for the link
  // The last report could not be typed in time: the advisor is not reading its terminal, so
  // later reports are not waited for until one goes through again.
  bool stalled = false;
};

struct AdvisorLinks {
  std::mutex mutex;
  std::map<std::string, AdvisorLink> links;  // by executioner session id
};

}  // namespace vimo::runtime::daemon
