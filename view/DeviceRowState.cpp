#include "app/MainForm.h"

void TMain::updateDeviceState(int) {}
void TMain::updateDeviceStateSync(int) {}
void TMain::updateDeviceStateSyncd() {}
