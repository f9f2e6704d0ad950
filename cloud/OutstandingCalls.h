#pragma once
#include <memory>
#include <vector>

#include "http/HTTPcall.h"

namespace cloud {

/// Removes call from the outstanding calls and hands it over for destruction.
std::unique_ptr<THTTPcall> takeCall(std::vector<THTTPcall*>& calls, THTTPcall* call);

/// Marks an answer whose body could not be taken as text as a failed exchange, saying why.
void markNotText(THTTPcall& call);

}  // namespace cloud
