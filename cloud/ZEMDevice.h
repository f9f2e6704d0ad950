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
};
