#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

#include "TempSettings.h"
#include "app/MainForm.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/support/LoopbackPeer.h"

struct TMainTestAccess {
    static bool& popupAttached(TMain& w) { return w.popupAttached; }
    static const std::string& applang(const TMain& w) { return w.applang; }
};

namespace {

// Test names from a stored value: letters and digits kept, everything else '_'.
std::string caseName(const std::string& value, size_t index) {
    std::string name = std::to_string(index) + "_";
    for (char c : value) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class MainWindow : public ::testing::Test {
  protected:
    TempSettings settings;
    std::unique_ptr<TMain> window;

    TMain& open() {
        window = std::make_unique<TMain>();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    TMain& openActive() {
        open();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }

    // Keeps any log-in the tests trigger on loopback, on a port nobody listens on.
    void apiHostNowhere() {
        settings.writeFile("[General]\napihost=127.0.0.1:" +
                           QByteArray::number(rztest::freeLoopbackPort()) + "\n");
    }

    void TearDown() override {
        if (window) window->close();
        window.reset();
    }
};

TEST_F(MainWindow, FirstStart) {
    TMain& w = open();
    EXPECT_EQ(w.windowTitle(), "brenlo Tarnway v1.1");
    EXPECT_EQ(TMainTestAccess::applang(w), "en");
    EXPECT_EQ(w.Label2->text(), "Username");
    EXPECT_EQ(w.Label3->text(), "Password");
    EXPECT_EQ(w.ConnectButton->text(), "Connect");
    EXPECT_EQ(w.Shownotsupporteddevices->text(), "Show not supported devices");
    EXPECT_FALSE(w.Shownotsupporteddevices->isChecked());
    EXPECT_TRUE(settings.exists());  // created empty by the read of the view option

    EXPECT_TRUE(w.LoginPanel->isVisible());
    EXPECT_FALSE(w.Session->StatusCheckTimer->isActive());
    EXPECT_EQ(w.Session->StatusCheckTimer->interval(), 10000);
    EXPECT_NE(RemoteConnections(), nullptr);
    EXPECT_TRUE(w.Session->httpcalls.empty());
    EXPECT_TRUE(w.Session->devicelist.empty());
    EXPECT_TRUE(w.UsernameEdit->text().isEmpty());
    EXPECT_TRUE(w.PasswordEdit->text().isEmpty());
    EXPECT_TRUE(w.ErrorLabel->text().isEmpty());
}

TEST_F(MainWindow, FormLayout) {
    TMain& w = openActive();
    // The log-in box starts in the user name and tabs through password and button.
    EXPECT_TRUE(w.UsernameEdit->hasFocus());
    QTest::keyClick(w.UsernameEdit, Qt::Key_Tab);
    EXPECT_TRUE(w.PasswordEdit->hasFocus());
    QTest::keyClick(w.PasswordEdit, Qt::Key_Tab);
    EXPECT_TRUE(w.ConnectButton->hasFocus());

    EXPECT_FALSE(w.Memo1->isVisible());
    EXPECT_EQ(w.Memo1->toPlainText(), "Memo1");
    EXPECT_EQ(w.Memo1->geometry(), QRect(5, 350, 300, 300));
    EXPECT_EQ(w.PasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.UsernameEdit->geometry(), QRect(122, 0, 120, 25));
    EXPECT_EQ(w.PasswordEdit->geometry(), QRect(122, 37, 120, 25));
    EXPECT_EQ(w.ConnectButton->geometry(), QRect(0, 74, 242, 39));
    EXPECT_EQ(w.ErrorLabel->geometry(), QRect(0, 125, 242, 130));
    EXPECT_EQ(w.ErrorLabel->minimumSize(), w.ErrorLabel->maximumSize());
    EXPECT_EQ(w.LoginPanel2->size(), QSize(242, 255));
    EXPECT_EQ(w.LoginPanel2->maximumSize(), QSize(550, 350));
    EXPECT_EQ(w.size(), QSize(434, 529));
    EXPECT_EQ(w.ScrollBox->geometry(), w.rect());
    for (QWidget* c :
         {static_cast<QWidget*>(&w), static_cast<QWidget*>(w.Label2),
          static_cast<QWidget*>(w.Label3), static_cast<QWidget*>(w.UsernameEdit),
          static_cast<QWidget*>(w.PasswordEdit), static_cast<QWidget*>(w.ConnectButton)})
        EXPECT_EQ(c->font().pixelSize(), 13) << c->objectName().toStdString();

    // Creation order ScrollBox, Memo1, LoginPanel: the log-in panel is stacked on top.
    QList<QWidget*> kids;
    for (QObject* o : w.children())
        if (auto* k = qobject_cast<QWidget*>(o); k && k != w.PopupMenu1) kids.append(k);
    ASSERT_EQ(kids.size(), 3);
    EXPECT_EQ(kids[0], w.ScrollBox);
    EXPECT_EQ(kids[1], w.Memo1);
    EXPECT_EQ(kids[2], w.LoginPanel);
    EXPECT_EQ(w.childAt(5, 5), w.LoginPanel);

    // Rows go into a top-aligned stack on a white content widget.
    QWidget* rows = w.ScrollBox->widget();
    ASSERT_NE(rows, nullptr);
    auto* stack = qobject_cast<QVBoxLayout*>(rows->layout());
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->spacing(), 0);
    EXPECT_TRUE(w.ScrollBox->widgetResizable());
    EXPECT_EQ(rows->palette().color(QPalette::Window), QColor(Qt::white));
}

struct LanguageCase {
    const char* stored;
    const char* username;  // text 5
    const char* password;  // text 6
    const char* connect;   // text 7
    const char* menu;      // text 8
};

class WindowLanguage : public MainWindow, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(WindowLanguage, LocalisesLogInBoxAndMenu) {
    const LanguageCase& c = GetParam();
    settings.writeFile(QByteArray("[General]\nlanguage=") + c.stored + "\n");
    TMain& w = open();
    EXPECT_EQ(w.Label2->text().toStdString(), c.username);
    EXPECT_EQ(w.Label3->text().toStdString(), c.password);
    EXPECT_EQ(w.ConnectButton->text().toStdString(), c.connect);
    EXPECT_EQ(w.Shownotsupporteddevices->text().toStdString(), c.menu);
    // A translated label never runs under its edit.
    EXPECT_LE(w.Label2->geometry().right(), w.UsernameEdit->x() + 40);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowLanguage,
    ::testing::Values(
        LanguageCase{"NB", "Brukernavn", "Passord", "Koble", "Vis enheter som ikke støttes"},
        LanguageCase{"DE", "Nutzername", "Passwort", "Verbinden",
                     "Nicht unterstützte Geräte anzeigen"},
        LanguageCase{"nl", "Gebruikersnaam", "Wachtwoord", "Verbinden",
                     "Niet ondersteunde apparaten tonen"},
        LanguageCase{"se", "Användarnamn", "Lösenord", "Ansluta", "Visa enheter som inte stöds"},
        LanguageCase{"pt-BR", "Username", "Password", "Connect", "Show not supported devices"},
        LanguageCase{"sv", "Username", "Password", "Connect", "Show not supported devices"},
        LanguageCase{"", "Username", "Password", "Connect", "Show not supported devices"}),
    [](const auto& info) { return caseName(info.param.stored, info.index); });

class WindowViewOption : public MainWindow,
                         public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(WindowViewOption, ChecksMenuItemOnlyForOne) {
    settings.writeFile(QByteArray("[General]\nShownotsupporteddevices=") + GetParam().first + "\n");
    EXPECT_EQ(open().Shownotsupporteddevices->isChecked(), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(Table, WindowViewOption,
                         ::testing::Values(std::pair{"1", true}, std::pair{"0", false},
                                           std::pair{"true", false}, std::pair{"yes", false},
                                           std::pair{"2", false}, std::pair{"", false},
                                           std::pair{"\" 1\"", false}),
                         [](const auto& info) { return caseName(info.param.first, info.index); });

TEST_F(MainWindow, MenuClicksStoreAndRebuild) {
    TMain& w = open();
    ASSERT_FALSE(w.Shownotsupporteddevices->isChecked());

    // First through the handler, then as the menu delivers it: each click inverts once,
    // stores the new state and rebuilds the rows (which starts the status poll).
    w.ShownotsupporteddevicesClick(w.Shownotsupporteddevices);
    EXPECT_TRUE(w.Shownotsupporteddevices->isChecked());
    EXPECT_EQ(settings.stored("Shownotsupporteddevices"), "1");
    EXPECT_TRUE(w.Session->StatusCheckTimer->isActive());

    w.Session->StatusCheckTimer->stop();
    w.Shownotsupporteddevices->trigger();
    EXPECT_FALSE(w.Shownotsupporteddevices->isChecked());
    EXPECT_EQ(settings.stored("Shownotsupporteddevices"), "0");
    EXPECT_TRUE(w.Session->StatusCheckTimer->isActive());
}

TEST_F(MainWindow, ResizeCentresLogInBox) {
    TMain& w = open();
    const QSize sizes[] = {{434, 529}, {800, 600}, {1001, 700}, {243, 170}, {200, 101}};
    for (bool hidden : {false, true}) {
        w.LoginPanel->setVisible(!hidden);
        for (const QSize& s : sizes) {
            w.resize(s);
            const QSize outer = w.frameGeometry().size();
            EXPECT_EQ(w.LoginPanel->geometry(), QRect(QPoint(0, 0), outer));
            // Integer division truncating toward zero, also when the box does not fit.
            EXPECT_EQ(w.LoginPanel2->pos(),
                      QPoint((outer.width() - 242) / 2, (outer.height() - 255) / 3))
                << s.width() << "x" << s.height() << (hidden ? " hidden" : "");
            EXPECT_EQ(w.ScrollBox->geometry(), w.rect());
        }
    }
    // Outer 239 x 251: both offsets are -1 (truncated), not -2 (floored).
    w.resize(QSize(239, 251) - (w.frameGeometry().size() - w.size()));
    EXPECT_EQ(w.frameGeometry().size(), QSize(239, 251));
    EXPECT_EQ(w.LoginPanel2->pos(), QPoint(-1, -1));
}

TEST_F(MainWindow, EnterInUsernameMovesToPassword) {
    TMain& w = openActive();
    int clicks = 0;
    QObject::connect(w.ConnectButton, &QPushButton::clicked, [&] { ++clicks; });
    w.UsernameEdit->setFocus();
    QTest::keyClicks(w.UsernameEdit, "ab");
    EXPECT_TRUE(w.UsernameEdit->hasFocus());
    QTest::keyClick(w.UsernameEdit, Qt::Key_Return);
    EXPECT_TRUE(w.PasswordEdit->hasFocus());
    w.UsernameEdit->setFocus();
    QTest::keyClick(w.UsernameEdit, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(w.PasswordEdit->hasFocus());
    EXPECT_EQ(w.UsernameEdit->text(), "ab");
    EXPECT_EQ(clicks, 0);
}

TEST_F(MainWindow, EnterInPasswordClicksConnectWhenEnabled) {
    apiHostNowhere();
    TMain& w = openActive();
    int clicks = 0;
    bool focusedWhenClicked = false;
    QObject::connect(w.ConnectButton, &QPushButton::clicked, [&] { ++clicks; });
    QObject::connect(w.ConnectButton, &QPushButton::pressed,
                     [&] { focusedWhenClicked = w.ConnectButton->hasFocus(); });

    // A log-in is outstanding: Enter does nothing.
    w.ConnectButton->setEnabled(false);
    w.PasswordEdit->setFocus();
    QTest::keyClicks(w.PasswordEdit, "pw");
    QTest::keyClick(w.PasswordEdit, Qt::Key_Return);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(w.PasswordEdit->hasFocus());

    w.ConnectButton->setEnabled(true);
    QTest::keyClick(w.PasswordEdit, Qt::Key_A);
    EXPECT_EQ(clicks, 0);
    QTest::keyClick(w.PasswordEdit, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(focusedWhenClicked);
    EXPECT_EQ(w.PasswordEdit->text(), "pwa");
}

TEST_F(MainWindow, CloseDestroysRegistryWithListenersAndLinks) {
    TMain& w = open();
    ASSERT_NE(RemoteConnections(), nullptr);
    rztest::LoopbackListener relay;  // stands in for the relay server
    const uint16_t tcpPort = rztest::freeLoopbackPort();
    const uint16_t udpPort = rztest::freeLoopbackPort(true);
    std::atomic<int> events{0};
    auto onEvent = [&](TRemoteConnection*, int) { ++events; };

    RemoteConnections()->Connect(7, 1, "127.0.0.1", relay.port(), false, "tok-u", udpPort, onEvent);
    const int udpLink = relay.accept(2000);
    ASSERT_GE(udpLink, 0);
    RemoteConnections()->Connect(7, 1, "127.0.0.1", relay.port(), true, "tok-t", tcpPort, onEvent);
    const int client = rztest::loopbackConnect(tcpPort);
    ASSERT_GE(client, 0);
    const int tcpLink = relay.accept(2000);
    ASSERT_GE(tcpLink, 0);

    w.Session->StatusCheckTimer->start();
    w.close();

    EXPECT_EQ(RemoteConnections(), nullptr);
    EXPECT_FALSE(w.Session->StatusCheckTimer->isActive());
    EXPECT_TRUE(rztest::waitForClose(udpLink, 2000));
    EXPECT_TRUE(rztest::waitForClose(tcpLink, 2000));
    EXPECT_TRUE(rztest::waitForClose(client, 2000));
    const int again = rztest::loopbackConnect(tcpPort);
    EXPECT_LT(again, 0);
    if (again >= 0) ::close(again);
    rztest::LoopbackUdp rebind(udpPort);
    EXPECT_EQ(rebind.port(), udpPort);
    for (int fd : {udpLink, tcpLink, client}) ::close(fd);

    // Destroying the closed window leaves the (already gone) registry alone.
    window.reset();
    EXPECT_EQ(RemoteConnections(), nullptr);
}

TEST_F(MainWindow, DestroyWithoutCloseStillClosesListeners) {
    open();
    const uint16_t tcpPort = rztest::freeLoopbackPort();
    RemoteConnections()->Connect(7, 2, "127.0.0.1", 1, true, "tok", tcpPort, nullptr);
    const int probe = rztest::loopbackConnect(tcpPort);
    ASSERT_GE(probe, 0);
    ::close(probe);
    window.reset();
    EXPECT_EQ(RemoteConnections(), nullptr);
    const int again = rztest::loopbackConnect(tcpPort);
    EXPECT_LT(again, 0);
    if (again >= 0) ::close(again);
}

// Captures what the diagnostics category prints.
struct DiagnosticsCapture {
    static inline QStringList lines;
    static void handler(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
        if (QByteArray(ctx.category) == "tarnway.diagnostics") lines.append(msg);
    }
    QtMessageHandler old;
    explicit DiagnosticsCapture(bool on) {
        lines.clear();
        QLoggingCategory::setFilterRules(on ? "tarnway.diagnostics=true"
                                            : "tarnway.diagnostics=false");
        old = qInstallMessageHandler(&DiagnosticsCapture::handler);
    }
    ~DiagnosticsCapture() {
        qInstallMessageHandler(old);
        QLoggingCategory::setFilterRules("");
    }
};

TEST_F(MainWindow, MemoLinesAndOptInDiagnostics) {
    {
        DiagnosticsCapture off(false);
        TMain& w = open();
        w.memoLine("device 1 Kitchen");
        EXPECT_EQ(w.Memo1->toPlainText(), "Memo1\ndevice 1 Kitchen");
        Log("relay line");
        EXPECT_TRUE(DiagnosticsCapture::lines.isEmpty());
        window->close();
        window.reset();
    }
    {
        DiagnosticsCapture on(true);
        TMain& w = open();
        // From another thread the line is handed to the main thread.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            w.memoLine("from worker é");
            done = true;
            platform::notifyMainThread();
        });
        EXPECT_TRUE(platform::waitWhileServicing([&] { return done.load(); }, 5000));
        worker.join();
        EXPECT_EQ(w.Memo1->toPlainText(), "Memo1\nfrom worker é");
        Log("relay line");
        EXPECT_TRUE(DiagnosticsCapture::lines.contains("from worker é"));
        EXPECT_TRUE(DiagnosticsCapture::lines.contains("relay: relay line"));
    }
}

TEST_F(MainWindow, PopupMenuOnlyOnceAttached) {
    TMain& w = open();
    w.LoginPanel->hide();
    auto request = [&] {
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(20, 20),
                            w.ScrollBox->viewport()->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(w.ScrollBox->viewport(), &e);
    };
    request();
    EXPECT_FALSE(w.PopupMenu1->isVisible());
    TMainTestAccess::popupAttached(w) = true;
    request();
    EXPECT_TRUE(w.PopupMenu1->isVisible());
    w.PopupMenu1->hide();
}

}  // namespace
