#include "app/MainForm.h"

void TMain::updateDeviceList() {}
void TMain::LayoutPanel(QWidget*) {}
void TMain::updateDeviceListLayout(QObject*) {}
void TMain::updateDeviceListLayoutDelayed() {}
void TMain::LoadPNGIntoBitmap(const std::string&, QLabel*) {}
void TMain::LoadGIFIntoBitmap(const std::string&, QLabel*) {}
