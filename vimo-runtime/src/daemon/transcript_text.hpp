#pragma once
// Transcript chunks read as text: what a window of them shows is what the whole transcript
// shows there, whatever came before the window and however the output was cut into chunks.
#include <string>
#include <vector>

#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

// Where a chunk's text starts: on a line of its own (a window's line, which needs no line end
// before it) or where the text before it left off.
enum class ChunkStart {
  OwnLine,     // every chunk
  WindowLine,  // the window's first text of each stream
  Continued,
};

// The text of each chunk of `window` (the session's chunks in cursor order), escape sequences
// and controls taken out. The program's output ("stdout") is one terminal stream: a chunk
// reads in the state the output before it leaves, so a sequence cut at a chunk's start goes
// whole. Every other stream's chunk is a record (a send, a screen copy, a note) read on its
// own, so nothing typed in one send changes how another reads. A line end that only ends the
// line left open before a chunk starting on a line of its own is not repeated.
std::vector<std::string> read_chunks(db::RuntimeDb& db, const std::string& session_id,
                                     const std::vector<db::TranscriptChunkRecord>& window, ChunkStart start);

}  // namespace vimo::runtime::daemon
