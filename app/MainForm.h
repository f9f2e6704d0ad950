#pragma once
// The main window: the form, its handlers and the device rows. The log-in itself (the
// credentials, requests, device records and links) is the session it drives.
#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "cloud/CloudSession.h"

class QPlainTextEdit;
class QScrollArea;
class QFrame;
class QLineEdit;
class QPushButton;
class QLabel;
class QMenu;
class QAction;
class QTimer;
class QKeyEvent;
class QCloseEvent;
class QResizeEvent;

class TMain : public QWidget {
    Q_OBJECT
  public:
    explicit TMain(QWidget* parent = nullptr);  // builds the form, then FormCreate
    ~TMain() override;

    // Form components, in declaration order.
    QPlainTextEdit* Memo1 = nullptr;
    QScrollArea* ScrollBox = nullptr;
    QFrame* LoginPanel = nullptr;
    QLineEdit* UsernameEdit = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QPushButton* ConnectButton = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* ErrorLabel = nullptr;
    QFrame* LoginPanel2 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Shownotsupporteddevices = nullptr;

    /// The log-in: credentials, requests, device records, links and the status poll.
    std::unique_ptr<cloud::TCloudSession> Session;

    // Window shell (app/MainForm.cpp)
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void FormResize(QObject* Sender);
    void UsernameEditKeyDown(QObject* Sender, int Key);
    void PasswordEditKeyDown(QObject* Sender, int Key);
    void ShownotsupporteddevicesClick(QObject* Sender);
    std::string getLangText(int index) const;

    // Log-in and link handlers (app/MainForm.cpp)
    void ConnectButtonClick(QObject* Sender);
    void ButtonClick(QObject* Sender);

    // Device rows (view/)
    void updateDeviceList();
    void LayoutPanel(QWidget* Sender);
    void updateDeviceListLayout(QObject* Sender);
    void updateDeviceListLayoutDelayed();
    void LoadPNGIntoBitmap(const std::string& resname, QLabel* im);
    void LoadGIFIntoBitmap(const std::string& resname, QLabel* im);
    void updateDeviceState(int devid);
    void updateDeviceStateSync(int devid);
    void updateDeviceStateSyncd();

    /// A link of devid ended or could not be opened: its row says why until the next
    /// click on it or the next change of its state; the diagnostics log gets the details.
    void linkFailed(int devid, int proto, cloud::LinkFailure cause, const std::string& detail);
    /// Why a link ended, by (device, kind), while its row shows it.
    std::map<std::pair<int, int>, cloud::LinkFailure> linkReasons;
    /// The short reason and the full sentence for a cause, in the window's language; empty
    /// for causes the row does not name.
    std::pair<QString, QString> linkReasonTexts(cloud::LinkFailure cause, int port) const;
    /// A link that heals, and an open link's relay round-trip time, in the row.
    void showHealth(QWidget* opening, QWidget* open, QLabel* port, int s, int heal,
                    const std::string& lost, int rttMs) const;

    /// Appends one line (UTF-8) to Memo1 on the main thread (handed over from other
    /// threads), and prints it when the opt-in diagnostics category is on.
    void memoLine(const std::string& line);

  protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend struct TMainTestAccess;

    int syncdev = 0;
    std::string applang;
    bool popupAttached = false;

    // Shell internals (app/MainForm.cpp).
    void buildForm();
    void loginFailed();  // the log-in text, and the button back
    bool formClosed = false;        // FormClose has run
    bool relayLogAttached = false;  // the relay's log goes to the diagnostics category
};
