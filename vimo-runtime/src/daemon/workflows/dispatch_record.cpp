/*
 * Turns a run's stored JSON into a list of started phases and back, without encoding the old
 * entries again each time a phase is added. The entries are held twice, as structs in started_ and
 * as comma-joined JSON in entries_, and both must describe the same phases in the same order. read
 * fills the two and the unfinished count; after that a stored text is entries_ placed between a
 * fixed head and a tail carrying the count.
 */
#include "workflows/dispatch_record.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::workflows {

namespace {

constexpr std::string_view kHead = "{\"started\":[";

// Doubled braces stand for one in a format string, so tail(2) gives ],"unfinished":2} with no
// spaces, the exact ending stored_entries looks for.
std::string tail(size_t unfinished) { return fmt::format("],\"unfinished\":{}}}", unfinished); }

std::string entry_text(const StartedPhase& phase) {
  return json::compact(json::Value{{"phase_id", phase.phase_id},
                                   {"session_id", phase.session_id ? json::Value(*phase.session_id) : json::Value(nullptr)}});
}

std::vector<StartedPhase> read_list(json::Reader& r) {
  std::vector<StartedPhase> started;
  r.seq("a list of started phases", [&] {
    StartedPhase phase;
    json::decode_record(r, "StartedPhase",
                        {
                            {"phase_id", true, [&](json::Reader& f) { phase.phase_id = f.string(); }},
                            {"session_id", false,
                             [&](json::Reader& f) {
                               if (!f.null()) phase.session_id = f.string();
                             }},
                        },
                        1);
    started.push_back(std::move(phase));
  });
  return started;
}

// The entries of a record read from `text`, as stored, when stored in the form written here
// (a long record is then not encoded anew); empty for any other form.
std::string stored_entries(const std::string& text, size_t unfinished) {
  const std::string end = tail(unfinished);
  if (!text.starts_with(kHead) || !text.ends_with(end)) return {};
  // The length cannot run below zero: the head holds no ']' and the tail begins with one, so the
  // two matches never overlap in a short text.
  std::string entries = text.substr(kHead.size(), text.size() - kHead.size() - end.size());
  try {
    // Nothing but the list between head and tail (no other key after it).
    json::decode("[" + entries + "]", [](json::Reader& r) { r.skip(); });
  } catch (const json::ParseError&) {
    return {};
  }
  return entries;
}

}  // namespace

DispatchRecord DispatchRecord::read(const std::optional<std::string>& stored, std::string_view run_id) {
  DispatchRecord record;
  if (!stored) return record;
  std::string text = *stored;
  // A leading comma is not valid JSON, so it goes before decoding; stored_entries is later given
  // the repaired text too.
  if (text.starts_with(std::string(kHead) + ",")) text.erase(kHead.size(), 1);
  try {
    json::decode(text, [&](json::Reader& r) {
      if (r.peek_ws() == '[') {
        record.started_ = read_list(r);
        record.unfinished_ = record.started_.size();
        return;
      }
      std::optional<uint64_t> unfinished;
      json::decode_record(r, "DispatchRecord",
                          {
                              {"started", true, [&](json::Reader& f) { record.started_ = read_list(f); }},
                              {"unfinished", true, [&](json::Reader& f) { unfinished = f.u64(); }},
                          },
                          2);
      if (*unfinished > record.started_.size()) throw Error("an unfinished count beyond its entries");
      record.unfinished_ = static_cast<size_t>(*unfinished);
    });
  } catch (const json::ParseError& e) {
    throw Error(e.text()).context(fmt::format("stored dispatch phases of run {} are unreadable", run_id));
  } catch (const Error& e) {
    throw e.context(fmt::format("stored dispatch phases of run {} are unreadable", run_id));
  }
  record.entries_ = stored_entries(text, record.unfinished_);
  // Empty means another layout or no entries at all; the loop rebuilds the first and does nothing
  // for the second.
  if (record.entries_.empty()) {
    for (const StartedPhase& phase : record.started_) {
      if (!record.entries_.empty()) record.entries_ += ',';
      record.entries_ += entry_text(phase);
    }
  }
  return record;
}

std::string DispatchRecord::text_of(std::string_view more, size_t unfinished) const {
  const std::string end = tail(unfinished);
  std::string out;
  out.reserve(kHead.size() + entries_.size() + 1 + more.size() + end.size());
  out += kHead;
  out += entries_;
  if (!entries_.empty() && !more.empty()) out += ',';
  out += more;
  out += end;
  return out;
}

std::string DispatchRecord::text() const { return text_of({}, unfinished_); }

// Changes nothing in the record, so the text can be stored before the phase is kept: it equals
// what text() gives after add(more), and if the spawn fails text() still gives the earlier record.
std::string DispatchRecord::text_with(const StartedPhase& more) const {
  return text_of(entry_text(more), unfinished_ + 1);
}

void DispatchRecord::reserve(const std::vector<StartedPhase>& more) {
  size_t bytes = 0;
  // Measured on the encoded entry so that quotes and escapes count, plus one for the comma.
  for (const StartedPhase& phase : more) bytes += 1 + entry_text(phase).size();
  entries_.reserve(entries_.size() + bytes);
  started_.reserve(started_.size() + more.size());
}

void DispatchRecord::add(StartedPhase phase) {
  if (!entries_.empty()) entries_ += ',';
  // Must come before the move below, which takes the strings out of phase.
  entries_ += entry_text(phase);
  started_.push_back(std::move(phase));
  ++unfinished_;
}

}  // namespace vimo::runtime::daemon::workflows
