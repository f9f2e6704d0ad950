#include "app/MainForm.h"

void TMain::ZEMcallReturned(THTTPcall*, int, int, bool, const std::string&) {}
void TMain::ZEMpart2Returned(TRemoteConnection*, int) {}
