// Dispatch runs over the real socket: the run directory, the phase sessions of wave and
// sequential runs, and phase files that must stop an acceptance before anything starts.
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>

#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/uuid.hpp"
#include "workflows/run_texts.hpp"
#include "workflows/workflow_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;
namespace wf = workflows;

class DispatchTest : public WorkflowTest {
 protected:
  std::string propose(Value extra = Value::object()) {
    Value payload{{"kind", "dispatch"}, {"feature", "api"}, {"task", "split\nit"}, {"project", project_.string()}};
    payload.update(extra);
    const Value run = run_of(call("workflow.propose", payload));
    return run.at("id");
  }
  fs::path run_dir(const std::string& run_id) const { return project_ / ".vimo" / "dispatch" / "runs" / run_id; }
  fs::path phase(const std::string& run_id, const std::string& name) const { return run_dir(run_id) / "phases" / name; }
  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void write_agents() {
    write(project_ / ".codex/agents/rev.md", "---\nname: reviewer\nmodel: \"GPT-5.4\" # pinned\neffort: max\n---\n");
    write(project_ / ".codex/agents/dispatch-phase.md", "---\nmodel: mini\n---\n");
    write(project_ / "outside.md", "---\nmodel: 5.5\neffort: low\n---\n");
  }
  std::vector<std::string> ids_of(const Value& run) {
    std::vector<std::string> ids;
    std::stringstream in(run.at("worker_session_id").get<std::string>());
    for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
    return ids;
  }
};

TEST_F(DispatchTest, ProposalWritesTheRunDirectoryAndTellsTheArchitect) {
  const std::string run_id = propose({{"mode", "WAVE"}, {"layout", "Kanban"}});
  const Value run = call("workflow.status", {{"run_id", run_id}}).at("run");
  EXPECT_EQ(run.at("mode"), "wave");
  EXPECT_EQ(run.at("layout"), "kanban");
  EXPECT_EQ(read_file(run_dir(run_id) / "dispatch.md"), "split\nit");
  EXPECT_TRUE(fs::is_directory(run_dir(run_id) / "phases"));
  EXPECT_TRUE(fs::is_directory(run_dir(run_id) / "retros"));
  const wf::RunTexts texts{"dispatch", "api", "split\nit", "wave", "kanban"};
  EXPECT_EQ(codex_call(run.at("architect_session_id")).args,
            std::vector<std::string>{wf::architect_prompt(texts, run_id, project_.string())});
  EXPECT_EQ(events_about(run_id).at(0).payload,
            (Value{{"feature", "api"}, {"kind", "dispatch"}, {"layout", "kanban"}, {"mode", "wave"}}));
}

TEST_F(DispatchTest, ABriefThatCannotBeWrittenStoresNoRun) {
  write(project_ / ".vimo", "a file where the directory belongs");
  const std::string message = refusal(
      "workflow.propose", {{"kind", "dispatch"}, {"feature", "api"}, {"task", "t"}, {"project", project_.string()}});
  const std::string prefix = "create dispatch phases dir " + (project_ / ".vimo/dispatch/runs/").string();
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(uuid::is_hyphenated_lower(message.substr(prefix.size())));
  EXPECT_TRUE(call("workflow.list", {{"kind", "dispatch"}}).at("runs").empty());
  EXPECT_EQ(codex_runs(), 0u);
}

// A project that is not there is refused as the architect's spawn there would be, and nothing
// is made in its place.
TEST_F(DispatchTest, AProposalForAMissingProjectIsRefusedAndCreatesNothing) {
  const fs::path missing = root_ / "no-such-project" / "deeper";
  write(root_ / "a-file", "not a directory");
  for (const fs::path& project : {missing, root_ / "a-file"}) {
    SCOPED_TRACE(project.string());
    EXPECT_EQ(refusal("workflow.propose",
                      {{"kind", "dispatch"}, {"feature", "api"}, {"task", "t"}, {"project", project.string()}}),
              "working directory " + project.string() + " is not a directory");
  }
  EXPECT_FALSE(fs::exists(root_ / "no-such-project"));
  EXPECT_TRUE(call("workflow.list", {{"kind", "dispatch"}}).at("runs").empty());
  EXPECT_EQ(call("session.list").at("sessions"), Value::array());
}

TEST_F(DispatchTest, WaveAcceptStartsEveryPhaseInOrderAndStopEndsThemAll) {
  write_agents();
  const std::string run_id = propose({{"mode", "wave"}});
  write(phase(run_id, "01-setup.json"), R"({"title":"Setup","agent":" rev ","prompt":"set up","nextPhaseFile":null})");
  write(phase(run_id, "02-api.json"), R"({"prompt":"build the api"})");
  write(phase(run_id, "03-docs.json"), R"({"id":"docs","order":3,"title":" ","agent":"../../outside","prompt":" docs "})");
  write(phase(run_id, "notes.txt"), "not a phase");

  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}, {"note", "go"}}));
  EXPECT_EQ(run.at("state"), "dispatching");
  EXPECT_EQ(run.at("note"), "go");
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 3u);

  struct Want {
    std::string phase_id, order, agent, title, prompt;
    std::vector<std::string> flags;
  };
  const std::vector<Want> want{
      {"01-setup", "1", "rev", "dispatch api Setup", "set up",
       {"-c", "model=\"gpt-5.4\"", "-c", "model_reasoning_effort=\"xhigh\""}},
      {"02-api", "2", "dispatch-phase", "dispatch wave 02-api", "build the api", {"-c", "model=\"gpt-5.4-mini\""}},
      {"docs", "3", "../../outside", "dispatch wave docs", " docs ", {}},  // no lookup outside the agents dir
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].phase_id);
    const CodexCall got = codex_call(ids[i]);
    std::vector<std::string> args = want[i].flags;
    args.push_back(want[i].prompt);
    EXPECT_EQ(got.args, args);
    EXPECT_EQ(got.env.at("VIMO_DISPATCH_RUN_ID"), run_id);
    EXPECT_EQ(got.env.at("VIMO_DISPATCH_PHASE_ID"), want[i].phase_id);
    EXPECT_EQ(got.env.at("VIMO_DISPATCH_EXECUTION_TYPE"), "wave");
    EXPECT_EQ(got.env.at("VIMO_DISPATCH_PHASE_ORDER"), want[i].order);
    EXPECT_EQ(got.env.at("VIMO_AGENT_NAME"), want[i].agent);
    EXPECT_EQ(got.cwd, fs::canonical(project_).string());
    EXPECT_EQ(store().get_session(ids[i])->title, want[i].title);
  }
  const auto events = events_about(run_id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "workflow.accepted");
  EXPECT_EQ(events[1].message, "dispatch workflow accepted");
  EXPECT_EQ(events[1].payload, (Value{{"execution_type", "wave"},
                                      {"layout", "grid"},
                                      {"phase_ids", {"01-setup", "02-api", "docs"}},
                                      {"session_ids", ids}}));

  EXPECT_EQ(run_of(call("workflow.stop", {{"run_id", run_id}})).at("state"), "stopped");
  for (const auto& id : ids) EXPECT_EQ(session_status(id), "stopped") << id;
}

TEST_F(DispatchTest, SequentialAcceptStartsOnlyTheFirstPhase) {
  const std::string run_id = propose();
  write(phase(run_id, "c.json"), R"({"order":10,"prompt":"third"})");
  write(phase(run_id, "b.json"), R"({"order":9,"prompt":"second"})");
  write(phase(run_id, "a.json"), R"({"order":9,"prompt":"first"})");  // ties fall back to the id
  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(run.at("state"), "running");
  EXPECT_EQ(run.at("mode"), "sequential");
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 1u);
  const CodexCall got = codex_call(ids[0]);
  EXPECT_EQ(got.args, std::vector<std::string>{"first"});
  EXPECT_EQ(got.env.at("VIMO_DISPATCH_EXECUTION_TYPE"), "sequential");
  EXPECT_EQ(got.env.at("VIMO_DISPATCH_PHASE_ID"), "a");
  EXPECT_EQ(store().get_session(ids[0])->title, "dispatch sequential a");
  // The architect's stand-in, started at the proposal, may still be starting: wait for its
  // call before counting, so only a third run could make the count differ.
  codex_call(run.at("architect_session_id").get<std::string>());
  EXPECT_EQ(codex_runs(), 2u);  // the architect and the one phase
  EXPECT_EQ(events_about(run_id).back().payload.at("phase_ids"), Value::array({"a"}));
}

// The run's phase sessions, as the store has them: "dispatch api" is every phase title here.
std::vector<std::string> phase_sessions(db::RuntimeDb store) {
  std::vector<std::string> ids;
  for (const auto& s : store.list_sessions())
    if (s.title.rfind("dispatch api ", 0) == 0) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class DispatchAgainTest : public DispatchTest {
 protected:
  std::string propose_three() {
    const std::string run_id = propose({{"mode", "wave"}});
    for (const char* name : {"a", "b", "c"})
      write(phase(run_id, std::string(name) + ".json"),
            Value{{"title", std::string("part ") + name}, {"prompt", std::string("do ") + name}}.dump());
    return run_id;
  }
};

// A second acceptance while the phases run (a retry after a lost reply) starts nothing and
// names the sessions that run; once every one has ended, an acceptance starts them anew and
// the earlier ones stay on record, so a stop reaches every session the run started.
TEST_F(DispatchAgainTest, AnAcceptanceStartsEachPhaseOnceWhileItRuns) {
  const std::string run_id = propose_three();
  const Value first = run_of(call("workflow.accept", {{"run_id", run_id}, {"note", "go"}}));
  const auto ids = ids_of(first);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) codex_call(id);

  const Value again = run_of(call("workflow.accept", {{"run_id", run_id}, {"note", "go"}}));
  EXPECT_EQ(again.at("worker_session_id"), first.at("worker_session_id"));
  EXPECT_EQ(phase_sessions(store()), sorted(ids));
  EXPECT_EQ(events_of("workflow.accepted", run_id).size(), 1u);

  EXPECT_EQ(run_of(call("workflow.stop", {{"run_id", run_id}})).at("state"), "stopped");
  for (const auto& id : ids) EXPECT_EQ(session_status(id), "stopped") << id;

  const Value second = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(second.at("state"), "dispatching");
  const auto all = ids_of(second);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), ids);
  const std::vector<std::string> fresh(all.begin() + 3, all.end());
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(codex_call(fresh[i]).args, codex_call(ids[i]).args);
  EXPECT_EQ(phase_sessions(store()), sorted(all));
  EXPECT_EQ(events_about(run_id).back().payload.at("session_ids"), Value(fresh));

  call("workflow.stop", {{"run_id", run_id}});
  for (const auto& id : fresh) EXPECT_EQ(session_status(id), "stopped") << id;
}

// Two clients accept one run at the same moment: both requests are on the daemon's sockets
// before either reply is read. The second waits for the first and then finds every phase
// running, so each phase starts once and both replies name the same three sessions.
TEST_F(DispatchAgainTest, TwoAcceptancesAtOnceStartEachPhaseOnce) {
  const std::string run_id = propose_three();
  const std::string body =
      protocol::encode_request({"accept", 1, "workflow.accept", Value{{"run_id", run_id}}});
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    fds.push_back(connect_unix(socket_path()));
    ASSERT_GE(fds.back(), 0);
  }
  for (const int fd : fds) send_all(fd, frame(body));
  std::vector<std::string> workers;
  for (const int fd : fds) {
    const auto reply = read_one_frame(fd, 30000ms);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    const protocol::RuntimeResponse response = protocol::decode_response(*reply);
    ASSERT_TRUE(response.ok) << (response.error ? response.error->message : "");
    workers.push_back(response.data->at("run").at("worker_session_id"));
  }
  EXPECT_EQ(workers[0], workers[1]);
  const auto ids = ids_of(call("workflow.status", {{"run_id", run_id}}).at("run"));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(phase_sessions(store()), sorted(ids));
  EXPECT_EQ(events_of("workflow.accepted", run_id).size(), 1u);
}

// Refused at its second phase: the run keeps its state and, on its record, the phase that
// started, which the refusal names. Once the phase file is mended the next acceptance starts
// the phases that do not run, and its event names only the sessions it started.
TEST_F(DispatchTest, ARefusedPhaseEngineStopsTheAcceptanceWhereItHappens) {
  const std::string run_id = propose({{"mode", "wave"}});
  write(phase(run_id, "a.json"), R"({"prompt":"first"})");
  write(phase(run_id, "b.json"), R"({"engine":" claude ","prompt":"second"})");
  write(phase(run_id, "c.json"), R"({"prompt":"third"})");
  const std::string refused = refusal("workflow.accept", {{"run_id", run_id}});
  EXPECT_TRUE(eventually([&] { return codex_runs() == 2; }));  // the architect and phase a keep running
  const Value cut_short = call("workflow.status", {{"run_id", run_id}}).at("run");
  EXPECT_EQ(cut_short.at("state"), "drafting");
  const auto first = ids_of(cut_short);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(refused, "unsupported AI provider \"claude\"; terminal Frelo supports codex; session " + first[0] +
                         " was started and stays on the run");
  EXPECT_EQ(codex_call(first[0]).args, std::vector<std::string>{"first"});
  EXPECT_EQ(events_about(run_id).size(), 1u);

  // Again: phase a runs, so this acceptance starts nothing before the refusal.
  EXPECT_EQ(refusal("workflow.accept", {{"run_id", run_id}}),
            "unsupported AI provider \"claude\"; terminal Frelo supports codex");

  write(phase(run_id, "b.json"), R"({"prompt":"second"})");
  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(run.at("state"), "dispatching");
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], first[0]);
  EXPECT_EQ(codex_call(ids[1]).args, std::vector<std::string>{"second"});
  EXPECT_EQ(codex_call(ids[2]).args, std::vector<std::string>{"third"});
  EXPECT_EQ(codex_runs(), 4u);
  EXPECT_EQ(events_about(run_id).back().payload.at("phase_ids"), Value::array({"b", "c"}));
  EXPECT_EQ(events_about(run_id).back().payload.at("session_ids"), Value::array({ids[1], ids[2]}));
}

// A record whose first entry an earlier daemon stored after a comma: the run is accepted
// again, its ended phase started anew beside the other.
TEST_F(DispatchTest, ARecordStoredWithALeadingCommaIsAcceptedAgain) {
  const std::string run_id = propose({{"mode", "wave"}});
  write(phase(run_id, "a.json"), R"({"prompt":"first"})");
  write(phase(run_id, "b.json"), R"({"prompt":"second"})");
  const std::string ended = uuid::new_v4();
  store().update_dispatch_acceptance(run_id, std::nullopt, std::nullopt, ended,
                                     R"({"started":[,{"phase_id":"a","session_id":")" + ended + R"("}],"unfinished":1})");
  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(run.at("state"), "dispatching");
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ended);
  EXPECT_EQ(codex_call(ids[1]).args, std::vector<std::string>{"first"});
  EXPECT_EQ(codex_call(ids[2]).args, std::vector<std::string>{"second"});
  EXPECT_EQ(events_about(run_id).back().payload.at("session_ids"), Value::array({ids[1], ids[2]}));
  const Value record = json::parse(*store().dispatch_started(run_id));
  EXPECT_EQ(record.at("started").size(), 3u);
  EXPECT_EQ(record.at("unfinished"), 0);
}

// vimod that begins its shutdown once the program of a session titled "... FAULT:shutdown"
// has started, before that session's row is stored.
class DispatchShutdownTest : public DispatchTest {
 protected:
  DispatchShutdownTest() { vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults"; }
};

// The sessions of a run's phases, by phase title, that the store lists as running.
std::map<std::string, std::vector<std::string>> running_phases(db::RuntimeDb store) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& s : store.list_sessions())
    if (s.title.starts_with("dispatch api ") && s.status == "running") out[s.title].push_back(s.id);
  return out;
}

// A wave acceptance of six phases caught by a shutdown at the third: phases 1 and 2 were live,
// the third's program had started. The run keeps those three on its record, stopped, and the
// acceptance after a restart starts every phase once, as none runs.
TEST_F(DispatchShutdownTest, AnAcceptanceCaughtByAShutdownStartsEachPhaseOnceAfterIt) {
  const std::string run_id = propose({{"mode", "wave"}});
  std::vector<std::string> titles;
  for (int i = 1; i <= 6; ++i) {
    titles.push_back(i == 3 ? "FAULT:shutdown" : "part " + std::to_string(i));
    write(phase(run_id, "0" + std::to_string(i) + ".json"),
          Value{{"title", titles.back()}, {"prompt", "do part " + std::to_string(i)}}.dump());
  }
  EXPECT_EQ(refusal("workflow.accept", {{"run_id", run_id}}), "the Vimo runtime is shutting down");
  ASSERT_EQ(wait_exit(pids_.back()), 0);

  const auto cut_short = store().get_workflow(run_id);
  EXPECT_EQ(cut_short->state, "drafting");
  const auto first = ids_of(cut_short->to_json());
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(store().get_session(first[i])->title, "dispatch api " + titles[i]);
    EXPECT_EQ(session_status(first[i]), "stopped");
  }

  vimod_program_ = vimod_path();  // a daemon that lets the third phase start
  start_ready({"--profile", kProfile}, start_env_);
  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(run.at("state"), "dispatching");
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), first);
  const std::vector<std::string> fresh(ids.begin() + 3, ids.end());
  const auto running = running_phases(store());
  EXPECT_EQ(running.size(), 6u);
  for (size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(running.at("dispatch api " + titles[i]), std::vector<std::string>{fresh[i]});
  }
  EXPECT_EQ(events_about(run_id).back().payload,
            (Value{{"execution_type", "wave"},
                   {"layout", "grid"},
                   {"phase_ids", {"01", "02", "03", "04", "05", "06"}},
                   {"session_ids", fresh}}));
}

// A daemon killed at each step of a wave acceptance of three phases: from the row of the first
// phase stored before its program ran, to the acceptance's event appended. The next daemon's
// acceptance starts exactly the phases that have no live program, each once, and its event
// names those sessions.
TEST_F(DispatchShutdownTest, AnAcceptanceCutByAKillIsFinishedByTheNext) {
  const std::vector<std::string> steps{"row stored dispatch api part a",
                                       "started a",
                                       "row stored dispatch api part b",
                                       "started b",
                                       "stored",
                                       "announced"};
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    const std::string run_id = propose({{"mode", "wave"}});
    for (const std::string name : {"a", "b", "c"})
      write(phase(run_id, name + ".json"), Value{{"title", "part " + name}, {"prompt", "do " + name}}.dump());
    call("daemon.shutdown");
    ASSERT_EQ(wait_exit(pids_.back()), 0);

    std::map<std::string, std::string> dying_env = start_env_;
    dying_env["VIMO_TEST_DIE_AT_ACCEPT_STEP"] = step;
    const pid_t dying = start_ready({"--profile", kProfile}, dying_env);
    EXPECT_NE(refusal("workflow.accept", {{"run_id", run_id}}), "(ok)");
    EXPECT_EQ(wait_exit(dying), -1) << "the daemon did not die at the step";

    start_ready({"--profile", kProfile}, start_env_);
    const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
    EXPECT_EQ(run.at("state"), "dispatching");
    const Value accepted = events_about(run_id).back().payload;
    EXPECT_EQ(accepted.at("phase_ids"), Value::array({"a", "b", "c"}));
    const auto running = running_phases(store());
    std::vector<std::string> live;
    for (const std::string name : {"a", "b", "c"}) {
      const auto it = running.find("dispatch api part " + name);
      ASSERT_NE(it, running.end()) << "phase " << name << " does not run";
      ASSERT_EQ(it->second.size(), 1u) << "phase " << name;
      live.push_back(it->second.front());
      EXPECT_EQ(codex_call(live.back()).args, std::vector<std::string>{"do " + name});
    }
    EXPECT_EQ(accepted.at("session_ids"), Value(live));
    const auto on_record = ids_of(run);
    for (const auto& id : live) EXPECT_NE(std::find(on_record.begin(), on_record.end(), id), on_record.end());
    call("workflow.stop", {{"run_id", run_id}});
  }
}

// Every child of the process, across its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Neither gone nor waiting to be reaped.
bool runs(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A daemon killed outright while a phase's row waits for a store another connection holds:
// the phase's program has not run, so nothing of it outlives the daemon (its stand-in ignores
// the hang-up, as an agent may), and the next daemon's acceptance starts the phase once.
TEST_F(DispatchTest, AKillWhileAPhaseWaitsForItsRowLeavesNothingOfItRunning) {
  deafen_codex();
  const pid_t daemon = pids_.back();
  const std::string run_id = propose({{"mode", "wave"}});
  write(phase(run_id, "a.json"), R"({"prompt":"first"})");
  ASSERT_TRUE(eventually([&] { return codex_runs() == 1; }));  // the architect
  const std::vector<pid_t> before = children_of(daemon);

  hold_store();
  auto accept = std::async(std::launch::async, [&] { return refusal("workflow.accept", {{"run_id", run_id}}); });
  pid_t phase_program = 0;
  ASSERT_TRUE(eventually([&] {
    for (const pid_t pid : children_of(daemon))
      if (std::find(before.begin(), before.end(), pid) == before.end()) phase_program = pid;
    return phase_program != 0;
  }));
  std::this_thread::sleep_for(1s);  // a program that ran would have set its trap by now
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  wait_exit(daemon);
  EXPECT_NE(accept.get(), "(ok)");
  release_store();

  start_ready({"--profile", kProfile}, start_env_);
  EXPECT_TRUE(eventually([&] { return !runs(phase_program); })) << "the phase's program runs with no row";
  EXPECT_EQ(codex_runs(), 1u) << "the phase's program ran without its row";
  EXPECT_EQ(store().get_workflow(run_id)->state, "drafting");

  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  const auto ids = ids_of(run);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(codex_call(ids[0]).args, std::vector<std::string>{"first"});
  EXPECT_EQ(codex_runs(), 2u);
  size_t phase_rows = 0;
  for (const auto& s : store().list_sessions()) phase_rows += s.title == "dispatch wave a";
  EXPECT_EQ(phase_rows, 1u);
}

// A run whose record holds the sessions of 100,000 earlier acceptances, all ended: an acceptance
// starts its phase and keeps each of them on the record once, while every other client is
// answered as ever. Each long part of it is held in turn where it is done, off the event loop
// (reading the run, its phase files, which may sit on a path that does not answer, and its
// record, storing the phase's row and the run with the record, building the reply that names
// every session), and statuses from another client are answered meanwhile: the loop neither
// does that part nor waits on it. Done on the loop, each of them
// held every other client for tens of ms idle and for seconds on a loaded machine.
TEST_F(DispatchTest, AnAcceptanceOverALongRecordHoldsNoOtherClientUp) {
  const std::string run_id = propose({{"mode", "wave"}});
  write(phase(run_id, "a.json"), R"({"prompt":"first"})");
  constexpr size_t kEarlier = 100000;
  std::vector<std::string> earlier;
  Value started = Value::array();
  std::string workers;
  for (size_t i = 0; i < kEarlier; ++i) {
    earlier.push_back(uuid::new_v4());
    started.push_back({{"phase_id", "a"}, {"session_id", earlier.back()}});
    workers += (workers.empty() ? "" : ",") + earlier.back();
  }
  store().update_dispatch_acceptance(run_id, "drafting", std::nullopt, workers,
                                     json::compact(Value{{"started", started}, {"unfinished", 0}}));

  // A daemon whose acceptances wait at each of these parts while a file of its name exists.
  const fs::path holds = root_ / "holds";
  const std::vector<std::string> parts{"reading the run",  "reading the phases", "reading the record",
                                       "storing phase a",  "storing the run",    "building the reply"};
  for (const std::string& part : parts) write(holds / part, "");
  call("daemon.shutdown");
  ASSERT_EQ(wait_exit(pids_.back()), 0);
  vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
  std::map<std::string, std::string> env = start_env_;
  env["VIMO_TEST_HOLD_ACCEPT_PARTS"] = holds.string();
  start_ready({"--profile", kProfile}, env);

  auto accept = std::async(std::launch::async, [&run_id] {
    return client::RuntimeClient::create(kProfile).call("workflow.accept", Value{{"run_id", run_id}},
                                                        Deadline{std::chrono::steady_clock::now() + 300s});
  });
  // Whatever fails, nothing stays held, so the acceptance ends before the test does.
  struct Released {
    const fs::path& holds;
    const std::vector<std::string>& parts;
    ~Released() {
      for (const std::string& part : parts) fs::remove(holds / part);
    }
  } released{holds, parts};
  const auto client = client::RuntimeClient::create(kProfile);
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    ASSERT_TRUE(eventually([&] { return fs::exists(holds / (part + ".begun")); }, 120s))
        << "the acceptance did not come to " << part;
    // A loop that does the part, or waits on it, answers none while it is held: the bound only
    // ends the wait.
    for (int i = 0; i < 3; ++i)
      ASSERT_NO_THROW(client.call("runtime.status", Value::object(), Deadline{std::chrono::steady_clock::now() + 30s}))
          << "no status answered while the acceptance was " << part;
    fs::remove(holds / part);
  }
  const auto reply = accept.get();

  const auto ids = ids_of(run_of(*reply.data));
  ASSERT_EQ(ids.size(), kEarlier + 1);
  EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), ids.begin()));
  EXPECT_EQ(codex_call(ids.back()).args, std::vector<std::string>{"first"});
  EXPECT_EQ(events_about(run_id).back().payload.at("session_ids"), Value::array({ids.back()}));
  const Value record = json::parse(*store().dispatch_started(run_id));
  EXPECT_EQ(record.at("unfinished"), 0);
  ASSERT_EQ(record.at("started").size(), kEarlier + 1);
  EXPECT_EQ(record.at("started").back(), (Value{{"phase_id", "a"}, {"session_id", ids.back()}}));
}

TEST_F(DispatchTest, BadPhaseFilesFailTheAcceptanceBeforeAnythingStarts) {
  const std::string run_id = propose();
  write(phase(run_id, "01-good.json"), R"({"prompt":"fine"})");
  const fs::path bad = phase(run_id, "02-bad.json");
  const std::string read = "read dispatch phase " + bad.string();
  const std::string parse = "parse dispatch phase " + bad.string();
  const Value before = call("workflow.status", {{"run_id", run_id}}).at("run");
  const size_t sessions = store().list_sessions().size();

  const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases{
      {"float order", [&] { write(bad, R"({"order":2.0,"prompt":"x"})"); }, parse},
      {"duplicate key", [&] { write(bad, R"({"prompt":"x","prompt":"y"})"); }, parse},
      {"null id", [&] { write(bad, R"({"id":null,"prompt":"x"})"); }, parse},
      {"blank prompt", [&] { write(bad, R"({"prompt":" \t"})"); }, "dispatch phase " + bad.string() + " has an empty prompt"},
      {"invalid UTF-8", [&] { write(bad, "{\"prompt\":\"\xc3\x28\"}"); }, read},
      {"directory", [&] { fs::create_directory(bad); }, read},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); }, read},
  };
  for (const auto& [name, make, message] : cases) {
    SCOPED_TRACE(name);
    fs::remove(bad);
    make();
    EXPECT_EQ(refusal("workflow.accept", {{"run_id", run_id}}), message);
    EXPECT_EQ(call("workflow.status", {{"run_id", run_id}}).at("run"), before);
    EXPECT_EQ(store().list_sessions().size(), sessions);
  }
  EXPECT_EQ(events_about(run_id).size(), 1u);  // only the proposal

  // With no phase file left the run gets an ordinary worker.
  fs::remove(bad);
  fs::remove(phase(run_id, "01-good.json"));
  const Value run = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(run.at("state"), "running");
  EXPECT_EQ(store().get_session(run.at("worker_session_id").get<std::string>())->title, "dispatch worker api");
  EXPECT_EQ(events_about(run_id).back().message, "workflow accepted");
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
