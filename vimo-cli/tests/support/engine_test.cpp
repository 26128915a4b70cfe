// Both engine checks, row by row, with the exact messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vimo/cli/engine.hpp"
#include "vimo/error.hpp"

namespace {

namespace engine = vimo::cli::engine;

// The result of a check: the engine name, or "error: " and the message.
template <typename F>
std::string outcome(F&& check) {
  try {
    return check();
  } catch (const vimo::Error& e) {
    // A context wrapped around the error would lengthen the chain and fail here, even where
    // message() alone still matched the row.
    EXPECT_EQ(e.chain().size(), 1u);
    return "error: " + e.message();
  }
}

// The leading space is part of the text, since it follows the quoted input. The session check has
// no use for it, as it accepts shell and raw.
const std::string kShellKind = " is a terminal utility session kind, not a workflow AI provider";
const std::string kProviderTail = "; terminal Frelo supports codex";

TEST(EngineChecks, WorkflowEngine) {
  struct Case {
    // A std::string can hold an embedded NUL: std::string("nu\0l", 4) keeps all four bytes, where
    // the bare literal would end at "nu".
    std::string input;
    std::string expected;
  };
  // Blank input means codex, and Unicode spaces are trimmed like ASCII ones. Names that are known
  // but refused are quoted as given (" raw" keeps its space), while unknown ones are quoted
  // trimmed and with ASCII letters lowered: " GPT " gives "gpt", but "CÖDEX" gives "cÖdex".
  const std::vector<Case> cases = {
      {"", "codex"},
      {" \t ", "codex"},
      {"  CODEX  ", "codex"},
      {"\u00a0codex\u3000", "codex"},
      {"SHELL", "error: \"SHELL\"" + kShellKind},
      {" raw", "error: \" raw\"" + kShellKind},
      {"Claude", "error: unsupported AI provider \"Claude\"" + kProviderTail},
      {"COWORK\n", "error: unsupported AI provider \"COWORK\\n\"" + kProviderTail},
      {" GPT ", "error: unknown workflow engine \"gpt\"" + kProviderTail},
      {"CÖDEX", "error: unknown workflow engine \"cÖdex\"" + kProviderTail},
      {"a\"b\\c", "error: unknown workflow engine \"a\\\"b\\\\c\"" + kProviderTail},
      {"it's", "error: unknown workflow engine \"it's\"" + kProviderTail},
      {"e\u0301\x01\t\r", "error: unknown workflow engine \"e\\u{301}\\u{1}\"" + kProviderTail},
      {std::string("nu\0l", 4), "error: unknown workflow engine \"nu\\0l\"" + kProviderTail},
      {"co dex", "error: unknown workflow engine \"co dex\"" + kProviderTail},
  };
  for (const auto& c : cases) {
    // The call sits in a lambda so that its exception is thrown inside the try block of outcome.
    EXPECT_EQ(outcome([&] { return engine::normalize_workflow_engine(c.input); }), c.expected) << c.input;
  }
}

TEST(EngineChecks, SessionEngine) {
  const std::string unknown = "error: unknown session kind ";
  const std::string expected_kinds = "; expected codex, shell, or raw";
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  };
  // Only an absent value defaults to codex; an empty or blank one is an error here, unlike in the
  // workflow check. Names must match whole, so "shel" and "codex2" are unknown.
  const std::vector<Case> cases = {
      {std::nullopt, "codex"},
      {" Codex ", "codex"},
      {"SHELL", "shell"},
      {"Raw", "raw"},
      {"\tshell\u00a0", "shell"},
      {"", unknown + "\"\"" + expected_kinds},
      {"   ", unknown + "\"\"" + expected_kinds},
      {"Claude", "error: unsupported AI provider \"Claude\"" + kProviderTail},
      {" claude", "error: unsupported AI provider \" claude\"" + kProviderTail},
      {"GPT-5 ", unknown + "\"gpt-5\"" + expected_kinds},
      {"co\ndex", unknown + "\"co\\ndex\"" + expected_kinds},
      {"codex2", unknown + "\"codex2\"" + expected_kinds},
      {"code x", unknown + "\"code x\"" + expected_kinds},
      {"shel", unknown + "\"shel\"" + expected_kinds},
      {"ŞHELL", unknown + "\"Şhell\"" + expected_kinds},
  };
  for (const auto& c : cases) {
    // An absent input is labelled apart from an empty one, because their expected results differ.
    EXPECT_EQ(outcome([&] { return engine::normalize_session_engine(c.input); }), c.expected)
        << c.input.value_or("(absent)");
  }
}

}  // namespace
