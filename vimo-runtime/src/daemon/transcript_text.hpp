#pragma once
// Transcript chunks read as text: what a window of them shows is what the whole transcript
// shows there, whatever came before the window and however the output was cut into chunks.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vimo/core/escape_stream.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

// How a window's texts are laid out.
enum class ChunkStart {
  // Each chunk a line of its own (a read's lines): a record's text as it is, and no line end
  // that only ends the line left open before the chunk.
  OwnLine,
  // The chunks one after another, as the whole transcript shows them there: the program's
  // output as it came, each record on lines of its own.
  Continued,
};

struct ChunkText {
  std::string text;
  // The text starts with a line end that only ends the line shown before it: a window that
  // starts here leaves it out (start_own_line).
  bool ends_line_before = false;
};

// A window shown from `texts[first]` on starts on a line of its own: its first text keeps no
// line end that would only end a line it does not show.
void start_own_line(std::vector<ChunkText>& texts, size_t first);

// Where the whole transcript's reading stands between two chunks: the program's output
// ("stdout", one terminal stream, so a sequence cut at a chunk's start goes whole) in the
// state its chunks so far leave it, and whether what was shown last ended its line. Every
// other stream's chunk is a record (a send, a screen copy, a note) read on its own, so
// nothing typed in one send changes how another reads.
struct Reading {
  core::escapes::Stream output{core::escapes::Policy::Read};
  bool at_line_start = true;
};

// The readings of each session's transcript, found by reading it forward once and remembered
// at points along it, so that a window starts from the nearest point before it: a read costs
// what lies between that point and the window's end, never a search back through the
// transcript, and a run of sequences of any length is read once. Chunks are only appended
// (with larger cursors) or removed with their session, so a reading once found stays true.
// Safe to use from several threads; each call reads the store it is given.
class TranscriptReadings {
 public:
  // The text of each chunk of `window` (consecutive chunks of the session, in cursor order),
  // escape sequences and controls taken out.
  std::vector<ChunkText> read(db::RuntimeDb& db, const std::string& session_id,
                              const std::vector<db::TranscriptChunkRecord>& window, ChunkStart start);

  // How many chunks the calls so far have read from the store to find where a window starts.
  uint64_t chunks_scanned() const;

 private:
  struct Session {
    std::map<int64_t, Reading> after;  // by cursor: the reading once that chunk and all before it are read
    uint64_t used = 0;
  };
  Reading before(db::RuntimeDb& db, const std::string& session_id, int64_t cursor);
  void remember(const std::string& session_id, int64_t cursor, const Reading& reading);

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  uint64_t uses_ = 0;
  uint64_t chunks_scanned_ = 0;
};

}  // namespace vimo::runtime::daemon
