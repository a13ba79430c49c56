// The usage text of the command line, letter for letter as the service prints
// it (CR LF line ends, tabs and the closing notes included): the options test
// compares print_help with it, the process test what -h writes.
#pragma once

namespace testsupport {

inline constexpr char kUsageText[] =
    "usage:\r\n"
    "\torvex_server {options}\r\n\r\n"
    "\toptions:\r\n"
    "\t\t[-p tcp_port]\t\tSpecifies the tcp port number. The default is 3336\r\n"
    "\t\t[-u udp_port]\t\tSpecifies the udp port number. The default is 3336\r\n"
    "\t\t[-t thread]\t\tSets the number of worker threads. The default is 6\r\n"
    "\t\t[-s socket]\t\tSet the number of sockets. The default is 1000\r\n"
    "\t\t[-b buffersize]\t\tSet socket buffer size, The default is 4096\r\n"
    "\t\t[-q queue]\t\tSet listen queue,The default is 100\r\n"
    "\t\t[-m max]\t\tSet max connection,The default is 10000\r\n"
    "\t\t[-d daemon]\t\tDaemon process, The default is 1\r\n"
    "\t\t[-l log]\t\tEnable log, The default is 1\r\n"
    "\t\t[-h help]\t\tshow help\r\n"
    "Notes:\t\n\t(This service provides only the basic Orvex public network agent service, excluding the "
    "creation Brindle platform service. \r\nIt provides a simplified and customized version for users to set up "
    "agent services on their own servers)\r\n\r\n";

}  // namespace testsupport
