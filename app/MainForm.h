#pragma once
// The main window: holds the whole state of a log-in; its handlers are the program's
// control flow. Shell handlers live in app/, the service client in cloud/, the device
// rows in view/.
#include <QWidget>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/ZEMDevice.h"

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
class THTTPcall;
class TRemoteConnection;
namespace cloud {
struct ServiceRequest;
}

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
    QTimer* StatusCheckTimer = nullptr;

    // Public fields.
    std::vector<THTTPcall*> httpcalls;
    /// The outstanding calls that are open requests (the call object cannot tell).
    std::set<const THTTPcall*> opencalls;
    std::vector<std::unique_ptr<TZEMDevice>> devicelist;

    // Window shell (app/MainForm.cpp)
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void FormResize(QObject* Sender);
    void UsernameEditKeyDown(QObject* Sender, int Key);
    void PasswordEditKeyDown(QObject* Sender, int Key);
    void ShownotsupporteddevicesClick(QObject* Sender);
    void StatusCheckTimerTimer(QObject* Sender);
    std::string getLangText(int index) const;  // app/LangText.cpp

    // Service client (cloud/)
    void ConnectButtonClick(QObject* Sender);
    void ButtonClick(QObject* Sender);
    void ConnectProto(int proto, int devid);
    void DisconnectProto(int proto, int devid);
    void CheckStillConnected();
    void listLoaded(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                    const std::string& Body);
    void listFailed(THTTPcall* Sender, int StatusCode, int HTTPCode);
    void ZEMcallReturned(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                         const std::string& Body);
    /// A link or status request whose exchange failed (no answer to read).
    void ZEMcallFailed(THTTPcall* Sender, int StatusCode, int HTTPCode);
    void ZEMpart2Returned(TRemoteConnection* Sender, int eventcode);
    TZEMDevice* findDeviceById(int id) const;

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

    /// Appends one line (UTF-8) to Memo1 on the main thread (handed over from other
    /// threads), and prints it when the opt-in diagnostics category is on.
    void memoLine(const std::string& line);

  protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend struct TMainTestAccess;
    /// Sends one service request (cloud/ServiceRequests.cpp).
    void sendServiceRequest(const cloud::ServiceRequest& r);
    /// The link of this kind is still wanted for the device: registered for it and not
    /// closed. Answers to open requests are acted on only then.
    bool linkWanted(int proto, int devid) const;

    std::string username;
    std::string password;
    int syncdev = 0;
    std::string applang;
    int connectedKNXdev = 0;
    int connectedWWWdev = 0;
    bool popupAttached = false;

    // Shell internals (app/MainForm.cpp).
    void buildForm();
    bool formClosed = false;        // FormClose has run
    bool relayLogAttached = false;  // the relay's log goes to the diagnostics category
};
