/*
 * Parses the server's command line and answers questions about it by option name. Init has to run
 * before the getters: it builds the option table, parses, and leaves either a result or an error
 * text. The getters read that stored result and turn a failed lookup into false or 0 instead of an
 * exception. Instance hands out one shared object for the whole process.
 */
#include "cargs/cargs.h"

#include <cstdio>
#include <cxxopts.hpp>

cargs* cargs::Instance() {
  // Built on the first call, which C++ makes thread-safe; Init and the getters take no lock of
  // their own.
  static cargs instance;
  return &instance;
}

cargs::~cargs() = default;

void cargs::Init(int argc, const char** argv) {
  m_program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  m_error.clear();
  // Dropped first so that a failed second Init can't leave the old options readable.
  m_result.reset();
  cxxopts::Options options("orvex_server", "orvex tcp server");
  options.add_options()
      ("p,port", "set tcp socket port", cxxopts::value<int>()->default_value("3336"))
      ("u,udp", "set udp socket port", cxxopts::value<int>()->default_value("3336"))
      ("t,thread", "set work thread ", cxxopts::value<int>()->default_value("6"))
      ("s,socket", "socket num", cxxopts::value<int>()->default_value("1000"))
      ("b,buffersize", "set socket buffer size", cxxopts::value<int>()->default_value("4096"))
      ("q,queue", "listen queue", cxxopts::value<int>()->default_value("100"))
      ("d,daemon", "daemon process", cxxopts::value<int>()->default_value("0"))
      ("l,log", "enable log", cxxopts::value<int>()->default_value("1"))
      ("m,max", "max connection", cxxopts::value<int>()->default_value("10000"))
      ("h,help", "help", cxxopts::value<bool>()->default_value("false"));
  try {
    m_result = std::make_unique<cxxopts::ParseResult>(options.parse(argc, argv));
  } catch (const std::exception& e) {
    // A value such as "-p abc" lands here; m_result stays null, and the getters then return false
    // or 0 in place of the defaults.
    m_error = e.what();
  }
}

bool cargs::get_bool_param(std::string key) {
  if (!m_result) return false;
  try {
    return (*m_result)[key].as<bool>();
  } catch (...) {
    return false;
  }
}

int cargs::get_int_param(std::string key) {
  if (!m_result) return 0;
  try {
    // An option missing from the command line yields its default, so "port" gives 3336 without -p.
    // A 0 may be a real value or a failed lookup.
    return (*m_result)[key].as<int>();
  } catch (...) {
    return 0;
  }
}

void cargs::print_help() {
  std::fputs("usage:\r\n", stdout);
  std::fputs("\torvex_server {options}\r\n\r\n", stdout);
  std::fputs("\toptions:\r\n", stdout);
  std::fputs("\t\t[-p tcp_port]\t\tSpecifies the tcp port number. The default is 3336\r\n", stdout);
  std::fputs("\t\t[-u udp_port]\t\tSpecifies the udp port number. The default is 3336\r\n", stdout);
  std::fputs("\t\t[-t thread]\t\tSets the number of worker threads. The default is 6\r\n", stdout);
  std::fputs("\t\t[-s socket]\t\tSet the number of sockets. The default is 1000\r\n", stdout);
  std::fputs("\t\t[-b buffersize]\t\tSet socket buffer size, The default is 4096\r\n", stdout);
  std::fputs("\t\t[-q queue]\t\tSet listen queue,The default is 100\r\n", stdout);
  std::fputs("\t\t[-m max]\t\tSet max connection,The default is 10000\r\n", stdout);
  std::fputs("\t\t[-d daemon]\t\tDaemon process, The default is 1\r\n", stdout);
  std::fputs("\t\t[-l log]\t\tEnable log, The default is 1\r\n", stdout);
  std::fputs("\t\t[-h help]\t\tshow help\r\n", stdout);
  std::fputs(
      "Notes:\t\n\t(This service provides only the basic Orvex public network agent service, excluding "
      "the creation Brindle platform service. \r\nIt provides a simplified and customized version for "
      "users to set up agent services on their own servers)\r\n\r\n",
      stdout);
}
