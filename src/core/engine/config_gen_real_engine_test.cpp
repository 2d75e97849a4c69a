// The generator's documents through the real engine's own `check`: every
// document of the matrix loads, every value the generator leaves out as one
// the engine refuses is refused by the engine when written alone, the values
// at the edges of the same rules load, and the engine reads route rules'
// address ranges as engine_rules::is_ip_cidr does, and the repository's
// structural check reads documents as the engine does. The engine runs in a network
// namespace of its own: its documents name outside addresses.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/engine/config_gen.h"
#include "core/engine/config_gen_matrix.h"
#include "core/engine/engine_rules.h"
#include "testing/real_engine.h"
#include "testing/singbox_schema.h"
#include "testing/singbox_schema_cases.h"
#include "testing/temp_dir.h"

namespace core::config_gen {
namespace {

using server::Server;

struct Job {
  std::string label;
  Value document;
};

struct Checked {
  std::string label;
  int exit_code;
  std::string output;
};

// Runs `run(job, dir, file name)` for every job, `at_once` at a time; in job
// order.
template <class Run>
std::vector<Checked> for_all(const std::vector<Job>& jobs, Run run, std::size_t at_once = 4) {
  testing_support::TempDir dir;
  std::vector<Checked> results(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      results[i] = run(jobs[i], dir.path(), "doc-" + std::to_string(i) + ".json");
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(at_once, jobs.size());
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  return results;
}

// Every document through the engine's check.
std::vector<Checked> check_all(const std::vector<Job>& jobs) {
  return for_all(jobs,
                 [](const Job& job, const std::filesystem::path& dir, const std::string& name) {
                   auto outcome = testing_support::real_check(job.document, dir, name);
                   return outcome ? Checked{job.label, outcome->exit_code, outcome->output}
                                  : Checked{job.label, -1, outcome.error().message};
                 });
}

// Every document through the engine's start: exit code 0 when it started.
std::vector<Checked> start_all(const std::vector<Job>& jobs) {
  return for_all(
      jobs,
      [](const Job& job, const std::filesystem::path& dir, const std::string& name) {
        auto outcome = testing_support::real_start(job.document, dir, name);
        return outcome ? Checked{job.label, outcome->started ? 0 : 1, outcome->output}
                       : Checked{job.label, -1, outcome.error().message};
      },
      testing_support::concurrent_starts());
}

// The smallest document that holds `outbound`: the engine still builds it.
Value alone(Value outbound) {
  outbound["tag"] = "x";
  return {
      {"outbounds", Value::array({std::move(outbound), {{"type", "direct"}, {"tag", "direct"}}})}};
}

class RealEngineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing_support::isolation_unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_F(RealEngineCheckTest, EveryMatrixDocumentLoads) {
  const matrix::Matrix matrix = matrix::build_matrix();
  const std::vector<routing::RoutingRule> rules = matrix::matrix_rules();
  std::vector<Job> jobs;
  base::log::CaptureSink sink;
  for (const matrix::DocumentCase& document_case : matrix::document_cases()) {
    auto document = generate_selector_config(matrix.servers, matrix.servers.front().id,
                                             matrix::options_for(document_case, rules));
    ASSERT_TRUE(document) << document.error().message;
    jobs.push_back({::testing::PrintToString(static_cast<int>(document_case.mode)) + " tun " +
                        std::to_string(document_case.tun) + " dns " + document_case.dns_remote +
                        " / " + document_case.dns_direct,
                    std::move(*document)});
  }
  for (const Server& server : matrix.servers) {
    if (matrix.refused.contains(server.id)) continue;
    auto document = generate_vless_config(
        server, {.mode = routing::RoutingMode::Rules, .rules = rules, .tun_mode = true});
    ASSERT_TRUE(document) << document.error().message;
    jobs.push_back(
        {server.id + " " + server.protocol + " " + server.address, std::move(*document)});
  }
  for (const Checked& checked : check_all(jobs)) {
    EXPECT_EQ(checked.exit_code, 0) << checked.label << ": " << checked.output;
  }
}

TEST_F(RealEngineCheckTest, EngineRefusesEachValueTheGeneratorLeavesOut) {
  std::vector<Job> jobs;
  for (const matrix::RefusedCase& row : matrix::engine_refused_cases()) {
    auto outbound = build_outbound(row.server);
    ASSERT_TRUE(outbound) << row.name << ": " << outbound.error().message;
    ASSERT_FALSE(engine_rules::check_outbound(*outbound)) << row.name;
    jobs.push_back({row.name, alone(std::move(*outbound))});
  }
  for (const Checked& checked : check_all(jobs)) {
    EXPECT_NE(checked.exit_code, 0) << checked.label << " loads: " << checked.output;
  }
}

// What the generator leaves out as unconnectable, the engine would load (so
// the document loads beside a good server either way); the document without
// it loads too, and each value stays out of the document.
TEST_F(RealEngineCheckTest, DocumentsLeavingOutUnconnectableServersLoad) {
  std::vector<Job> jobs;
  Server good = matrix::engine_edge_servers().front();
  for (const matrix::RefusedCase& row : matrix::unconnectable_cases()) {
    auto document = generate_selector_config({good, row.server}, good.id, {});
    ASSERT_TRUE(document) << row.name << ": " << document.error().message;
    EXPECT_EQ((*document)["outbounds"][0]["outbounds"].size(), 1u) << row.name;
    jobs.push_back({row.name, std::move(*document)});
  }
  for (const Checked& checked : check_all(jobs)) {
    EXPECT_EQ(checked.exit_code, 0) << checked.label << ": " << checked.output;
  }
}

TEST_F(RealEngineCheckTest, EngineLoadsTheValuesAtTheEdgesOfTheSameRules) {
  std::vector<Job> jobs;
  for (const Server& server : matrix::engine_edge_servers()) {
    auto outbound = build_outbound(server);
    ASSERT_TRUE(outbound) << server.id << ": " << outbound.error().message;
    ASSERT_TRUE(engine_rules::check_outbound(*outbound)) << server.id;
    jobs.push_back({server.id, alone(std::move(*outbound))});
  }
  for (const Checked& checked : check_all(jobs)) {
    EXPECT_EQ(checked.exit_code, 0) << checked.label << ": " << checked.output;
  }
}

TEST_F(RealEngineCheckTest, EngineReadsIpRangesAsTheCoreDoes) {
  std::vector<Job> jobs;
  for (const matrix::IpCidrCase& row : matrix::ip_cidr_cases()) {
    Value document = {
        {"outbounds", Value::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rules",
           Value::array({{{"ip_cidr", Value::array({row.value})}, {"outbound", "direct"}}})}}}};
    jobs.push_back({std::string("'") + row.value + "'", std::move(document)});
  }
  const std::vector<Checked> results = check_all(jobs);
  const std::vector<matrix::IpCidrCase> rows = matrix::ip_cidr_cases();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(results[i].exit_code == 0, rows[i].accepted)
        << results[i].label << ": " << results[i].output;
  }
}

// What the structural check passes as the engine's own reading (an empty
// server, port 0, ...) the engine loads (its start is tried below).
TEST_F(RealEngineCheckTest, EngineLoadsWhatTheStructuralCheckPasses) {
  std::vector<Job> jobs = {{"valid document", testing_support::schema_valid_document()}};
  for (const testing_support::SchemaChange& row : testing_support::schema_accepted_changes()) {
    Value document = testing_support::schema_valid_document();
    row.change(document);
    jobs.push_back({row.name, std::move(document)});
  }
  for (const Checked& checked : check_all(jobs)) {
    EXPECT_EQ(checked.exit_code, 0) << checked.label << ": " << checked.output;
  }
}

// The repository's structural check stands in for the engine in the ordinary
// tree: its valid document starts, and each fault it reports stops the engine,
// at its check or, for what the check does not look at (names of other parts,
// ports, addresses), at its start; but for the few it starts with. What the
// check passes as the engine's own reading, the engine loads and starts.
TEST_F(RealEngineCheckTest, EngineAgreesWithTheStructuralCheck) {
  if (std::string why = testing_support::start_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<Job> jobs;
  for (const testing_support::SchemaFault& row : testing_support::schema_fault_cases()) {
    Value document = testing_support::schema_valid_document();
    row.change(document);
    jobs.push_back({row.name, std::move(document)});
  }
  std::vector<Job> passed_check = {{"valid document", testing_support::schema_valid_document()}};
  for (const testing_support::SchemaChange& row : testing_support::schema_accepted_changes()) {
    Value document = testing_support::schema_valid_document();
    row.change(document);
    passed_check.push_back({row.name, std::move(document)});
  }
  const std::size_t must_start = passed_check.size();
  for (const Checked& checked : check_all(jobs)) {
    if (checked.exit_code != 0) continue;
    for (const Job& job : jobs) {
      if (job.label == checked.label) passed_check.push_back(job);
    }
  }
  const std::vector<Checked> started = start_all(passed_check);
  for (std::size_t i = 0; i < must_start; ++i) {
    EXPECT_EQ(started[i].exit_code, 0) << started[i].label << ": " << started[i].output;
  }
  const std::vector<std::string> tolerated = testing_support::faults_the_engine_starts_with();
  for (std::size_t i = must_start; i < started.size(); ++i) {
    if (std::find(tolerated.begin(), tolerated.end(), started[i].label) != tolerated.end()) {
      EXPECT_EQ(started[i].exit_code, 0) << started[i].label << ": " << started[i].output;
    } else {
      EXPECT_NE(started[i].exit_code, 0) << started[i].label << " starts";
    }
  }
}

// Where the engine stops on each fault is the stage the structural check
// gives it (the stand-in's check and run refuse by that stage): its check
// refuses the Check faults; of the rest, its start refuses the Run faults and
// starts with the Use faults.
TEST_F(RealEngineCheckTest, EngineStopsAtTheStageTheStructuralCheckGives) {
  if (std::string why = testing_support::start_unavailable(); !why.empty()) GTEST_SKIP() << why;
  using testing_support::EngineStage;
  std::vector<Job> jobs;
  std::vector<EngineStage> stages;
  for (const testing_support::SchemaFault& row : testing_support::schema_fault_cases()) {
    Value document = testing_support::schema_valid_document();
    row.change(document);
    stages.push_back(
        testing_support::earliest_stage(testing_support::check_singbox_config_staged(document)));
    jobs.push_back({row.name, std::move(document)});
  }
  const std::vector<Checked> checked = check_all(jobs);
  std::vector<Job> passed;
  std::vector<EngineStage> passed_stages;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    EXPECT_EQ(checked[i].exit_code != 0, stages[i] == EngineStage::Check)
        << checked[i].label << ": " << checked[i].output;
    if (checked[i].exit_code == 0) {
      passed.push_back(jobs[i]);
      passed_stages.push_back(stages[i]);
    }
  }
  const std::vector<Checked> started = start_all(passed);
  for (std::size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i].exit_code != 0, passed_stages[i] == EngineStage::Run)
        << started[i].label << ": " << started[i].output;
  }
}

}  // namespace
}  // namespace core::config_gen
