// The shipped alert rules and dashboard: promtool checks and unit-tests the
// rules; a real Prometheus server loads them and scrapes a controller whose
// simulated unit then stops, and the offline alert fires; every query of the
// dashboard names metrics the controller serves and gives data.
#include <httplib.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/notify/notify_fixture.h"

namespace {

using namespace notify_test;

const std::string kRules = std::string(KIVREL_SOURCE_DIR) + "/examples/prometheus/kivrel-rules.yml";
const std::string kRuleTests =
    std::string(KIVREL_SOURCE_DIR) + "/examples/prometheus/kivrel-rules.test.yml";
const std::string kDashboard =
    std::string(KIVREL_SOURCE_DIR) + "/examples/grafana/kivrel-dashboard.json";

TEST(PrometheusRules, PromtoolChecksAndTestsThem) {
  // The first run checks the rules' syntax, the second plays the unit tests written for them.
  // EXPECT lets the second run even if the first fails.
  for (const auto& argv : {std::vector<std::string>{PROMTOOL_PATH, "check", "rules", kRules},
                           std::vector<std::string>{PROMTOOL_PATH, "test", "rules", kRuleTests}}) {
    const auto done = sim_test::run_program(argv, std::chrono::seconds(60));
    EXPECT_EQ(done.status, 0) << argv[1] << "\n" << done.out << done.err;
  }
}

// Every query of the dashboard, its panels' and its variables'.
std::vector<std::string> dashboard_queries() {
  // The value is const, so looking up a missing member gives null and adds nothing; a panel
  // without targets simply yields no query.
  const Json::Value dashboard = json_of(sim_test::read_file(kDashboard));
  std::vector<std::string> queries;
  for (const auto& panel : dashboard["panels"])
    for (const auto& target : panel["targets"]) queries.push_back(target["expr"].asString());
  for (const auto& variable : dashboard["templating"]["list"])
    queries.push_back(variable["query"]["query"].asString());
  return queries;
}

std::set<std::string> metric_names(const std::string& text) {
  static const std::regex name(R"(\bkivrel_[a-z0-9_]+)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it)
    names.insert(it->str());
  return names;
}

// A dashboard query as Prometheus can run it: every unit of every
// controller; a variable's label_values(METRIC...) as the metric itself.
std::string runnable(std::string query) {
  // A matcher such as instance=~"$instance" becomes instance=~".*", which fits any value. The
  // search starts over after each replacement and ends because .* holds no variable.
  for (const char* variable : {"$instance", "$unit"})
    for (auto at = query.find(variable); at != std::string::npos; at = query.find(variable))
      query.replace(at, std::string(variable).size(), ".*");
  // label_values(kivrel_unit_online, device_id) becomes kivrel_unit_online. The first group is
  // greedy and runs to the last comma, so commas between a metric's own labels stay in it. A query
  // of another form comes back unchanged.
  static const std::regex label_values(R"(^label_values\((.*), *[a-z_]+\)$)");
  return std::regex_replace(query, label_values, "$1");
}

class PrometheusServer : public NotifyRun {
 protected:
  // Hides the base class's function of the same name, which it calls with a web port of 0 and then
  // learns the real port from the log.
  void StartController() {
    controller_ = NotifyRun::StartController({"--http", "127.0.0.1:0"});
    static const std::regex address(R"(web page on http://127\.0\.0\.1:(\d+)/)");
    ASSERT_TRUE(eventually(
        [&] {
          std::smatch match;
          // The log needs a variable of its own: the match holds iterators into the string, which
          // must still exist when match[1] is read.
          const std::string err = controller_->standard_error();
          if (!std::regex_search(err, match, address)) return false;
          http_port_ = std::stoi(match[1]);
          return true;
        },
        20s))
        << controller_->standard_error();
  }

  void StartPrometheus() {
    write_file(Path("prometheus.yml"),
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - " +
                   kRules +
                   "\n"
                   "scrape_configs:\n  - job_name: kivrel\n    static_configs:\n"
                   "      - targets: ['127.0.0.1:" +
                   std::to_string(http_port_) + "']\n");
    prometheus_port_ = sim_test::free_port();
    prometheus_ = std::make_unique<sim_test::Process>(std::vector<std::string>{
        PROMETHEUS_PATH, "--config.file=" + Path("prometheus.yml"),
        "--storage.tsdb.path=" + Path("prometheus-data"),
        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)});
  }

  // Without parameters a GET, otherwise a POST with the parameters as a form, which spares the
  // queries any escaping in a URL. No reply, as while the server is still starting, gives a null
  // value, so callers can keep polling.
  Json::Value Api(const std::string& path, const httplib::Params& params = {}) const {
    httplib::Client client("127.0.0.1", prometheus_port_);
    const auto reply = params.empty() ? client.Get(path) : client.Post(path, params);
    return reply ? json_of(reply->body) : Json::Value();
  }

  Json::Value Query(const std::string& query) const {
    return Api("/api/v1/query", {{"query", query}});
  }

  // Only pending and firing alerts are in this list. An alert that is not there gives null, and
  // AlertState turns that into an empty string.
  Json::Value Alert(const std::string& name) const {
    const Json::Value alerts = Api("/api/v1/alerts");
    for (const auto& alert : alerts["data"]["alerts"])
      if (alert["labels"]["alertname"] == name) return alert;
    return Json::Value();
  }
  std::string AlertState(const std::string& name) const { return Alert(name)["state"].asString(); }

  std::unique_ptr<sim_test::Process> controller_;
  int http_port_ = 0;
  std::unique_ptr<sim_test::Process> prometheus_;
  int prometheus_port_ = 0;
};

// The air filter clogs a second after the start and stays clogged.
constexpr const char* kFilterClogged = R"({"events": [{"at": 1, "set": {"bit:8032": 1}}]})";

TEST_F(PrometheusServer, DashboardQueriesGiveDataAndTheAlertsFire) {
  StartSimulator(kFilterClogged);
  StartController();
  // Every metric the dashboard names is one the controller serves.
  httplib::Client client("127.0.0.1", http_port_);
  std::string metrics;
  ASSERT_TRUE(eventually(
      [&] {
        const auto reply = client.Get("/metrics");
        metrics = reply ? reply->body : "";
        return metrics.find("kivrel_alarm_active{") != std::string::npos;
      },
      20s))
      << metrics;
  std::set<std::string> served;
  for (const auto& name : metric_names(metrics))
    if (metrics.find("# TYPE " + name + " ") != std::string::npos) served.insert(name);
  const auto queries = dashboard_queries();
  ASSERT_FALSE(queries.empty());
  for (const auto& query : queries) {
    const auto named = metric_names(query);
    EXPECT_FALSE(named.empty()) << query;
    for (const auto& name : named) EXPECT_EQ(served.count(name), 1u) << name << " in " << query;
  }

  StartPrometheus();
  // Each query gives data once a few scrapes came, rates included.
  for (const auto& query : queries)
    EXPECT_TRUE(
        eventually([&] { return Query(runnable(query))["data"]["result"].size() > 0; }, 30s))
        << runnable(query) << "\n"
        << prometheus_->standard_error();
  EXPECT_EQ(AlertState("KivrelUnitOffline"), "");
  // The alarm's alert, named as in the unit's alarm table.
  ASSERT_TRUE(eventually([&] { return AlertState("KivrelAlarmActive") == "firing"; }, 30s));
  const Json::Value alarm = Alert("KivrelAlarmActive");
  EXPECT_EQ(alarm["labels"]["alarm_id"], "0401002003");
  EXPECT_EQ(alarm["labels"]["level"], "2");
  EXPECT_EQ(alarm["labels"]["name"], alarm_name(kivrel::link::bit(8032)));
  EXPECT_EQ(alarm["labels"]["device_id"], "1");

  sim_.reset();
  EXPECT_TRUE(eventually([&] { return AlertState("KivrelUnitOffline") == "firing"; }, 30s))
      << Api("/api/v1/alerts").toStyledString() << controller_->standard_error();
  EXPECT_EQ(Query("kivrel_unit_online")["data"]["result"][0]["value"][1], "0");
}

}  // namespace
