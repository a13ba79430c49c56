// The Grafana dashboard's queries as Prometheus would get them from Grafana:
// every panel's targets, with the dashboard's variables put in.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace promtest {

struct PanelQuery {
  std::string panel;  // the panel's title
  std::string expr;
};
// Every target expression of every panel, those inside rows too.
std::vector<PanelQuery> PanelQueries(const Json::Value& dashboard);

// A query variable's label_values(<series>, <label>): what Prometheus is asked.
struct LabelValuesQuery {
  std::string series;
  std::string label;
};
// The dashboard's query variables by name, read from their definitions;
// a definition that is no label_values() is left out.
std::map<std::string, LabelValuesQuery> QueryVariables(const Json::Value& dashboard);

// What Grafana puts in for a multi-value variable with `values` chosen, used
// in a =~ matcher: their regular expressions, escaped for a PromQL string.
std::string RegexOfValues(const std::vector<std::string>& values);

// `expr` with every $name, ${name} and [[name]] replaced from `values`;
// names it has no value for are added to `unknown` and left as they were.
std::string Expand(const std::string& expr, const std::map<std::string, std::string>& values,
                   std::vector<std::string>& unknown);

}  // namespace promtest
