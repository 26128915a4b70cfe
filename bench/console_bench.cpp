// Console drawing costs: what a frame costs when nothing changed, when everything changed,
// and what the Mux transcript pane costs for a large transcript.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "transcript_fixture.hpp"
#include "vimo/tui/toolkit/layout.hpp"
#include "vimo/tui/toolkit/terminal.hpp"
#include "vimo/tui/toolkit/widgets.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;

// A Work-page-like screen: header, a list of rows, an inspector, prompt and status.
void draw_page(Frame& f, int variant) {
  // On the 70-row screen the fixed parts take 4 + 3 + 1 = 8 rows, which leaves 62 for the body.
  // The header's 4 are three lines of text and its bottom border; the prompt's 3 are one line
  // between two borders.
  const auto rows = split(f.area(), Direction::Vertical,
                          {Constraint::length(4), Constraint::min(8), Constraint::length(3), Constraint::length(1)});
  Block header;
  header.borders = Bottom;
  Paragraph(Text{Line{Span("Vimo Frelo", Style::fg_of(Color::White).with_bold()),
                      Span("  profile: bench", Style::fg_of(Color::DarkGray))},
                 Line{Span("  Work", Style::fg_of(Color::Cyan).with_bold()), Span("  Board  Mux  Events", Style::fg_of(Color::DarkGray))},
                 Line("active project: /src/vimo  |  sessions: 60  |  live: 12", Style::fg_of(Color::DarkGray))})
      .block(header)
      .render(rows[0], f.buffer());
  const auto cols = split(rows[1], Direction::Horizontal, {Constraint::percentage(58), Constraint::percentage(42)});
  std::vector<ListItem> items;
  for (int i = 0; i < 70; ++i) {
    // Starting from 10000000 keeps the number at eight digits for small variants, so the columns
    // after it do not shift from row to row or between variants.
    items.emplace_back(Line{Span("pty", Style::fg_of(Color::Cyan)), Span(" "),
                            Span(std::to_string(10000000 + i + variant), Style::fg_of(Color::DarkGray)), Span(" "),
                            Span("codex: refactor the store module part " + std::to_string(i), Style::fg_of(Color::White)),
                            Span("  "), Span("running", Style::fg_of(Color::Yellow)), Span("  "),
                            Span("/src/vimo", Style::fg_of(Color::DarkGray))});
  }
  // The remainder keeps the selection inside the 70 items for any variant that is not negative.
  // The 70 must follow the loop count above.
  ListState state{size_t(variant % 70), 0};
  List(std::move(items))
      .block(Block::bordered(Line("Work")))
      .highlight_style(Style{}.with_bg(Color::DarkGray).with_bold())
      .highlight_symbol("> ")
      .render(cols[0], f.buffer(), state);
  std::string inspector;
  for (int i = 0; i < 40; ++i) inspector += "Inspector line " + std::to_string(i + variant) + " with some words to wrap around\n";
  Paragraph(Text::raw(inspector)).block(Block::bordered(Line("Inspector"))).wrap(Wrap{true}).render(cols[1], f.buffer());
  Paragraph(Text{Line("prompt text")}).style(Style::fg_of(Color::White)).block(Block::bordered(Line("Prompt"))).render(rows[2], f.buffer());
  Paragraph(Text{Line("Sent.", Style::fg_of(Color::DarkGray))}).render(rows[3], f.buffer());
}

void BM_IdleFrame_250x70(benchmark::State& st) {
  TestBackend backend(250, 70);
  Terminal term(backend);
  // This first draw puts the page on the empty terminal outside the timing. The loop then draws
  // the same variant again, so its bytes are what an unchanged frame still sends.
  term.draw([](Frame& f) { draw_page(f, 0); });
  size_t bytes = 0;
  for (auto _ : st) bytes += term.draw([](Frame& f) { draw_page(f, 0); });
  st.counters["bytes_per_frame"] = double(bytes) / double(st.iterations());
}
BENCHMARK(BM_IdleFrame_250x70)->Unit(benchmark::kMicrosecond);

// Every cell changes from one frame to the next (as after a page switch).
void BM_FullRepaint_250x70(benchmark::State& st) {
  TestBackend backend(250, 70);
  Terminal term(backend);
  int frame = 0;
  size_t bytes = 0;
  for (auto _ : st) {
    // The increment happens here, so the colour below sees the next number: frame 0 gives 'o' in
    // cyan, frame 1 gives 'x' in yellow, and so on in turn. Glyph and colour therefore both differ
    // from the previous frame in every cell.
    const char fill = frame++ % 2 ? 'x' : 'o';
    const Color color = frame % 2 ? Color::Cyan : Color::Yellow;
    bytes += term.draw([&](Frame& f) {
      // The 250 and the 70 repeat the backend's size. They must change together with it, or part
      // of the screen would keep its content and the frame would no longer be a full repaint.
      const std::string row(250, fill);
      for (uint16_t y = 0; y < 70; ++y) f.buffer().set_string(0, y, row, Style::fg_of(color));
    });
    backend.take();
  }
  st.counters["bytes_per_frame"] = double(bytes) / double(st.iterations());
}
BENCHMARK(BM_FullRepaint_250x70)->Unit(benchmark::kMicrosecond);

const std::string& transcript() { return bench_transcript(); }

// The Mux pane with following on: scrolled to its newest row.
void draw_transcript(Frame& f, WrapCache& cache) {
  const Rect area = f.area();
  const Block block = Block::bordered(Line("Selected transcript"));
  // The text is wrapped to the width inside the borders, taken from the same block that is
  // rendered below, so the rows counted here are the rows drawn. The cache belongs to the caller
  // and decides whether this call wraps the whole transcript or reuses earlier work.
  const WrappedText& w = cache.prepare(transcript(), block.inner(area).width, Wrap{false});
  // The two border rows are taken off only when they are there: the sizes are unsigned, and a
  // height of 1 would otherwise wrap round to a huge number. A height of 60 leaves 58 visible
  // rows.
  const size_t visible = area.height >= 2 ? area.height - 2u : 0;
  // With 1000 wrapped rows and 58 visible the pane scrolls to row 942. A transcript that fits
  // stays at 0.
  const size_t bottom = w.rows.size() > visible ? w.rows.size() - visible : 0;
  Paragraph(w).block(block).scroll(bottom).render(area, f.buffer());
}

void BM_TranscriptPane_4MiB_200x60_Cached(benchmark::State& st) {
  TestBackend backend(200, 60);
  Terminal term(backend);
  WrapCache cache;
  // Fills the cache before the timing starts, so the loop measures only frames that find the text
  // already wrapped.
  term.draw([&](Frame& f) { draw_transcript(f, cache); });
  for (auto _ : st) {
    term.draw([&](Frame& f) { draw_transcript(f, cache); });
    backend.take();
  }
}
BENCHMARK(BM_TranscriptPane_4MiB_200x60_Cached)->Unit(benchmark::kMicrosecond);

void BM_TranscriptPane_4MiB_200x60_Uncached(benchmark::State& st) {
  TestBackend backend(200, 60);
  Terminal term(backend);
  for (auto _ : st) {
    // A new cache in each iteration makes every frame wrap the full transcript again. Its
    // construction and destruction are timed too.
    WrapCache cache;
    term.draw([&](Frame& f) { draw_transcript(f, cache); });
    backend.take();
  }
}
BENCHMARK(BM_TranscriptPane_4MiB_200x60_Uncached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
