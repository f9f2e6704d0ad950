#pragma once
#include <string>

/// One device of the account as the program knows it.
class TZEMDevice {
  public:
    int id = 0;
    int supports = 0;
    int connected = 0;
    std::string name;
    std::string sn;
    bool todel = false;
    int knx_con = 0;
    int www_con = 0;
    int knx_conport = 0;
    int www_conport = 0;
    int devtype = 0;
    /// While a lost relay connection heals: the number of the try under way (0 otherwise);
    /// the state field then shows opening.
    int knx_heal = 0;
    int www_heal = 0;
    /// Why the link last lost its relay connection (empty if it never did).
    std::string knx_lost;
    std::string www_lost;
    /// The account of a local program of another user that the open link refused last
    /// ("process N" where only the process is known); empty if none since it was opened.
    std::string knx_refused;
    std::string www_refused;
    /// The relay's round-trip time of the last handshake, ms; -1 unknown.
    int knx_rtt = -1;
    int www_rtt = -1;
    /// The loopback address both kinds of its links listen on ("127.0.0.2"); empty until a
    /// link of it was bound in this run.
    std::string address;
};
