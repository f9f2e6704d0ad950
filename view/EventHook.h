#pragma once
// Handlers for events of controls that have no signal for them: a click (left button
// pressed and released inside the control) and a resize. The hook is a child of the
// watched object, so it goes with it.
#include <QObject>
#include <functional>

namespace view {

/// Calls onClick(target) when target is clicked with the left mouse button.
void onClick(QObject* target, std::function<void(QObject*)> handler);
/// Calls handler(target) after each resize of target.
void onResize(QObject* target, std::function<void(QObject*)> handler);

}  // namespace view
