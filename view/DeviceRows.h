#pragma once
// Finding the rows of the device list.
#include <QList>

class QFrame;
class QObject;
class QScrollArea;
class QWidget;

namespace view {

/// Marks the refresh row, so that a device whose id is -1 still finds its own row.
inline constexpr const char* kRefreshRowProperty = "rzRefreshRow";
/// The row's line that says why a link failed.
inline constexpr int kReasonTag = 4;
/// The device's own loopback address, once above both port labels.
inline constexpr int kAddressTag = 5;
/// The controls the keyboard and a screen reader use, over the link images and over the
/// refresh row's bar.
inline constexpr int kKnxControlTag = 15;
inline constexpr int kWwwControlTag = 25;
inline constexpr int kRefreshControlTag = -3;

/// The widget that holds the rows.
QWidget* rowsWidget(const QScrollArea* box);
bool isRefreshRow(const QObject* row);
/// The device row tagged devid (the last one when the tag occurs twice); null when none.
QFrame* findDeviceRow(const QScrollArea* box, int devid);
QFrame* findRefreshRow(const QScrollArea* box);
/// Every row, in creation order.
QList<QFrame*> allRows(const QScrollArea* box);

}  // namespace view
