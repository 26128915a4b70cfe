#include "held_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpoolName = "held-records.json";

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

// The write a spooled record stands for; throws CorruptSpool for one that is not a record.
std::function<void(db::RuntimeDb&)> spooled_write(const json::Value& record) {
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
    return [id, stream = text_field(record, "stream"), text = text_field(record, "text")](db::RuntimeDb& db) {
      db.append_transcript(id, stream, text);
    };
  }
  throw CorruptSpool("a record of an unknown kind");
}

std::vector<json::Value> read_spool(const fs::path& file) {
  std::string bytes;
  try {
    bytes = io::read_file(file, io::ReadOptions{.regular_only = true, .no_follow = true});
  } catch (const io::IoError& e) {
    if (e.code() == ENOENT) return {};
    throw;
  }
  json::Value value;
  try {
    value = json::parse(bytes);
  } catch (const json::ParseError& e) {
    throw CorruptSpool(e.text());
  }
  const json::Value* records = json::array_member(value, "records");
  if (!records) throw CorruptSpool("no \"records\" array");
  return records->get<std::vector<json::Value>>();
}

void write_spool(const fs::path& file, const std::vector<json::Value>& records) {
  const io::UniqueFd dir = io::open_directory(file.parent_path(), true);
  io::write_atomic(dir.get(), file.filename().string(), json::compact(json::Value{{"records", records}}) + "\n",
                   0600, io::Create::Replace);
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

StoreWrite held_chunk(const std::string& session_id, std::string stream, std::string text) {
  json::Value held{{"write", "chunk"}, {"session_id", session_id}, {"stream", stream}, {"text", text}};
  return StoreWrite([session_id, stream = std::move(stream), text = std::move(text)](
                        db::RuntimeDb& db) { db.append_transcript(session_id, stream, text); },
                    std::move(held));
}

std::string held_description(const json::Value& held) {
  if (held.is_null()) return "record";
  json::Value shown_part = held;
  // A typed chunk is told by its size: its text may be long and is not the log's to keep.
  if (const auto text = json::string_member(held, "text")) {
    shown_part.erase("text");
    shown_part["bytes"] = text->size();
  }
  return json::compact(shown_part);
}

fs::path held_records_file(const fs::path& profile_root) { return profile_root / kSpoolName; }

void spool_held_records(const fs::path& file, const std::vector<json::Value>& records) {
  std::vector<json::Value> all;
  try {
    all = read_spool(file);
  } catch (const CorruptSpool& e) {
    // Kept for a person to look at; the new records start a spool of their own.
    set_aside(file, e.message());
  }
  all.insert(all.end(), records.begin(), records.end());
  write_spool(file, all);
}

void apply_held_records(db::RuntimeDb& db, const fs::path& file) {
  std::vector<json::Value> records;
  std::vector<std::function<void(db::RuntimeDb&)>> writes;
  try {
    records = read_spool(file);
    for (const json::Value& record : records) writes.push_back(spooled_write(record));
  } catch (const CorruptSpool& e) {
    set_aside(file, e.message());
    return;
  } catch (const std::exception& e) {
    logging::held_records_unread(shown(file), e.what());
    return;
  }
  if (records.empty()) {
    ::unlink(file.c_str());
    return;
  }
  size_t applied = 0;
  std::string refused;
  for (; applied < writes.size(); ++applied) {
    try {
      writes[applied](db);
    } catch (const db::sqlite::PassingError& e) {
      refused = e.what();
      break;
    } catch (const std::exception& e) {
      logging::record_lost(text_field(records[applied], "session_id"), held_description(records[applied]), e.what());
    }
  }
  if (applied == writes.size()) {
    ::unlink(file.c_str());
    logging::held_records_applied(applied);
    return;
  }
  records.erase(records.begin(), records.begin() + ptrdiff_t(applied));
  try {
    write_spool(file, records);
  } catch (const std::exception& e) {
    // The file still holds every record: those applied are applied again next time, which
    // only repeats their events.
    logging::held_records_unread(shown(file), e.what());
  }
  logging::held_records_waiting(records.size(), refused);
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
