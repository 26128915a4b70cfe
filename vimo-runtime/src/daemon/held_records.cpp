#include "held_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fault_points.hpp"
#include "logging.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpoolName = "held-records.json";
// The store's record of the last spool applied, by the name on its first line.
constexpr const char* kAppliedMeta = "held_records_applied";
constexpr uint64_t kRoomStep = uint64_t{1} << 20;

std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string spooled_time(timefmt::TimePoint at) { return timefmt::rfc3339_utc(at); }

// A spool that does not hold what was written there: the whole file is set aside unapplied.
struct CorruptSpool : Error {
  using Error::Error;
};

const std::string& text_field(const json::Value& record, const char* key) {
  const json::Value* v = json::member(record, key);
  if (!v || !v->is_string()) throw CorruptSpool(std::string("a record without its \"") + key + "\"");
  return v->get_ref<const std::string&>();
}

timefmt::TimePoint time_field(const json::Value& record) {
  const std::optional<int64_t> nanos = timefmt::parse_rfc3339_nanos(text_field(record, "at"));
  if (!nanos) throw CorruptSpool("a record with a time that does not parse");
  return timefmt::TimePoint(std::chrono::nanoseconds(*nanos));
}

std::optional<int32_t> exit_code_field(const json::Value& record) {
  const json::Value* v = json::member(record, "exit_code");
  if (!v || v->is_null()) return std::nullopt;
  const std::optional<int64_t> code = json::as_int64(*v);
  if (!code || *code < INT32_MIN || *code > INT32_MAX) throw CorruptSpool("a record with a bad exit code");
  return int32_t(*code);
}

// The write a spooled record stands for; throws CorruptSpool for one that is not a record. A
// set of records kept together is written in order, in the caller's transaction.
std::function<void(db::RuntimeDb&)> spooled_write(const json::Value& record) {
  if (record.is_array()) {
    if (record.empty()) throw CorruptSpool("an empty set of records");
    std::vector<std::function<void(db::RuntimeDb&)>> writes;
    for (const json::Value& one : record) {
      if (one.is_array()) throw CorruptSpool("a set of records inside another");
      writes.push_back(spooled_write(one));
    }
    return [writes = std::move(writes)](db::RuntimeDb& db) {
      for (const auto& write : writes) write(db);
    };
  }
  if (!record.is_object()) throw CorruptSpool("a record that is not an object");
  const std::string& kind = text_field(record, "write");
  const std::string& id = text_field(record, "session_id");
  if (kind == "status") {
    const std::string& status = text_field(record, "status");
    return [id, status, code = exit_code_field(record), at = time_field(record)](db::RuntimeDb& db) {
      db.update_session_status(id, status, code, at);
    };
  }
  if (kind == "event") {
    const json::Value* payload = json::member(record, "payload");
    return [id, event = text_field(record, "kind"), message = text_field(record, "message"),
            payload = payload ? *payload : json::Value(nullptr), at = time_field(record)](db::RuntimeDb& db) {
      db.append_event(event, id, message, payload, at);
    };
  }
  if (kind == "deletion") return [id](db::RuntimeDb& db) { db.delete_session(id); };
  if (kind == "chunk") {
    // Spools written before chunks kept their time have none: those get the time they are applied.
    std::optional<timefmt::TimePoint> at;
    if (json::member(record, "at")) at = time_field(record);
    return [id, stream = text_field(record, "stream"), text = text_field(record, "text"), at](db::RuntimeDb& db) {
      if (at) {
        db.append_transcript(id, stream, text, *at);
      } else {
        db.append_transcript(id, stream, text);
      }
    };
  }
  throw CorruptSpool("a record of an unknown kind");
}

// The session a spooled record (or the first of a set) is of, for a log line.
std::string record_session(const json::Value& record) {
  const json::Value& first = record.is_array() && !record.empty() ? record.front() : record;
  const auto id = json::string_member(first, "session_id");
  return id ? std::string(*id) : std::string();
}

// The lines of a spool, read a block at a time so that only one record is held at once.
class SpoolLines {
 public:
  explicit SpoolLines(int fd) : fd_(fd) {}

  // The next line without its line feed, valid until the next call; nullopt at the end, or at
  // a last line without its line feed: a spool is written whole, so that is a part of a
  // record, kept as cut_rest(). Throws CorruptSpool for a line longer than any the writer writes.
  std::optional<std::string_view> next() {
    for (;;) {
      const size_t end = buf_.find('\n', scanned_);
      if (end != std::string::npos) {
        const std::string_view line = std::string_view(buf_).substr(start_, end - start_);
        start_ = scanned_ = end + 1;
        ++number_;
        return line;
      }
      scanned_ = buf_.size();
      if (scanned_ - start_ > kMaxHeldLine) throw CorruptSpool("a line longer than any record");
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      if (!fill()) {
        cut_rest_ = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::nullopt;
      }
    }
  }
  size_t number() const { return number_; }
  // The bytes after the last line feed, once next() has found the end.
  const std::string& cut_rest() const { return cut_rest_; }

 private:
  bool fill() {
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n > 0) {
        buf_.append(block, size_t(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR) throw io::IoError::os(errno);
    }
  }

  int fd_;
  std::string buf_;
  std::string cut_rest_;
  size_t start_ = 0;    // of the next line
  size_t scanned_ = 0;  // searched for its line feed up to here
  size_t number_ = 0;
};

json::Value parse_line(std::string_view line, size_t number) {
  try {
    return json::parse(line);
  } catch (const json::ParseError& e) {
    throw CorruptSpool(e.text() + " on line " + std::to_string(number));
  }
}

std::string spool_header() { return json::compact(json::Value{{"spool", uuid::new_v4()}}) + "\n"; }

// The name on the first line.
std::string spool_name(SpoolLines& lines) {
  const std::optional<std::string_view> first = lines.next();
  if (!first) throw CorruptSpool(lines.cut_rest().empty() ? "an empty file" : "a last line cut short");
  const json::Value header = parse_line(*first, 1);
  const auto name = json::string_member(header, "spool");
  if (!name) throw CorruptSpool("no \"spool\" name on its first line");
  return std::string(*name);
}

// The first free name beside the spool for one set aside.
fs::path aside_name(const fs::path& file) {
  fs::path aside = file;
  aside += ".corrupt";
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    aside = file;
    aside += ".corrupt." + std::to_string(n);
    if (n > 1000) break;
  }
  return aside;
}

void set_aside(const fs::path& file, const std::string& why) {
  const fs::path aside = aside_name(file);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    logging::held_records_corrupt(shown(file), why, "could not move it aside: " + Error::os_text(errno));
    return;
  }
  logging::held_records_corrupt(shown(file), why, "moved to " + shown(aside));
}

// The cut last line of a spool whose whole records were applied, set aside beside it as it was.
void set_aside_cut_rest(const fs::path& file, const SpoolLines& lines, size_t applied) {
  const std::string why = "line " + std::to_string(lines.number() + 1) + ", its last, is cut short";
  const std::string done = "applied the " + std::to_string(applied) + " whole lines of records before it; ";
  const fs::path aside = aside_name(file);
  try {
    const io::UniqueFd dir = io::open_directory(file.parent_path(), true);
    io::write_atomic(dir.get(), aside.filename().string(), lines.cut_rest(), 0600, io::Create::Replace);
  } catch (const std::exception& e) {
    logging::held_records_corrupt(shown(file), why, done + "could not set that line aside: " + e.what());
    return;
  }
  logging::held_records_corrupt(shown(file), why, done + "moved that line to " + shown(aside));
}

}  // namespace

StoreWrite held_status(const std::string& session_id, std::string status, std::optional<int32_t> exit_code,
                       timefmt::TimePoint at) {
  json::Value held{{"write", "status"}, {"session_id", session_id}, {"status", status},
                   {"exit_code", exit_code ? json::Value(*exit_code) : json::Value(nullptr)},
                   {"at", spooled_time(at)}};
  return StoreWrite(
      [session_id, status = std::move(status), exit_code, at](db::RuntimeDb& db) {
        db.update_session_status(session_id, status, exit_code, at);
      },
      std::move(held));
}

StoreWrite held_event(const std::string& session_id, std::string kind, std::string message, json::Value payload,
                      timefmt::TimePoint at) {
  json::Value held{{"write", "event"}, {"session_id", session_id}, {"kind", kind},
                   {"message", message}, {"payload", payload},   {"at", spooled_time(at)}};
  return StoreWrite(
      [session_id, kind = std::move(kind), message = std::move(message), payload = std::move(payload),
       at](db::RuntimeDb& db) { db.append_event(kind, session_id, message, payload, at); },
      std::move(held));
}

StoreWrite held_deletion(const std::string& session_id, std::shared_ptr<std::atomic<bool>> removed) {
  return StoreWrite([session_id, removed](db::RuntimeDb& db) { *removed = db.delete_session(session_id); },
                    json::Value{{"write", "deletion"}, {"session_id", session_id}});
}

StoreWrite held_chunk(const std::string& session_id, std::string stream, std::string text, timefmt::TimePoint at) {
  json::Value held{{"write", "chunk"}, {"session_id", session_id}, {"stream", stream}, {"text", text},
                   {"at", spooled_time(at)}};
  return StoreWrite([session_id, stream = std::move(stream), text = std::move(text), at](
                        db::RuntimeDb& db) { db.append_transcript(session_id, stream, text, at); },
                    std::move(held));
}

StoreWrite held_together(std::vector<StoreWrite> writes) {
  json::Value held = json::Value::array();
  for (const StoreWrite& w : writes) {
    if (w.held.is_null()) {
      held = nullptr;
      break;
    }
    held.push_back(w.held);
  }
  std::function<void(db::RuntimeDb&)> apply = [writes = std::move(writes)](db::RuntimeDb& db) {
    db.in_write_transaction([&](db::RuntimeDb& tx) {
      for (const StoreWrite& w : writes) w(tx);
    });
  };
  if (held.is_null()) return StoreWrite(std::move(apply));
  return StoreWrite(std::move(apply), std::move(held));
}

std::string held_description(const json::Value& held) {
  if (held.is_null()) return "record";
  if (held.is_array()) {
    std::string described = "[";
    for (const json::Value& one : held) described += (described.size() > 1 ? "," : "") + held_description(one);
    return described + "]";
  }
  json::Value shown_part = held;
  // A typed chunk is told by its size: its text may be long and is not the log's to keep.
  if (const auto text = json::string_member(held, "text")) {
    shown_part.erase("text");
    shown_part["bytes"] = text->size();
  }
  return json::compact(shown_part);
}

fs::path held_records_file(const fs::path& profile_root) { return profile_root / kSpoolName; }

HeldRecordsSpool::HeldRecordsSpool(fs::path file) : file_(std::move(file)) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) spooled_ = uint64_t(st.st_size);
  std::optional<std::string> failed = open_locked();
  if (!failed) failed = reserve_locked(kHeldRoomAhead);
  if (failed) logging::held_records_no_room(shown(file_), *failed);
}

HeldRecordsSpool::~HeldRecordsSpool() = default;

std::optional<std::string> HeldRecordsSpool::open_locked() {
  if (temp_) return std::nullopt;
  try {
    if (!dir_) dir_ = io::open_directory(file_.parent_path(), true);
    temp_ = std::make_unique<io::AtomicFile>(dir_.get(), file_.filename().string(), 0600, io::Create::Replace);
  } catch (const std::exception& e) {
    return e.what();
  }
  reserved_ = 0;
  return std::nullopt;
}

// Room for `bytes` past what the spool there and the records holding room take.
std::optional<std::string> HeldRecordsSpool::reserve_locked(uint64_t bytes) {
  if (const auto failed = open_locked()) return failed;
  static const uint64_t header_size = spool_header().size();
  const uint64_t header = spooled_ > 0 ? 0 : header_size;
  const uint64_t wanted = spooled_ + header + charged_ + bytes;
  if (wanted <= reserved_) return std::nullopt;
  const uint64_t target = (wanted + kRoomStep - 1) / kRoomStep * kRoomStep;
  // Blocks taken now are written into later without asking the file system for more.
  if (const int err = ::posix_fallocate(temp_->fd(), 0, off_t(target)); err != 0) return Error::os_text(err);
  reserved_ = target;
  return std::nullopt;
}

std::optional<std::string> HeldRecordsSpool::make_room(std::vector<StoreWrite>& writes) {
  uint64_t bytes = 0;
  std::optional<std::string> refused;
  for (const StoreWrite& w : writes) {
    if (w.room != StoreWrite::Room::Untried) continue;
    if (w.held.is_null()) refused = "it cannot be kept for the next start";
    else if (w.held_size > kMaxHeldLine) refused = "it is too large to keep for the next start";
    bytes += w.held_size;
  }
  if (!refused) {
    std::lock_guard lock(mutex_);
    refused = reserve_locked(bytes);
    if (!refused) charged_ += bytes;
  }
  for (StoreWrite& w : writes) {
    if (w.room != StoreWrite::Room::Untried) continue;
    w.room = refused ? StoreWrite::Room::Refused : StoreWrite::Room::Made;
    if (refused) w.no_room = *refused;
  }
  return refused;
}

void HeldRecordsSpool::give_back(const StoreWrite& write) {
  if (write.room != StoreWrite::Room::Made) return;
  std::lock_guard lock(mutex_);
  charged_ -= std::min(charged_, write.held_size);
  // Room a large send took goes back once nothing holds it; the room ahead stays.
  const uint64_t ahead = (spooled_ + kHeldRoomAhead + kRoomStep - 1) / kRoomStep * kRoomStep;
  if (charged_ == 0 && temp_ && reserved_ > ahead && ::ftruncate(temp_->fd(), off_t(ahead)) == 0) reserved_ = ahead;
}

void HeldRecordsSpool::copy_spooled_locked(int fd) {
  const io::UniqueFd spooled = io::open_for_reading(file_, io::ReadOptions{.regular_only = true, .no_follow = true});
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(spooled.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io::IoError::os(errno);
    if (n == 0) return;
    io::write_all(fd, std::string_view(block, size_t(n)));
  }
}

std::vector<size_t> HeldRecordsSpool::write(const std::vector<const StoreWrite*>& records) {
  std::lock_guard lock(mutex_);
  if (const auto failed = open_locked()) throw Error(*failed);
  const int fd = temp_->fd();
  if (::lseek(fd, 0, SEEK_SET) < 0) throw io::IoError::os(errno);
  uint64_t at = spooled_;
  if (spooled_ > 0) {
    copy_spooled_locked(fd);
  } else {
    const std::string header = spool_header();
    io::write_all(fd, header);
    at = header.size();
  }
  // Records with room come within what is reserved; one without takes room only past theirs.
  uint64_t with_room = 0;
  for (const StoreWrite* r : records)
    if (r->room == StoreWrite::Room::Made) with_room += r->held_size;
  std::vector<size_t> left_out;
  std::string line;
  for (size_t i = 0; i < records.size(); ++i) {
    const StoreWrite& r = *records[i];
    line.clear();
    json::append_compact(line, r.held);
    line += '\n';
    if (r.room == StoreWrite::Room::Made) {
      with_room -= std::min(with_room, r.held_size);
    } else if (r.held.is_null() || line.size() > kMaxHeldLine) {
      left_out.push_back(i);
      continue;
    } else {
      const uint64_t wanted = at + line.size() + with_room;
      if (wanted > reserved_) {
        const uint64_t target = (wanted + kRoomStep - 1) / kRoomStep * kRoomStep;
        if (::posix_fallocate(fd, 0, off_t(target)) != 0) {
          left_out.push_back(i);
          continue;
        }
        reserved_ = target;
      }
    }
    io::write_all(fd, line);
    at += line.size();
  }
  if (spooled_ == 0 && left_out.size() == records.size()) return left_out;  // nothing to keep
  if (::ftruncate(fd, off_t(at)) != 0) throw io::IoError::os(errno);
  temp_->commit({});
  temp_.reset();
  spooled_ = at;
  charged_ = 0;
  return left_out;
}

void HeldRecordsSpool::discard() {
  std::lock_guard lock(mutex_);
  temp_.reset();
  reserved_ = 0;
}

void spool_held_records(const fs::path& file, const std::vector<json::Value>& records) {
  std::vector<StoreWrite> writes;
  writes.reserve(records.size());
  for (const json::Value& record : records) writes.emplace_back([](db::RuntimeDb&) {}, record);
  std::vector<const StoreWrite*> spooled;
  for (const StoreWrite& w : writes) spooled.push_back(&w);
  HeldRecordsSpool spool(file);
  if (!spool.write(spooled).empty()) throw Error("no room for the records");
}

namespace {

// What a spool applied in one transaction came to.
struct Applied {
  size_t read = 0;    // lines of records
  size_t stored = 0;  // records
};

Applied apply_lines(db::RuntimeDb& db, SpoolLines& lines, const std::string& name) {
  Applied applied;
  db.in_write_transaction([&](db::RuntimeDb& tx) {
    while (const std::optional<std::string_view> line = lines.next()) {
      const json::Value record = parse_line(*line, lines.number());
      const std::function<void(db::RuntimeDb&)> write = spooled_write(record);
      try {
        tx.in_savepoint(write);
        applied.stored += record.is_array() ? record.size() : 1;
      } catch (const db::sqlite::PassingError&) {
        throw;
      } catch (const std::exception& e) {
        logging::record_lost(record_session(record), held_description(record), e.what());
      }
      if (fault_points::on_held_record_applied) fault_points::on_held_record_applied(applied.read);
      ++applied.read;
    }
    tx.set_meta(kAppliedMeta, name);
  });
  return applied;
}

}  // namespace

void apply_held_records(db::RuntimeDb& db, const fs::path& file) {
  io::UniqueFd fd;
  try {
    fd = io::open_for_reading(file, io::ReadOptions{.regular_only = true, .no_follow = true});
  } catch (const io::IoError& e) {
    if (e.code() != ENOENT) logging::held_records_unread(shown(file), e.what());
    return;
  }
  SpoolLines lines(fd.get());
  Applied applied;
  try {
    const std::string name = spool_name(lines);
    if (db.meta(kAppliedMeta) == name) {
      // Stored by a start that ended before it could remove the file.
      ::unlink(file.c_str());
      logging::held_records_applied_before(shown(file));
      return;
    }
    applied = apply_lines(db, lines, name);
    if (fault_points::on_held_record_applied) fault_points::on_held_record_applied(applied.read);
    // The records before a cut line are whole: applied with the rest gone, they are not lost too.
    if (!lines.cut_rest().empty()) set_aside_cut_rest(file, lines, applied.read);
  } catch (const CorruptSpool& e) {
    fd.reset();
    set_aside(file, e.message());
    return;
  } catch (const db::sqlite::PassingError& e) {
    logging::held_records_waiting(e.what());
    return;
  } catch (const std::exception& e) {
    logging::held_records_unread(shown(file), e.what());
    return;
  }
  ::unlink(file.c_str());
  logging::held_records_applied(applied.stored);
}

void apply_held_records(const fs::path& db_path, const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return;
  std::optional<db::RuntimeDb> db;
  try {
    db.emplace(db::RuntimeDb::open(db_path));
  } catch (const std::exception& e) {
    // The spool stays for a start that can open the store; this one reports its own trouble.
    logging::held_records_unread(shown(file), e.what());
    return;
  }
  apply_held_records(*db, file);
}

}  // namespace vimo::runtime::daemon
