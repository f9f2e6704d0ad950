#pragma once
// The device list: a scroll box with the refresh row on top and one row per shown device
// record below it, in list order. Rows are built only for the stretch of the list in view
// (and a screenful around it): an account of thousands of devices costs the window a few
// dozen rows, and a rebuild or a scroll builds only what comes into view. Each row that
// exists is built, laid out and shown exactly as a row of the list always was.
#include <QScrollArea>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QFrame;
class QLabel;
class TZEMDevice;

namespace view {

/// Texts of the rows beyond the list's own, worded by the window in its language.
enum class RowText {
    Reconnecting,          // a healing link, short: "%1" the try
    ReconnectingFull,      // the same in full: "%1" the try, "%2" what ended the connection
    RelayRoundTrip,        // "%1" milliseconds
    SlowRelayPath,         // "%1" milliseconds
    RoundTripNotMeasured,  // an open link whose relay has not answered yet
    // Read out by a screen reader: the link controls' names ("%1" the device's name) and
    // their states in words.
    KnxLinkName,
    WwwLinkName,
    StateOpenOn,  // "%1" address:port
    StateClosed,
    StateOpening,
    StateFailed,  // "%1" the short reason
    RefusedOtherUser,      // an open link refused another user's program: "%1" the account
    RefusedOtherUserFull,  // the same in full
};

/// What the list needs of the window that owns it.
class TDeviceListHost {
  public:
    virtual ~TDeviceListHost() = default;
    /// The device records, in list order.
    virtual const std::vector<std::unique_ptr<TZEMDevice>>& deviceRecords() const = 0;
    virtual const TZEMDevice* findDeviceById(int devid) const = 0;
    /// The text of an index in the window's language (UTF-8).
    virtual std::string getLangText(int index) const = 0;
    virtual QString rowText(RowText which) const = 0;
    /// Rows of devices without relay support are shown too.
    virtual bool showNotSupported() const = 0;
    /// A click on a link image, the refresh row or its caption.
    virtual void ButtonClick(QObject* Sender) = 0;
};

class TDeviceListPanel : public QScrollArea {
  public:
    TDeviceListPanel(TDeviceListHost& host, QWidget* parent);
    ~TDeviceListPanel() override;

    /// Replaces every row: the refresh row and a row per shown record of the host's list.
    void updateDeviceList();
    /// Places a row's parts for its current width (the row's resize handler).
    void LayoutPanel(QWidget* Sender);
    void updateDeviceListLayout(QObject* Sender);
    /// One layout pass of every row 200 ms from now, once the list has settled its width.
    void updateDeviceListLayoutDelayed();
    void LoadPNGIntoBitmap(const std::string& resname, QLabel* im);
    void LoadGIFIntoBitmap(const std::string& resname, QLabel* im);
    /// Shows the state of the record of devid in its row; main thread only.
    void updateDeviceState(int devid);
    /// The same from any thread: returns once the main thread has run it.
    void updateDeviceStateSync(int devid);
    void updateDeviceStateSyncd();

    /// Why a closed link of devid (kind 1 KNX, 2 WWW) failed: the short reason shown in the
    /// row and the full sentence of its tooltip. Shown until the link's state changes or
    /// clearLinkReason.
    void setLinkReason(int devid, int proto, const QString& reason, const QString& sentence);
    void clearLinkReason(int devid, int proto);

    /// Rows of the list (the refresh row included), built or not.
    int rowCount() const { return static_cast<int>(order_.size()) + 1; }
    /// The built row of devid; null when it has none or it is out of view.
    QFrame* deviceRow(int devid) const;
    /// Scrolls the row of devid into view, which builds it; false when it has no row.
    bool scrollToDevice(int devid);
    /// Rows that exist now (the refresh row included).
    int builtRows() const { return static_cast<int>(built_.size()) + 1; }
    /// The keyboard's way in after the log-in: the refresh control takes the focus, with
    /// its frame shown when the log-in was made by keyboard.
    void focusFirst(bool frame);

  protected:
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* e) override;

  private:
    QFrame* buildDeviceRow(const TZEMDevice& dev, int index);
    QFrame* buildRefreshRow();
    /// Builds the rows that came into view, drops those far out of it.
    void fillView();
    /// The rows' background and text colours, from the scroll box's palette.
    void applyPalette();
    void dropRow(QFrame* row);
    /// An open link's address and relay round-trip time on its image and port label, and a
    /// slow path's mark.
    void showRoundTrip(QWidget* open, QLabel* port, int s, int rttMs, const QString& address) const;
    /// The device's own address once above both ports while a link listens on it.
    void showAddress(QWidget* row, const TZEMDevice& dev) const;
    /// Notes the parts of a row just built, by tag (the last of a tag counts).
    void noteParts(QFrame* row);
    /// The part of a row with this tag; null when none.
    QWidget* partOf(const QWidget* row, int tag) const;
    QWidget* rows() const;
    /// Tab goes from the refresh control down the built rows, each row's KNX control before
    /// its WWW control, whatever order the rows were built in.
    void linkFocusChain();
    /// The focused control, to find it again in rebuilt rows: its row's tag, its own tag
    /// (0: none) and whether it showed its focus frame.
    struct Focused {
        int row = 0, control = 0;
        bool frame = false;
    };
    Focused focusedControl() const;
    void refocus(const Focused& control);
    /// A click on a picture of a row, passed on to the host.
    void mouseClick(QObject* sender);

    TDeviceListHost& host_;
    /// Ids of the shown records, from the top; the refresh row is above them all.
    std::vector<int> order_;
    std::unordered_map<int, int> position_;   // id -> index in order_
    std::unordered_map<int, QFrame*> built_;  // id -> its row, for the rows that exist
    QFrame* refresh_ = nullptr;
    bool fillPending_ = false;  // rows ahead of the view are still to be built
    /// Each built row's parts by tag: found once, not by a scan of the row at every update.
    std::unordered_map<const QWidget*, std::unordered_map<int, QWidget*>> parts_;
    int syncdev = 0;
    /// Why a link ended, by (device, kind), while its row shows it: short text, sentence.
    std::map<std::pair<int, int>, std::pair<QString, QString>> linkReasons_;
};

/// A text from the service as the window shows it: UTF-8, with control characters shown
/// as visible escapes ("\e", "\x07") instead of vanishing or acting on the text around
/// them, as tarnway prints them.
QString visibleText(const std::string& text);

}  // namespace view
