// The service's command-line options: one parse at start-up, typed look-ups after.
#pragma once

#include <memory>
#include <string>

namespace cxxopts {
class ParseResult;
}

class cargs {
 public:
  static cargs* Instance();

  // Keeps the program path, declares the options and parses the command line.
  // A command line the parser refuses leaves parse_error() non-empty.
  void Init(int argc, const char** argv);

  // The value of an option by its short or long name; false or 0 on any failure.
  bool get_bool_param(std::string key);
  int get_int_param(std::string key);

  // Writes the usage text to standard output.
  void print_help();

  // Why the last Init refused the command line; empty when it parsed.
  const std::string& parse_error() const { return m_error; }
  const std::string& program() const { return m_program; }

  ~cargs();

 private:
  cargs() = default;
  std::string m_program;
  std::string m_error;
  std::unique_ptr<cxxopts::ParseResult> m_result;
};
