#include "app/MainForm.h"

void TMain::ConnectButtonClick(QObject*) {}
void TMain::ButtonClick(QObject*) {}
void TMain::ConnectProto(int, int) {}
void TMain::DisconnectProto(int, int) {}
void TMain::CheckStillConnected() {}
void TMain::sendServiceRequest(int, int, int, const std::string&, const std::string&, bool) {}
