#pragma once
#include <memory>
#include <vector>

#include "http/HTTPcall.h"

namespace cloud {

/// Removes call from the outstanding calls and hands it over for destruction.
std::unique_ptr<THTTPcall> takeCall(std::vector<THTTPcall*>& calls, THTTPcall* call);

}  // namespace cloud
