#pragma once
// Applies parsed terminal output to a grid and collects bells, titles and the answers to the
// program's queries. The control functions it knows are one table in performer.cpp: a row per
// final byte with its intermediates and private marker, the grid operation and its default
// parameter.
#include <string>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/parser.hpp"

namespace vimo::core::performer {

struct PerformerEvent {
  // Reply: bytes the terminal answers with, to be written to the program's input.
  enum class Kind { Bell, Title, Reply };
  Kind kind;
  std::string text;  // for Title: the title, valid UTF-8; for Reply: the answer

  static PerformerEvent bell() { return {Kind::Bell, {}}; }
  static PerformerEvent make_title(std::string text) { return {Kind::Title, std::move(text)}; }
  static PerformerEvent make_reply(std::string bytes) { return {Kind::Reply, std::move(bytes)}; }
  bool operator==(const PerformerEvent&) const = default;
};

class GridPerformer final : public parser::Performer {
 public:
  GridPerformer(grid::Grid& grid, std::vector<PerformerEvent>& events) : grid_(grid), events_(events) {}

  void print(char32_t c) override;
  void print_ascii(const unsigned char* bytes, size_t n) override;
  void execute(uint8_t byte) override;
  void csi_dispatch(const parser::Params& params, std::string_view intermediates, bool ignored,
                    char final_byte) override;
  void esc_dispatch(std::string_view intermediates, bool ignored, uint8_t final_byte) override;
  void osc_dispatch(const parser::OscParams& params, bool bell_terminated) override;

 private:
  grid::Grid& grid_;
  std::vector<PerformerEvent>& events_;
};

}  // namespace vimo::core::performer
