#include "app/MainForm.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/Diagnostics.h"
#include "app/LangText.h"
#include "app/RowWords.h"
#include "app/Settings.h"
#include "app/Version.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/VisibleText.h"
#include "http/ProxyConnect.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "view/DeviceListPanel.h"
#include "view/ImageControl.h"
#include "view/Tag.h"

namespace {

// "Segoe UI" with a 13-pixel character height; where the family is missing, the
// platform's UI font at the same height.
QFont formFont() {
    const QString family = QStringLiteral("Segoe UI");
    QFont font = QFontDatabase::hasFamily(family) ? QFont(family) : QApplication::font();
    font.setPixelSize(13);
    return font;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// How long a closing window waits for the service to answer its close requests.
constexpr int kCloseAnswerWaitMs = 2000;

bool isEnterKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

TMain::TMain(QWidget* parent) : QWidget(parent) {
    buildForm();
    FormCreate(this);
}

TMain::~TMain() {
    if (!formClosed) FormClose(this);
    // The window is going: its outstanding requests stop without reporting to it.
    Session.reset();
}

void TMain::buildForm() {
    setObjectName(QStringLiteral("Main"));
    setWindowTitle(QStringLiteral("brenlo Tarnway"));
    const QFont font = formFont();
    setFont(font);
    resize(434, 529);

    // Children in creation order ScrollBox, Memo1, LoginPanel: later siblings stack
    // above earlier ones, so the log-in panel covers the list.
    ScrollBox = new view::TDeviceListPanel(*this, this);
    ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
    ScrollBox->setGeometry(rect());
    ScrollBox->setContextMenuPolicy(Qt::CustomContextMenu);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(5, 350, 300, 300);
    Memo1->setUndoRedoEnabled(false);  // a log without a line limit needs no undo history
    Memo1->setPlainText(QStringLiteral("Memo1"));
    Memo1->setVisible(false);

    LoginPanel = new QFrame(this);
    LoginPanel->setObjectName(QStringLiteral("LoginPanel"));
    LoginPanel->setGeometry(0, 0, 434, 527);
    LoginPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    LoginPanel->setAutoFillBackground(true);

    LoginPanel2 = new QFrame(LoginPanel);
    LoginPanel2->setObjectName(QStringLiteral("LoginPanel2"));
    LoginPanel2->setFrameStyle(QFrame::NoFrame);
    LoginPanel2->setMaximumSize(550, 350);
    LoginPanel2->resize(242, 255);

    UsernameEdit = new QLineEdit(LoginPanel2);
    UsernameEdit->setObjectName(QStringLiteral("UsernameEdit"));
    UsernameEdit->setFont(font);
    UsernameEdit->setGeometry(122, 0, 120, 25);

    Label2 = new QLabel(QStringLiteral("Username"), LoginPanel2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(font);
    Label2->move(0, 3);
    Label2->adjustSize();

    PasswordEdit = new QLineEdit(LoginPanel2);
    PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
    PasswordEdit->setFont(font);
    PasswordEdit->setGeometry(122, 37, 120, 25);
    PasswordEdit->setEchoMode(QLineEdit::Password);

    ConnectButton = new QPushButton(QStringLiteral("Connect"), LoginPanel2);
    ConnectButton->setObjectName(QStringLiteral("ConnectButton"));
    ConnectButton->setFont(font);
    ConnectButton->setGeometry(0, 74, 242, 39);

    Label3 = new QLabel(QStringLiteral("Password"), LoginPanel2);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setFont(font);
    Label3->move(0, 40);
    Label3->adjustSize();

    ErrorLabel = new QLabel(LoginPanel2);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setFont(font);
    ErrorLabel->move(0, 125);
    // Room for why a log-in failed and what to do, in every language.
    ErrorLabel->setFixedSize(242, 130);
    ErrorLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ErrorLabel->setWordWrap(true);

    // The labels name their fields for a screen reader.
    Label2->setBuddy(UsernameEdit);
    Label3->setBuddy(PasswordEdit);
    setTabOrder(UsernameEdit, PasswordEdit);
    setTabOrder(PasswordEdit, ConnectButton);
    UsernameEdit->setFocus();

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Shownotsupporteddevices = PopupMenu1->addAction(QStringLiteral("Show not supported devices"));
    Shownotsupporteddevices->setObjectName(QStringLiteral("Shownotsupporteddevices"));
    Shownotsupporteddevices->setCheckable(true);
    Shownotsupporteddevices->setChecked(true);

    UsernameEdit->installEventFilter(this);
    PasswordEdit->installEventFilter(this);
    connect(ConnectButton, &QPushButton::clicked, this,
            [this] { ConnectButtonClick(ConnectButton); });
    // Qt toggles a checkable action before it reports the trigger; the click handler does
    // the inverting itself, so the automatic toggle is undone first.
    connect(Shownotsupporteddevices, &QAction::triggered, this, [this] {
        {
            const QSignalBlocker blocker(Shownotsupporteddevices);
            Shownotsupporteddevices->setChecked(!Shownotsupporteddevices->isChecked());
        }
        ShownotsupporteddevicesClick(Shownotsupporteddevices);
    });
    connect(ScrollBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // The menu key can ask while the menu is open already.
        if (popupAttached && !PopupMenu1->isVisible())
            PopupMenu1->popup(ScrollBox->viewport()->mapToGlobal(pos));
    });
}

void TMain::FormCreate(QObject* /*Sender*/) {
    applang = readLanguage();
    // The credentials, the outstanding calls and the device list start empty with it.
    // Which proxy each connection takes, and why, in the diagnostics (never a password).
    proxy::SetSetting(proxySetting());
    proxy::SetChoiceObserver([](const std::string& line) {
        qCDebug(lcDiagnostics).noquote() << qs(cloud::visibleText(line));
    });
    Session = std::make_unique<cloud::TCloudSession>();
    Session->SetApiHost([] { return apiHost(); });
    Session->Addresses = {readLinkAddresses, storeLinkAddress, lockLinkAddresses};
    Session->OnListLoaded = [this] { updateDeviceList(); };
    Session->OnLoginRefused = [this] { loginFailed(); };
    Session->OnLoginFailed = [this](int, int) { loginFailed(); };
    Session->OnDeviceChanged = [this](int devid) { updateDeviceStateSync(devid); };
    Session->OnMemo = [this](const std::string& line) { memoLine(line); };
    Session->OnLinkFailed = [this](int devid, int proto, cloud::LinkFailure cause,
                                   const std::string& detail) {
        linkFailed(devid, proto, cause, detail);
    };

    Label2->setText(qs(getLangText(5)));
    Label2->adjustSize();
    Label3->setText(qs(getLangText(6)));
    Label3->adjustSize();
    ConnectButton->setText(qs(getLangText(7)));
    Shownotsupporteddevices->setText(qs(getLangText(8)));
    fitLoginLabels();

    Shownotsupporteddevices->setChecked(readSetting("Shownotsupporteddevices", "0") == "1");

    std::string major, minor, release, build;
    getVersion(major, minor, release, build);
    if (!major.empty()) setWindowTitle(windowTitle() + qs(" v" + major + "." + minor));

    CreateRemoteConnections();
    SetAllowOtherUsers(allowOtherUsers());

    // Attached only when it prints: each relay log line costs a hand-off to this thread.
    if (diagnosticsEnabled()) {
        SetLogSink(
            [](const std::string& line) {
                qCDebug(lcDiagnostics).noquote() << "relay:" << qs(cloud::visibleText(line));
            },
            diagnosticsVerbose() ? TLogLevel::Verbose : TLogLevel::Events);
        relayLogAttached = true;
    }
}

void TMain::fitLoginLabels() {
    // The labels' column is as wide as the longer label in this language needs: the
    // edits and the button move right and widen with it, so that no translation runs into
    // its field ("Nombre de usuario"). Where the labels fit, the box keeps its design size.
    constexpr int kDesignColumn = 122, kEditWidth = 120, kGap = 8;
    const int column = std::max(kDesignColumn, std::max(Label2->width(), Label3->width()) + kGap);
    const int width = std::min(column + kEditWidth, LoginPanel2->maximumWidth());
    UsernameEdit->setGeometry(column, 0, width - column, 25);
    PasswordEdit->setGeometry(column, 37, width - column, 25);
    ConnectButton->resize(width, ConnectButton->height());
    ErrorLabel->setFixedSize(width, ErrorLabel->height());
    LoginPanel2->resize(width, LoginPanel2->height());
    FormResize(this);
}

void TMain::FormClose(QObject* /*Sender*/) {
    formClosed = true;
    Session->StatusCheckTimer->stop();
    // The service hears which links end; its answers are awaited for a bounded time while
    // hand-offs keep running, so relay threads that close meanwhile can finish.
    Session->Shutdown(kCloseAnswerWaitMs);
    DestroyRemoteConnections();
    if (relayLogAttached) {
        SetLogSink(nullptr);
        relayLogAttached = false;
    }
}

void TMain::FormResize(QObject* /*Sender*/) {
    // The outer size, frame and caption bar included, as the log-in panel always had.
    const QSize outer = frameGeometry().size();
    LoginPanel->setGeometry(0, 0, outer.width(), outer.height());
    const int top = (LoginPanel->height() - LoginPanel2->height()) / 3;
    const int left = (LoginPanel->width() - LoginPanel2->width()) / 2;
    LoginPanel2->move(left, top);
}

void TMain::UsernameEditKeyDown(QObject* /*Sender*/, int Key) {
    if (isEnterKey(Key)) PasswordEdit->setFocus();
}

void TMain::PasswordEditKeyDown(QObject* /*Sender*/, int Key) {
    // While a log-in request is outstanding the button is disabled and Enter does nothing.
    if (!isEnterKey(Key) || !ConnectButton->isEnabled()) return;
    loginByKey = true;
    ConnectButton->setFocus();
    ConnectButton->click();
}

void TMain::ShownotsupporteddevicesClick(QObject* /*Sender*/) {
    Shownotsupporteddevices->setChecked(!Shownotsupporteddevices->isChecked());
    writeSetting("Shownotsupporteddevices", Shownotsupporteddevices->isChecked() ? "1" : "0");
    updateDeviceList();
}

void TMain::ConnectButtonClick(QObject* /*Sender*/) {
    ConnectButton->setEnabled(false);
    ErrorLabel->setText(QString());
    // As typed: no trimming.
    Session->LogIn(UsernameEdit->text().toStdString(), PasswordEdit->text().toStdString());
}

std::string TMain::getLangText(int index) const {
    return langText(applang, index);
}

void TMain::loginFailed() {
    const cloud::LoginProblem& p = Session->lastLoginProblem;
    ErrorLabel->setText(qs(loginFailedText(applang, p.kind, p.host, p.proxy, p.schemes)));
    ConnectButton->setEnabled(true);
    loginByKey = false;
    // A screen reader reads the failure out without the user going to look for it.
    QAccessibleEvent alert(ErrorLabel, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // The password typed next replaces the one that failed.
    PasswordEdit->setFocus(Qt::OtherFocusReason);
    PasswordEdit->selectAll();
}

void TMain::ButtonClick(QObject* Sender) {
    auto* image = dynamic_cast<view::TImage*>(Sender);
    if (!image) {
        // The refresh row or its caption: ask for the list again with the stored log-in.
        if (qobject_cast<QFrame*>(Sender)) Session->RefreshList();
        return;
    }
    // A link image: the row's tag is the device id, the image's tag the link kind.
    QWidget* row = image->parentWidget();
    if (!row) return;
    const int devid = view::tagOf(row);
    const int kind = view::tagOf(image) >= 20 ? cloud::ProtoWWW : cloud::ProtoKNX;
    ScrollBox->clearLinkReason(devid, kind);
    if (Session->LinkAllowed(devid)) {
        const TZEMDevice* dev = Session->findDeviceById(devid);
        if ((kind == cloud::ProtoKNX ? dev->knx_con : dev->www_con) == 0)
            Session->OpenLink(kind, devid);
        else
            Session->CloseLink(kind, devid);
    }
    updateDeviceState(devid);
}

void TMain::linkFailed(int devid, int proto, cloud::LinkFailure cause, const std::string& detail) {
    memoLine("link failed: device " + std::to_string(devid) +
             (proto == cloud::ProtoKNX ? " KNX: " : " WWW: ") + cloud::linkFailureName(cause) +
             (detail.empty() ? std::string() : ": " + detail));
    const int port = proto == cloud::ProtoKNX ? cloud::PortKNX : cloud::PortWWW;
    auto [reason, sentence] = linkReasonTexts(cause, port);
    // The program that holds the port, where the system named it.
    if (cause == cloud::LinkFailure::PortInUse)
        if (const auto holder = cloud::portHolderOf(detail))
            sentence = qs(rowWord(applang, RowWord::PortInUseByFull))
                           .arg(QString::number(port),
                                qs(rowWord(applang, RowWord::ProgramAndProcess))
                                    .arg(qs(holder->name), QString::number(holder->pid)));
    ScrollBox->setLinkReason(devid, proto, reason, sentence);
    updateDeviceState(devid);
}

std::pair<QString, QString> TMain::linkReasonTexts(cloud::LinkFailure cause, int port) const {
    auto text = [this, port](int index) {
        const QString t = QString::fromStdString(getLangText(index));
        // Only some texts name the port; arg() on the others only complains.
        return t.contains(QLatin1String("%1")) ? t.arg(port) : t;
    };
    using cloud::LinkFailure;
    switch (cause) {
        // Other errors of a bind on the loopback address are rare; the port is what the
        // user can look at.
        case LinkFailure::PortUnavailable:
        case LinkFailure::PortInUse:
            return {text(TextPortInUse), text(TextPortInUseFull)};
        case LinkFailure::PortNotPermitted: {
            QString sentence = text(TextPortNeedsPermissionFull);
#ifdef __linux__
            sentence += QLatin1Char(' ') + text(TextPortsBelow1024Hint);
#endif
            return {text(TextPortNeedsPermission), sentence};
        }
        case LinkFailure::RelayUnreachable:
            return {text(TextRelayUnreachable), text(TextRelayUnreachableFull)};
        // The relay servers are the service's: a refused handshake is the service's no.
        case LinkFailure::RelayRefused:
        case LinkFailure::ServiceRefused:
            return {text(TextRefusedByService), text(TextRefusedByServiceFull)};
        case LinkFailure::Revoked:
            return {text(TextClosedByService), text(TextClosedByServiceFull)};
        case LinkFailure::ProxyNoAnswer:
            return {text(TextProxyNoAnswer), text(TextProxyNoAnswerFull)};
        case LinkFailure::ProxyAuthNeeded:
            return {text(TextProxyAuthNeeded), text(TextProxyAuthNeededFull)};
        case LinkFailure::ProxyAuthRefused:
            return {text(TextProxyAuthRefused), text(TextProxyAuthRefusedFull)};
        case LinkFailure::ProxyRefused:
            return {text(TextProxyRefused), text(TextProxyRefusedFull)};
        default:
            return {};
    }
}

void TMain::updateDeviceList() {
    ScrollBox->updateDeviceList();
    // The keyboard leaves the log-in fields as they go, for the list.
    const bool focusInList = ScrollBox->isAncestorOf(QApplication::focusWidget());
    LoginPanel->hide();
    // A user who came by keyboard (Tab through the form, or Enter) sees where the focus is.
    if (!focusInList)
        ScrollBox->focusFirst(loginByKey || testAttribute(Qt::WA_KeyboardFocusChange));
    loginByKey = false;
    popupAttached = true;
    Session->StartStatusPoll();
}

const std::vector<std::unique_ptr<TZEMDevice>>& TMain::deviceRecords() const {
    return Session->devicelist;
}

const TZEMDevice* TMain::findDeviceById(int devid) const {
    return Session->findDeviceById(devid);
}

bool TMain::showNotSupported() const {
    return Shownotsupporteddevices && Shownotsupporteddevices->isChecked();
}

QString TMain::rowText(view::RowText which) const {
    switch (which) {
        case view::RowText::Reconnecting: return qs(getLangText(TextReconnecting));
        case view::RowText::ReconnectingFull: return qs(getLangText(TextReconnectingFull));
        case view::RowText::RelayRoundTrip: return qs(getLangText(TextRelayRoundTrip));
        case view::RowText::SlowRelayPath: return qs(getLangText(TextSlowRelayPath));
        case view::RowText::RoundTripNotMeasured:
            return qs(rowWord(applang, RowWord::RoundTripNotMeasured));
        case view::RowText::KnxLinkName:
            return qs(rowWord(applang, RowWord::KnxLinkName));
        case view::RowText::WwwLinkName:
            return qs(rowWord(applang, RowWord::WwwLinkName));
        case view::RowText::StateOpenOn:
            return qs(rowWord(applang, RowWord::StateOpenOn));
        case view::RowText::StateClosed:
            return qs(rowWord(applang, RowWord::StateClosed));
        case view::RowText::StateOpening:
            return qs(rowWord(applang, RowWord::StateOpening));
        case view::RowText::StateFailed:
            return qs(rowWord(applang, RowWord::StateFailed));
        case view::RowText::RefusedOtherUser: return qs(getLangText(TextRefusedOtherUser));
        case view::RowText::RefusedOtherUserFull: return qs(getLangText(TextRefusedOtherUserFull));
    }
    return {};
}

void TMain::memoLine(const std::string& line) {
    // One line each, with nothing in it that a terminal would act on.
    auto append = [this, &line] {
        const QString shown = qs(cloud::visibleText(line));
        qCDebug(lcDiagnostics).noquote() << shown;
        // Appended in one go when the event loop next turns: a device list answer logs a
        // line per device, and a text edit's append per line grows with the lines it holds.
        if (memoPending.isEmpty()) flushMemoLater();
        memoPending.append(shown);
    };
    if (platform::isMainThread())
        append();
    else
        platform::synchronize(append);
}

void TMain::flushMemoLater() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A bounded share per turn, so that a huge account's log never holds up a click.
            constexpr qsizetype kLinesPerTurn = 2000;
            flushMemo(kLinesPerTurn);
            if (!memoPending.isEmpty()) flushMemoLater();
        },
        Qt::QueuedConnection);
}

void TMain::flushMemo(qsizetype maxLines) {
    if (memoPending.isEmpty()) return;
    const qsizetype n = std::min(maxLines, memoPending.size());
    Memo1->appendPlainText(memoPending.mid(0, n).join(QLatin1Char('\n')));
    memoPending.remove(0, n);
}

void TMain::closeEvent(QCloseEvent* e) {
    if (!formClosed) {
        // The window goes at once; the close requests are answered behind it. The events
        // run here carry the hiding to the window system before the wait.
        hide();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!formClosed) FormClose(this);
    }
    e->accept();
}

void TMain::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    ScrollBox->setGeometry(rect());
    FormResize(this);
}

bool TMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == UsernameEdit || watched == PasswordEdit)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (watched == UsernameEdit)
            UsernameEditKeyDown(watched, key);
        else
            PasswordEditKeyDown(watched, key);
        return isEnterKey(key);
    }
    return QWidget::eventFilter(watched, event);
}
