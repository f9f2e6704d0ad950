#pragma once

/// Makes the Qt event loop run the main-thread hand-offs: each wake posts a queued call
/// into the application object's thread. Call after the Qt application object (with or
/// without widgets) exists and after platform::setMainThread(); remove with
/// platform::setMainThreadWaker(nullptr) before the application object goes.
void installMainThreadWaker();
