#include "held_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The store's marks of spooled lines it took: "<prefix><spool name>:<where the daemon's lines
// begin>", holding where the last line taken ends.
constexpr std::string_view kStoredMarkPrefix = "held_records_stored:";

std::string spooled_mark(std::string_view name, uint64_t from) {
  return std::string(kStoredMarkPrefix) + std::string(name) + ":" + std::to_string(from);
}

// Why a record is not kept, by its cause: a full file system leaves no room, any other failure
// names itself.
std::string unkept(int code, std::string_view what) {
  if (code == ENOSPC || code == EDQUOT) return "there is no room to keep it (" + std::string(what) + ")";
  return "it could not be kept for the next start (" + std::string(what) + ")";
}

std::string unkept(const std::exception& e) {
  const auto* failed = dynamic_cast<const io::IoError*>(&e);
  return unkept(failed ? failed->code() : 0, e.what());
}

void write_at(int fd, std::string_view bytes, uint64_t offset) {
  if (::lseek(fd, off_t(offset), SEEK_SET) < 0) throw io::IoError::os(errno);
  io::write_all(fd, bytes);
}

// What is not a record: such a line is set aside alone, a spool without its name whole and unapplied.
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

HeldRecord read_one(const json::Value& record) {
  if (!record.is_object()) throw CorruptSpool("a record that is not an object");
  const std::string& kind = text_field(record, "write");
  HeldRecord r;
  r.session_id = text_field(record, "session_id");
  if (kind == "status") {
    r.kind = HeldRecord::Kind::Status;
    r.status = text_field(record, "status");
    r.exit_code = exit_code_field(record);
    r.at = time_field(record);
  } else if (kind == "event") {
    r.kind = HeldRecord::Kind::Event;
    r.event_kind = text_field(record, "kind");
    r.message = text_field(record, "message");
    const json::Value* payload = json::member(record, "payload");
    r.payload = payload ? *payload : json::Value(nullptr);
    r.at = time_field(record);
  } else if (kind == "deletion") {
    r.kind = HeldRecord::Kind::Deletion;
  } else if (kind == "chunk") {
    r.kind = HeldRecord::Kind::Chunk;
    r.stream = text_field(record, "stream");
    r.text = text_field(record, "text");
    // Spools written before chunks kept their time have none: those get the time they are applied.
    if (json::member(record, "at")) r.at = time_field(record);
  } else {
    throw CorruptSpool("a record of an unknown kind");
  }
  return r;
}

void write_one(db::RuntimeDb& db, const HeldRecord& r, std::atomic<bool>* removed) {
  switch (r.kind) {
    case HeldRecord::Kind::Status:
      db.update_session_status(r.session_id, r.status, r.exit_code, *r.at);
      return;
    case HeldRecord::Kind::Event:
      db.append_event(r.event_kind, r.session_id, r.message, r.payload, *r.at);
      return;
    case HeldRecord::Kind::Deletion: {
      const bool took = db.delete_session(r.session_id);
      if (removed) *removed = took;
      return;
    }
    case HeldRecord::Kind::Chunk:
      if (r.at) {
        db.append_transcript(r.session_id, r.stream, r.text, *r.at);
      } else {
        db.append_transcript(r.session_id, r.stream, r.text);
      }
      return;
  }
}

// The write a spooled record stands for; throws CorruptSpool for one that is not a record. A
// set of records kept together is written in order, in the caller's transaction.
std::function<void(db::RuntimeDb&)> spooled_write(const json::Value& record,
                                                  std::shared_ptr<std::atomic<bool>> removed = nullptr) {
  return [records = read_held(record), removed](db::RuntimeDb& db) {
    for (const HeldRecord& r : records) write_one(db, r, removed.get());
  };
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
  // a last line without its line feed: a spool's lines are written whole, so that is a part
  // of a record, kept as cut_rest(). A line longer than any the writer writes is passed over
  // unread: it comes back empty, with overlong() true.
  std::optional<std::string_view> next() {
    overlong_ = 0;
    for (;;) {
      const size_t end = buf_.find('\n', scanned_);
      if (end != std::string::npos) {
        if (!skipping_) line_start_ = offset_ + start_;
        std::string_view line = std::string_view(buf_).substr(start_, end - start_);
        if (skipping_) {
          overlong_ = skipped_ + line.size();
          skipping_ = false;
          line = {};
        }
        start_ = scanned_ = end + 1;
        ++number_;
        return line;
      }
      scanned_ = buf_.size();
      if (skipping_ || scanned_ - start_ > kMaxHeldLine) {
        if (!skipping_) line_start_ = offset_ + start_;
        skipped_ = (skipping_ ? skipped_ : 0) + (buf_.size() - start_);
        skipping_ = true;
        start_ = buf_.size();
      }
      buf_.erase(0, start_);
      offset_ += start_;
      scanned_ -= start_;
      start_ = 0;
      if (!fill()) {
        if (skipping_) {
          skipping_ = false;
          overlong_ = skipped_;
          ++number_;
          return std::string_view{};
        }
        cut_rest_ = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::nullopt;
      }
    }
  }
  size_t number() const { return number_; }
  // Where the line next() gave begins in the file.
  uint64_t line_start() const { return line_start_; }
  // The length of the line next() passed over, or 0.
  uint64_t overlong() const { return overlong_; }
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
  uint64_t offset_ = 0;  // of buf_ in the file
  size_t start_ = 0;     // of the next line
  size_t scanned_ = 0;   // searched for its line feed up to here
  size_t number_ = 0;
  uint64_t line_start_ = 0;
  bool skipping_ = false;  // through a line longer than any record
  uint64_t skipped_ = 0;
  uint64_t overlong_ = 0;
};

json::Value parse_line(std::string_view line, size_t number) {
  try {
    return json::parse(line);
  } catch (const json::ParseError& e) {
    throw CorruptSpool(e.text() + " on line " + std::to_string(number));
  }
}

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

// A line of a spool that is not a record, set aside as it was.
struct BadLine {
  std::string why;
  std::string text;  // with its line feed, but for a cut last line
};

// The lines that are not records, of a spool whose records were applied, set aside together
// beside it, each logged.
void set_aside_lines(const fs::path& file, const std::vector<BadLine>& bad, size_t applied) {
  std::string aside_text;
  for (const BadLine& b : bad) aside_text += b.text;
  const std::string done = "applied the " + std::to_string(applied) + " whole lines of records around it; ";
  const fs::path aside = aside_name(file);
  std::string failed;
  try {
    const io::UniqueFd dir = io::open_directory(file.parent_path(), true);
    io::write_atomic(dir.get(), aside.filename().string(), aside_text, 0600, io::Create::Replace);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  for (const BadLine& b : bad) {
    const bool kept = !b.text.empty() && failed.empty();
    logging::held_records_corrupt(shown(file), b.why,
                                  done + (kept             ? "moved that line to " + shown(aside)
                                          : b.text.empty() ? std::string("left that line out")
                                                           : "could not set that line aside: " + failed));
  }
}

}  // namespace

std::vector<HeldRecord> read_held(const json::Value& form) {
  if (!form.is_array()) return {read_one(form)};
  if (form.empty()) throw CorruptSpool("an empty set of records");
  std::vector<HeldRecord> records;
  for (const json::Value& one : form) {
    if (one.is_array()) throw CorruptSpool("a set of records inside another");
    records.push_back(read_one(one));
  }
  return records;
}

namespace {

// A record's form, as read_one reads it back.
json::Value held_form(const HeldRecord& r) {
  json::Value form = json::Value::object();
  form["session_id"] = r.session_id;
  if (r.at) form["at"] = spooled_time(*r.at);
  switch (r.kind) {
    case HeldRecord::Kind::Status:
      form["write"] = "status";
      form["status"] = r.status;
      form["exit_code"] = r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr);
      break;
    case HeldRecord::Kind::Event:
      form["write"] = "event";
      form["kind"] = r.event_kind;
      form["message"] = r.message;
      form["payload"] = r.payload;
      break;
    case HeldRecord::Kind::Deletion:
      form["write"] = "deletion";
      break;
    case HeldRecord::Kind::Chunk:
      form["write"] = "chunk";
      form["stream"] = r.stream;
      form["text"] = r.text;
      break;
  }
  return form;
}

// The write of a record and its spooled form, the write made from the form: what is stored
// now and what a later start applies are one and the same.
StoreWrite held_write(const HeldRecord& record, std::shared_ptr<std::atomic<bool>> removed = nullptr) {
  json::Value form = held_form(record);
  std::function<void(db::RuntimeDb&)> write = spooled_write(form, std::move(removed));
  return StoreWrite(std::move(write), std::move(form));
}

}  // namespace

namespace {

HeldRecord held_record(HeldRecord::Kind kind, const std::string& session_id, std::optional<timefmt::TimePoint> at) {
  HeldRecord r;
  r.kind = kind;
  r.session_id = session_id;
  r.at = at;
  return r;
}

}  // namespace

StoreWrite held_status(const std::string& session_id, std::string status, std::optional<int32_t> exit_code,
                       timefmt::TimePoint at) {
  HeldRecord r = held_record(HeldRecord::Kind::Status, session_id, at);
  r.status = std::move(status);
  r.exit_code = exit_code;
  return held_write(r);
}

StoreWrite held_event(const std::string& session_id, std::string kind, std::string message, json::Value payload,
                      timefmt::TimePoint at) {
  HeldRecord r = held_record(HeldRecord::Kind::Event, session_id, at);
  r.event_kind = std::move(kind);
  r.message = std::move(message);
  r.payload = std::move(payload);
  return held_write(r);
}

StoreWrite held_deletion(const std::string& session_id, std::shared_ptr<std::atomic<bool>> removed) {
  return held_write(held_record(HeldRecord::Kind::Deletion, session_id, std::nullopt), std::move(removed));
}

StoreWrite held_chunk(const std::string& session_id, std::string stream, std::string text, timefmt::TimePoint at) {
  HeldRecord r = held_record(HeldRecord::Kind::Chunk, session_id, at);
  r.stream = std::move(stream);
  r.text = std::move(text);
  return held_write(r);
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

void store_spooled(db::RuntimeDb& db, const StoreWrite& write) {
  if (!write.spooled) {
    write(db);
    return;
  }
  // The spooled form, so that the write and its mark take one transaction.
  const std::function<void(db::RuntimeDb&)> apply = spooled_write(write.held);
  db.in_write_transaction([&](db::RuntimeDb& tx) {
    apply(tx);
    tx.set_meta(write.spooled->mark, std::to_string(write.spooled->end));
  });
}

void mark_spooled(db::RuntimeDb& db, const StoreWrite& write) {
  if (write.spooled) db.set_meta(write.spooled->mark, std::to_string(write.spooled->end));
}

HeldRecordsSpool::HeldRecordsSpool(fs::path file) : file_(std::move(file)) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> failed = open_locked();
  if (!failed) failed = reserve_locked(kHeldRoomAhead);
  if (failed) logging::held_records_no_room(shown(file_), *failed);
}

HeldRecordsSpool::~HeldRecordsSpool() = default;

int HeldRecordsSpool::fd_locked() const { return spool_ ? spool_.get() : temp_ ? temp_->fd() : -1; }

// A spool a start left unapplied takes this daemon's lines after its own; else a temporary
// with a new name becomes the spool with its first line.
std::optional<std::string> HeldRecordsSpool::open_locked() {
  if (spool_ || temp_) return std::nullopt;
  try {
    if (!dir_) dir_ = io::open_directory(file_.parent_path(), true);
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string name;
      {
        const io::UniqueFd reading = io::open_for_reading(file_, io::ReadOptions{.regular_only = true, .no_follow = true});
        SpoolLines lines(reading.get());
        name = spool_name(lines);
      }
      io::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) throw io::IoError::os(errno);
      if (::fstat(fd.get(), &st) != 0) throw io::IoError::os(errno);
      end_ = uint64_t(st.st_size);
      char last = '\n';
      if (end_ > 0 && ::pread(fd.get(), &last, 1, off_t(end_ - 1)) != 1) throw io::IoError::os(errno);
      // A cut last line is ended, so that it stays one line of its own, set aside at the next start.
      if (last != '\n') {
        write_at(fd.get(), "\n", end_);
        ++end_;
      }
      spool_ = std::move(fd);
      only_ours_ = false;
      mark_ = spooled_mark(name, end_);
    } else {
      auto temp = std::make_unique<io::AtomicFile>(dir_.get(), file_.filename().string(), 0600, io::Create::Replace);
      const std::string name = uuid::new_v4();
      const std::string header = json::compact(json::Value{{"spool", name}}) + "\n";
      write_at(temp->fd(), header, 0);
      temp_ = std::move(temp);
      end_ = header.size();
      only_ours_ = true;
      mark_ = spooled_mark(name, end_);
    }
  } catch (const std::exception& e) {
    return unkept(e);
  }
  reserved_ = 0;
  return std::nullopt;
}

// Room for `bytes` past what the file holds and the records holding room take. The file keeps
// its size: blocks taken now are written into later without asking the file system for more.
std::optional<std::string> HeldRecordsSpool::reserve_locked(uint64_t bytes) {
  if (const auto failed = open_locked()) return failed;
  const uint64_t wanted = end_ + charged_ + bytes;
  if (wanted <= reserved_) return std::nullopt;
  const uint64_t target = (wanted + kRoomStep - 1) / kRoomStep * kRoomStep;
  if (::fallocate(fd_locked(), FALLOC_FL_KEEP_SIZE, 0, off_t(target)) != 0) return unkept(errno, Error::os_text(errno));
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
  if (write.room != StoreWrite::Room::Made || write.spooled) return;
  std::lock_guard lock(mutex_);
  charged_ -= std::min(charged_, write.held_size);
  // Room a large send took goes back once nothing holds it; the room ahead stays.
  const uint64_t ahead = (end_ + kHeldRoomAhead + kRoomStep - 1) / kRoomStep * kRoomStep;
  if (charged_ == 0 && reserved_ > ahead && fd_locked() >= 0 &&
      ::fallocate(fd_locked(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(ahead), off_t(reserved_ - ahead)) == 0)
    reserved_ = ahead;
}

std::optional<std::string> HeldRecordsSpool::append(const std::vector<StoreWrite*>& records) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> first_failure;
  const auto fail = [&](StoreWrite& r, std::string why) {
    if (!first_failure) first_failure = why;
    r.no_room = std::move(why);
  };
  if (const auto failed = open_locked()) {
    for (StoreWrite* r : records)
      if (!r->spooled) fail(*r, *failed);
    return first_failure;
  }
  const int fd = fd_locked();
  const uint64_t began = end_;
  const uint64_t charged_before = charged_;
  std::vector<StoreWrite*> written;
  std::string line;
  for (StoreWrite* r : records) {
    if (r->spooled) continue;
    if (r->held.is_null()) {
      fail(*r, "it cannot be kept for the next start");
      continue;
    }
    line.clear();
    json::append_compact(line, r->held);
    line += '\n';
    if (line.size() > kMaxHeldLine) {
      fail(*r, "it is too large to keep for the next start");
      continue;
    }
    const bool had_room = r->room == StoreWrite::Room::Made;
    if (!had_room) {
      if (auto refused = reserve_locked(line.size())) {
        fail(*r, std::move(*refused));
        continue;
      }
    }
    try {
      write_at(fd, line, end_);
    } catch (const std::exception& e) {
      // A part written is taken back, so the next line starts a line of its own.
      if (::ftruncate(fd, off_t(end_)) != 0) logging::held_records_unread(shown(file_), Error::os_text(errno));
      fail(*r, unkept(e));
      continue;
    }
    end_ += line.size();
    if (had_room) charged_ -= std::min(charged_, r->held_size);
    r->spooled = SpoolPlace{mark_, end_};
    written.push_back(r);
  }
  if (written.empty()) return first_failure;
  if (fault_points::before_spool_flush) fault_points::before_spool_flush();
  try {
    if (fault_points::spool_flush_fails) fault_points::spool_flush_fails();
    if (temp_) {
      temp_->commit({});  // flushed, renamed into place and the directory flushed
      spool_.reset(::fcntl(temp_->fd(), F_DUPFD_CLOEXEC, 0));
      if (!spool_) throw io::IoError::os(errno);
      temp_.reset();
    } else {
      io::sync(fd);
    }
  } catch (const std::exception& e) {
    // Not known to be on disk: none of them counts as kept.
    const std::string why = unkept(e);
    if (::ftruncate(fd, off_t(began)) != 0) logging::held_records_unread(shown(file_), Error::os_text(errno));
    end_ = began;
    charged_ = charged_before;
    for (StoreWrite* r : written) {
      r->spooled.reset();
      fail(*r, why);
    }
  }
  return first_failure;
}

HeldRecordsSpool::Removal HeldRecordsSpool::remove_locked() {
  Removal removal = Removal::Gone;
  if (spool_) {
    if (!only_ours_ || charged_ > 0) return Removal::Kept;
    if (::unlink(file_.c_str()) != 0) return Removal::Kept;
    try {
      if (fault_points::spool_removal_unflushed) {
        fault_points::spool_removal_unflushed();
      } else {
        io::sync(dir_.get());
      }
    } catch (const std::exception&) {
      // A crash may bring the spool back: the marks of its lines must stay, so that none is
      // applied twice.
      removal = Removal::Unflushed;
    }
  }
  spool_.reset();
  temp_.reset();
  reserved_ = 0;
  return removal;
}

std::vector<std::string> HeldRecordsSpool::stored_all() {
  std::lock_guard lock(mutex_);
  if (!spool_) return {};
  std::vector<std::string> marks = std::move(taken_over_);
  taken_over_.clear();
  marks.push_back(mark_);
  const Removal removal = remove_locked();
  if (removal == Removal::Kept) {
    taken_over_ = std::move(marks);
    taken_over_.pop_back();
    return {};
  }
  if (const auto failed = reserve_locked(kHeldRoomAhead)) logging::held_records_no_room(shown(file_), *failed);
  if (removal == Removal::Unflushed) return {};
  return marks;
}

void HeldRecordsSpool::take_over(std::vector<std::string> marks, bool whole) {
  std::lock_guard lock(mutex_);
  taken_over_ = std::move(marks);
  // Every line of it is this daemon's to store now: once all are stored, it can go.
  if (whole && spool_) only_ours_ = true;
}

void HeldRecordsSpool::discard() {
  std::lock_guard lock(mutex_);
  remove_locked();
}

void spool_held_records(const fs::path& file, const std::vector<json::Value>& records) {
  std::vector<StoreWrite> writes;
  writes.reserve(records.size());
  for (const json::Value& record : records) writes.emplace_back([](db::RuntimeDb&) {}, record);
  std::vector<StoreWrite*> spooled;
  for (StoreWrite& w : writes) spooled.push_back(&w);
  HeldRecordsSpool spool(file);
  if (const auto failed = spool.append(spooled)) throw Error(*failed);
}

namespace {

// What a spool applied in one transaction came to.
struct Applied {
  size_t read = 0;    // lines of records
  size_t stored = 0;  // records
};

// The lines of the spool `name` that the store took from the daemon that wrote them: [from, to)
// of where each line begins.
std::vector<std::pair<uint64_t, uint64_t>> stored_lines(db::RuntimeDb& db, const std::string& name) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const std::string prefix = std::string(kStoredMarkPrefix) + name + ":";
  for (const auto& [key, value] : db.meta_with_prefix(prefix)) {
    const auto from = db::parse_decimal_i64(std::string_view(key).substr(prefix.size()));
    const auto to = db::parse_decimal_i64(value);
    if (from && to && *from >= 0 && *to >= 0) ranges.emplace_back(uint64_t(*from), uint64_t(*to));
  }
  return ranges;
}

// Every record of the spool not stored before, in one transaction with the spool's name, its
// marks gone; the lines that are not records come back in `bad`.
Applied apply_lines(db::RuntimeDb& db, SpoolLines& lines, const std::string& name, std::vector<BadLine>& bad) {
  Applied applied;
  db.in_write_transaction([&](db::RuntimeDb& tx) {
    const auto stored = stored_lines(tx, name);
    const auto stored_before = [&](uint64_t at) {
      return std::ranges::any_of(stored, [at](const auto& r) { return at >= r.first && at < r.second; });
    };
    while (const std::optional<std::string_view> line = lines.next()) {
      if (stored_before(lines.line_start())) continue;
      if (lines.overlong()) {
        bad.push_back(BadLine{"line " + std::to_string(lines.number()) + " is longer than any record (" +
                                  std::to_string(lines.overlong()) + " bytes)",
                              {}});
        continue;
      }
      json::Value record;
      std::function<void(db::RuntimeDb&)> write;
      try {
        record = parse_line(*line, lines.number());
        write = spooled_write(record);
      } catch (const CorruptSpool& e) {
        const std::string why = e.message();
        bad.push_back(BadLine{why.find(" on line ") == std::string::npos
                                  ? why + " on line " + std::to_string(lines.number())
                                  : why,
                              std::string(*line) + "\n"});
        continue;
      }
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
    if (!lines.cut_rest().empty())
      bad.push_back(BadLine{"line " + std::to_string(lines.number() + 1) + ", its last, is cut short", lines.cut_rest()});
    for (const auto& [key, value] : tx.meta_with_prefix(std::string(kStoredMarkPrefix) + name + ":")) tx.delete_meta(key);
    tx.set_meta(kAppliedMeta, name);
  });
  return applied;
}

}  // namespace

UnappliedRecords read_unapplied(db::RuntimeDb& db, const fs::path& file) {
  UnappliedRecords unapplied;
  io::UniqueFd fd;
  try {
    fd = io::open_for_reading(file, io::ReadOptions{.regular_only = true, .no_follow = true});
  } catch (const io::IoError& e) {
    if (e.code() == ENOENT) return unapplied;
    throw;
  }
  SpoolLines lines(fd.get());
  const std::string name = spool_name(lines);
  const auto stored = stored_lines(db, name);
  // Each run of records in a row gets a mark of its own, so that the marks name those lines alone.
  uint64_t run_end = 0;  // of the run's last line; 0 with no run under way
  std::string mark;
  while (const std::optional<std::string_view> line = lines.next()) {
    const uint64_t at = lines.line_start();
    const bool stored_before =
        std::ranges::any_of(stored, [at](const auto& r) { return at >= r.first && at < r.second; });
    if (stored_before) {
      run_end = 0;
      continue;
    }
    json::Value form;
    try {
      if (lines.overlong()) throw CorruptSpool("a line longer than any record");
      form = parse_line(*line, lines.number());
      read_held(form);
    } catch (const CorruptSpool&) {
      unapplied.whole = false;
      run_end = 0;
      continue;
    }
    if (run_end == 0 || run_end != at) {
      mark = spooled_mark(name, at);
      unapplied.marks.push_back(mark);
    }
    run_end = at + line->size() + 1;
    const std::string session = record_session(form);
    std::function<void(db::RuntimeDb&)> apply = spooled_write(form);
    StoreWrite write(std::move(apply), std::move(form));
    write.spooled = SpoolPlace{mark, run_end};
    unapplied.records.emplace_back(session, std::move(write));
  }
  if (!lines.cut_rest().empty()) unapplied.whole = false;
  return unapplied;
}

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
  std::vector<BadLine> bad;
  try {
    const std::string name = spool_name(lines);
    if (db.meta(kAppliedMeta) == name) {
      // Stored by a start that ended before it could remove the file.
      ::unlink(file.c_str());
      logging::held_records_applied_before(shown(file));
      return;
    }
    applied = apply_lines(db, lines, name, bad);
    if (fault_points::on_held_record_applied) fault_points::on_held_record_applied(applied.read);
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
  // The whole records around a line that is not one were applied: only that line goes aside.
  if (!bad.empty()) set_aside_lines(file, bad, applied.read);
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
