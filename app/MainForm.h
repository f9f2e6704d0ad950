#pragma once
// The main window: the form, its handlers and the device rows. The log-in itself (the
// credentials, requests, device records and links) is the session it drives.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudSession.h"
#include "view/DeviceListPanel.h"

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

class TMain : public QWidget, public view::TDeviceListHost {
    Q_OBJECT
  public:
    explicit TMain(QWidget* parent = nullptr);  // builds the form, then FormCreate
    ~TMain() override;

    // Form components, in declaration order.
    QPlainTextEdit* Memo1 = nullptr;
    /// The device list: the rows live in the panel, which asks this window for the records,
    /// the texts and the clicks through view::TDeviceListHost.
    view::TDeviceListPanel* ScrollBox = nullptr;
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
    std::string getLangText(int index) const override;  // app/LangText.cpp

    // Log-in and link handlers (app/MainForm.cpp)
    void ConnectButtonClick(QObject* Sender);
    void ButtonClick(QObject* Sender) override;

    // The device rows, drawn by the panel.
    /// Rebuilds the rows, hides the log-in panel for good and starts the status poll.
    void updateDeviceList();
    void updateDeviceState(int devid) { ScrollBox->updateDeviceState(devid); }
    void updateDeviceStateSync(int devid) { ScrollBox->updateDeviceStateSync(devid); }

    // What the panel asks of the window.
    const std::vector<std::unique_ptr<TZEMDevice>>& deviceRecords() const override;
    const TZEMDevice* findDeviceById(int devid) const override;
    bool showNotSupported() const override;
    QString rowText(view::RowText which) const override;

    /// A link of devid ended or could not be opened: its row says why until the next
    /// click on it or the next change of its state; the diagnostics log gets the details.
    void linkFailed(int devid, int proto, cloud::LinkFailure cause, const std::string& detail);
    /// The short reason and the full sentence for a cause, in the window's language; empty
    /// for causes the row does not name.
    std::pair<QString, QString> linkReasonTexts(cloud::LinkFailure cause, int port) const;

    /// Appends one line (UTF-8) to Memo1 on the main thread (handed over from other
    /// threads), and prints it when the opt-in diagnostics category is on.
    void memoLine(const std::string& line);
    /// Appends up to maxLines of the lines memoLine holds back now (they go when the event
    /// loop next turns).
    void flushMemo(qsizetype maxLines = std::numeric_limits<qsizetype>::max());

  protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend struct TMainTestAccess;

    std::string applang;
    bool popupAttached = false;

    // Shell internals (app/MainForm.cpp).
    void buildForm();
    void loginFailed();  // the log-in text, and the button back
    void fitLoginLabels();
    void flushMemoLater();  // the held-back lines go at the event loop's next turns  // the labels'
                            // column fits the labels of the language
    bool formClosed = false;        // FormClose has run
    bool loginByKey = false;        // the log-in under way was started with Enter
    bool relayLogAttached = false;  // the relay's log goes to the diagnostics category
    QStringList memoPending;        // lines for Memo1 not appended yet
};
