/*
 * Holds the two constant tables that let one device service serve TCP or UDP, with the switches
 * and log wording it reads at run time. Notifier and Pairing branch on the flags and hand the
 * strings to the logger as printf formats, so each format must keep the number, order and types of
 * its arguments.
 */
#include "service/dialect.h"

// Over TCP a failed send is still counted, under kTcp, but writes no log line, and neither does a
// pairing search that finds nobody.
const S_ServiceDialect kTcpDialect = {
    .counted = metrics::kTcp,
    .overlapping_receives = false,
    .log_send_errors = false,
    .log_commands = false,
    .log_no_partner = false,
    .log_missing_record = false,
    .count_datagrams = false,
    .accepted = "info: new device online, connect id: %d,total online device : %d",
    .closed = "info: diconnected id: %d,total online device : %d",
    .close_no_record = "fatal error : get extra objetc is null",
    .close_alone = "(OnClose) sigle device offline notification : %s",
    .close_told = "(OnClose) Send disconnect event to paired device : %d <-> %d",
    .close_moved_on = "(OnClose) Paired device to other pear, not send disconnect event : ->paird: %d",
    .notified = "(%d)%s : %s ",
    .no_records = "fatal error : cant't get S_DevicePair data ...",
    .lan_address = "device %d local ip#port: %s#%d",
};

// Over UDP the logging switches are on: a failed send is counted under kUdp and also logged.
const S_ServiceDialect kUdpDialect = {
    .counted = metrics::kUdp,
    .overlapping_receives = true,
    .log_send_errors = true,
    .log_commands = true,
    .log_no_partner = true,
    .log_missing_record = true,
    .count_datagrams = true,
    .accepted = "[udp new device online info]: new device online, connect id: %d,total online device : %d",
    .closed = "udp info: diconnected id: %d,total online device : %d",
    .close_no_record = "udp fatal error : get extra object is null",
    .close_alone = "udp (OnClose) sigle device offline notification : %s",
    .close_told = "udp (OnClose) Send disconnect event to paired device : %d <-> %d",
    .close_moved_on = "udp (OnClose) Paired device to other pear, not send disconnect event : ->paird: %d",
    .notified = "UDP (%d) %s : %s ",
    .no_records = "UDP fatal error : cant't get S_DevicePair data ...",
    .lan_address = "UDP device %d local ip/port: %s # %d",
};
