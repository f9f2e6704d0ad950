#include "app/MainForm.h"

void TMain::listLoaded(THTTPcall*, int, int, bool, const std::string&) {}
void TMain::listFailed(THTTPcall*, int, int) {}
TZEMDevice* TMain::findDeviceById(int id) const {
    for (const auto& d : devicelist)
        if (d->id == id) return d.get();
    return nullptr;
}
