/*
 * Turns the JSON of a Grafana dashboard into PromQL that Prometheus can be asked directly.
 * PanelQueries collects the raw expressions and QueryVariables tells which label values to ask
 * for. The caller fetches those values, joins them with RegexOfValues and passes the finished map
 * to Expand with each expression.
 */
#include "dashboard.h"

#include <regex>

namespace promtest {
namespace {

// A missing "targets" or "panels" reads as null, which loops zero times, so the recursion ends at
// panels that hold none.
void CollectQueries(const Json::Value& panels, std::vector<PanelQuery>& out) {
  for (const Json::Value& panel : panels) {
    for (const Json::Value& target : panel["targets"])
      if (target.isMember("expr")) out.push_back({panel["title"].asString(), target["expr"].asString()});
    CollectQueries(panel["panels"], out);  // a collapsed row keeps its panels inside
  }
}

// The definition as Grafana stores it: a text, or an object with "query".
std::string Definition(const Json::Value& variable) {
  const Json::Value& query = variable["query"];
  return query.isObject() ? query["query"].asString() : query.asString();
}

}  // namespace

std::vector<PanelQuery> PanelQueries(const Json::Value& dashboard) {
  std::vector<PanelQuery> out;
  CollectQueries(dashboard["panels"], out);
  return out;
}

std::map<std::string, LabelValuesQuery> QueryVariables(const Json::Value& dashboard) {
  // Anchored at both ends, so only the last comma splits: label_values(up{a="b",c="d"}, instance)
  // gives the series up{a="b",c="d"}. The form with a label alone does not match.
  static const std::regex kLabelValues(R"(^\s*label_values\(\s*(.+?)\s*,\s*(\w+)\s*\)\s*$)");
  std::map<std::string, LabelValuesQuery> out;
  for (const Json::Value& variable : dashboard["templating"]["list"]) {
    std::smatch m;
    // Kept in a named string because m holds iterators into it.
    const std::string definition = Definition(variable);
    if (variable["type"].asString() == "query" && std::regex_match(definition, m, kLabelValues))
      out[variable["name"].asString()] = {m[1], m[2]};
  }
  return out;
}

std::string RegexOfValues(const std::vector<std::string>& values) {
  // Two backslashes go before each special character, since the PromQL string takes one away: a.b
  // and c become (a\\.b|c).
  static const std::regex kSpecial(R"([\\$^*{}\[\]'+?.()|])");
  std::string joined;
  for (const std::string& value : values)
    joined += (joined.empty() ? "" : "|") + std::regex_replace(value, kSpecial, R"(\\$&)");
  return "(" + joined + ")";
}

std::string Expand(const std::string& expr, const std::map<std::string, std::string>& values,
                   std::vector<std::string>& unknown) {
  // One of the three groups holds the name; a format, as in ${name:regex}, is matched and dropped.
  // \w+ takes the longest name, so $__range_s is not read as $__range.
  static const std::regex kVariable(R"(\$\{(\w+)(?::[^}]*)?\}|\$(\w+)|\[\[(\w+)\]\])");
  std::string out;
  auto last = expr.cbegin();
  for (std::sregex_iterator it(expr.begin(), expr.end(), kVariable), end; it != end; ++it) {
    const std::smatch& m = *it;
    const std::string name = m[1].matched ? m[1] : m[2].matched ? m[2] : m[3];
    const auto value = values.find(name);
    if (value == values.end()) unknown.push_back(name);
    out.append(last, m[0].first).append(value == values.end() ? m.str() : value->second);
    last = m[0].second;
  }
  return out.append(last, expr.cend());
}

}  // namespace promtest
