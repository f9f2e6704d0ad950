#pragma once

class TMain;

/// Closes the window's links when the desktop session ends (sign-out, restart, shutdown).
/// Windows tells a program with a window only through Qt's commitDataRequest and then
/// aboutToQuit, and ends the process once aboutToQuit's handlers return: there is no
/// close event. The links are closed at the service and the tunnels' DISCONNECT_REQUESTs
/// sent from aboutToQuit, as a click on the close box does, without a dialog.
void closeLinksWhenTheSessionEnds(TMain& window);
