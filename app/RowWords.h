#pragma once
// The device rows' further words, in the window's ten languages: what a screen reader reads
// for the link controls, the link states in words, and the details of a row's tooltips.
// Kept beside the numbered texts of app/LangText.h, with the same language codes.
#include <string>

enum class RowWord : int {
    KnxLinkName,  // "%1" the device's name
    WwwLinkName,  // "%1" the device's name
    StateOpenOn,  // "%1" address:port
    StateClosed,
    StateOpening,
    StateFailed,           // "%1" the short reason
    RoundTripNotMeasured,  // an open link before its relay answered
    PortInUseByFull,       // "%1" the port, "%2" the holder (ProgramAndProcess)
    ProgramAndProcess,     // "%1" a program's name, "%2" its process number
    Count
};

/// The word in the language applang (matched as langText does; anything else is English).
/// UTF-8, Latin-1 characters only.
std::string rowWord(const std::string& applang, RowWord which);
