#pragma once
// The bootstrap actions the daemon carries out, each with the task its agent is given. Every
// client offers and checks these names, so that no agent is started for an action nobody knows.
#include <array>
#include <string>
#include <string_view>

#include "vimo/text.hpp"

namespace vimo::runtime {

struct BootstrapAction {
  std::string_view name;
  std::string_view task;
};

inline constexpr std::array<BootstrapAction, 5> kBootstrapActions{{
    {"a2a", "Add or refresh Vimo A2A tool instructions in AGENTS.md."},
    {"team", "Add or refresh team-awareness instructions for coordinated Vimo agents."},
    {"auto-mode", "Add or refresh trusted auto-mode operating instructions."},
    {"knowledge", "Add or refresh Kelp knowledge, memory, and retrieval instructions."},
    {"index", "Index project code and Kelp docs where available, then report what is searchable."},
}};

// The action named exactly so (case matters); none for any other text.
inline const BootstrapAction* find_bootstrap_action(std::string_view name) {
  for (const BootstrapAction& action : kBootstrapActions)
    if (action.name == name) return &action;
  return nullptr;
}

// The names joined by ", ", with `last` before the last of them ("or " gives "a, b, or c").
inline std::string bootstrap_action_names(std::string_view last = "") {
  std::string out;
  for (size_t i = 0; i < kBootstrapActions.size(); ++i) {
    if (i > 0) out += ", ";
    if (i + 1 == kBootstrapActions.size()) out += last;
    out += kBootstrapActions[i].name;
  }
  return out;
}

// The refusal of an action that is not one of them.
inline std::string unknown_bootstrap_action(std::string_view name) {
  return "unknown bootstrap action " + text::quoted(name) + "; the actions are " + bootstrap_action_names();
}

}  // namespace vimo::runtime
