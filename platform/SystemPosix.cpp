#include "platform/System.h"

namespace platform {

std::optional<std::array<unsigned, 4>> programFileVersion() { return std::nullopt; }

bool userRegistryKeyExists(const std::string&) { return false; }

bool createUserRegistryKey(const std::string&) { return false; }

void announceRunning(const std::string&) {}

}  // namespace platform
