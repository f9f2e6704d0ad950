// What a screen reader finds in the window, through Qt's own accessibility interface: a
// name and a role for every control the keyboard reaches, in English and German; the
// link states in words; the events that make a reader speak when a link opens or fails
// and when a log-in fails. Records are put straight into the window's list.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <memory>
#include <vector>

#ifdef RZ_HAVE_QPA_PRIVATE
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

#include "TempSettings.h"
#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "view/DeviceRows.h"
#include "view/KeyButton.h"
#include "view/Tag.h"

namespace {

std::unique_ptr<TZEMDevice> record(int id, const std::string& name, int connected = 1,
                                   int supports = 2) {
    auto d = std::make_unique<TZEMDevice>();
    d->id = id;
    d->name = name;
    d->sn = "SN" + std::to_string(id) + "ABCDEFGH";
    d->connected = connected;
    d->supports = supports;
    return d;
}

QString text(QObject* o, QAccessible::Text t) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(o);
    return iface ? iface->text(t) : QString();
}

// The accessibility events raised meanwhile, as Qt hands them to a screen reader's bridge.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    QAccessible::State changed;
    QString description;
};
std::vector<Heard>* heard = nullptr;

void listen(QAccessibleEvent* e) {
    if (!heard) return;
    Heard h{e->type(), e->object(), {}, {}};
    if (e->type() == QAccessible::StateChanged)
        h.changed = static_cast<QAccessibleStateChangeEvent*>(e)->changedStates();
    if (e->object()) h.description = text(e->object(), QAccessible::Description);
    heard->push_back(h);
}

class Reader : public ::testing::Test {
  protected:
    TempSettings settings;
    std::unique_ptr<TMain> w;

    void open(const std::string& language) {
        settings.writeFile("[General]\nlanguage=" + QByteArray::fromStdString(language) + "\n");
        w = std::make_unique<TMain>();
        w->resize(434, 529);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }

    void list(std::vector<std::unique_ptr<TZEMDevice>> records) {
        w->Session->devicelist = std::move(records);
        w->updateDeviceList();
        QTest::qWait(250);
    }

    void TearDown() override {
        if (w) w->close();
        w.reset();
    }

    QFrame* row(int devid) { return view::findDeviceRow(w->ScrollBox, devid); }
    template <class T = QWidget>
    T* part(int devid, int tag) {
        QFrame* r = row(devid);
        return r ? view::findChildByTag<T>(r, tag) : nullptr;
    }

    // The controls Tab visits, from the focus chain, in order.
    std::vector<QWidget*> tabChain() {
        std::vector<QWidget*> chain;
        QWidget* start = w.get();
        for (QWidget* next = start->nextInFocusChain(); next && next != start;
             next = next->nextInFocusChain())
            if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))
                chain.push_back(next);
        return chain;
    }
};

TEST_F(Reader, EveryControlTheKeyboardReachesHasANameAndARole) {
    struct Words {
        const char* lang;
        QString user, password, connect, refresh, knx, www, open, closed, offline;
    } languages[] = {
        {"en", "Username", "Password", "Connect", "Refresh list", "KNX link, Holiday home",
         "Web page link, Holiday home", "open on 127.0.0.2:3671", "closed", "Device not connected"},
        {"de", "Nutzername", "Passwort", "Verbinden", "Liste aktualisieren",
         "KNX-Verbindung, Holiday home", "Webseiten-Verbindung, Holiday home",
         "offen auf 127.0.0.2:3671", "geschlossen", QString::fromUtf8("Gerät nicht verbunden")},
    };
    for (const Words& l : languages) {
        SCOPED_TRACE(l.lang);
        open(l.lang);
        // The log-in form: the fields named by their labels, in the order of the form.
        std::vector<QWidget*> chain = tabChain();
        ASSERT_EQ(chain,
                  (std::vector<QWidget*>{w->UsernameEdit, w->PasswordEdit, w->ConnectButton}));
        EXPECT_EQ(text(w->UsernameEdit, QAccessible::Name), l.user);
        EXPECT_EQ(text(w->PasswordEdit, QAccessible::Name), l.password);
        EXPECT_EQ(text(w->ConnectButton, QAccessible::Name), l.connect);
        EXPECT_EQ(QApplication::focusWidget(), w->UsernameEdit);

        std::vector<std::unique_ptr<TZEMDevice>> records;
        records.push_back(record(1, "Holiday home"));
        records.push_back(record(2, "Offline", 0));
        records.push_back(record(3, "Not supported", 1, 1));
        records.push_back(record(4, "Office"));
        records[0]->knx_con = 3671;
        records[0]->address = "127.0.0.2";
        list(std::move(records));
        if (!w->Shownotsupporteddevices->isChecked())
            w->ShownotsupporteddevicesClick(w->Shownotsupporteddevices);
        QTest::qWait(250);

        // After the log-in: the refresh control, then each row's KNX and WWW control from
        // the top; rows without links have nothing in their place.
        chain = tabChain();
        QWidget* refresh = view::findChildByTag<QWidget>(view::findRefreshRow(w->ScrollBox),
                                                         view::kRefreshControlTag);
        ASSERT_EQ(chain, (std::vector<QWidget*>{
                             refresh, part(1, view::kKnxControlTag), part(1, view::kWwwControlTag),
                             part(4, view::kKnxControlTag), part(4, view::kWwwControlTag)}));
        for (QWidget* c : chain) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c);
            ASSERT_NE(iface, nullptr);
            EXPECT_EQ(iface->role(), QAccessible::Button);
            EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty());
            EXPECT_TRUE(iface->state().focusable);
            ASSERT_NE(iface->actionInterface(), nullptr);
            EXPECT_TRUE(iface->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::pressAction()));
        }
        EXPECT_EQ(text(refresh, QAccessible::Name), l.refresh);
        EXPECT_EQ(text(part(1, view::kKnxControlTag), QAccessible::Name), l.knx);
        EXPECT_EQ(text(part(1, view::kWwwControlTag), QAccessible::Name), l.www);
        EXPECT_EQ(text(part(1, view::kKnxControlTag), QAccessible::Description), l.open);
        EXPECT_EQ(text(part(1, view::kWwwControlTag), QAccessible::Description), l.closed);
        EXPECT_TRUE(
            QAccessible::queryAccessibleInterface(part(1, view::kKnxControlTag))->state().checked);
        EXPECT_FALSE(
            QAccessible::queryAccessibleInterface(part(1, view::kWwwControlTag))->state().checked);
        // The keyboard lands on the list once the log-in panel goes; no frame for a user
        // who did not come by keyboard.
        EXPECT_EQ(QApplication::focusWidget(), refresh);
        EXPECT_FALSE(static_cast<view::TKeyButton*>(refresh)->showsFocusFrame());

        // The row's texts are read too: name, serial, the offline row's status.
        EXPECT_EQ(text(part(1, 1), QAccessible::Name), "Holiday home");
        EXPECT_EQ(text(part(1, 2), QAccessible::Name), "SN1AB-CDEFG-H");
        EXPECT_EQ(text(part(2, 3), QAccessible::Name), l.offline);
        EXPECT_FALSE(part(2, view::kKnxControlTag)->isVisibleTo(row(2)));
        EXPECT_FALSE(part(3, view::kWwwControlTag)->isVisibleTo(row(3)));
        w.reset();
    }
}

TEST_F(Reader, TheFocusSurvivesARebuildOfTheList) {
    open("en");
    std::vector<std::unique_ptr<TZEMDevice>> records;
    for (int id : {1, 2}) records.push_back(record(id, "D" + std::to_string(id)));
    list(std::move(records));
    part(2, view::kWwwControlTag)->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), part(2, view::kWwwControlTag));
    // A refresh answer builds the rows anew.
    w->updateDeviceList();
    EXPECT_EQ(QApplication::focusWidget(), part(2, view::kWwwControlTag));
}

// Tab walks down a list longer than the window: rows come into view as the focus reaches
// them, in list order, and the focused row is always whole on screen.
TEST_F(Reader, TabScrollsTheFocusedRowIntoView) {
    open("en");
    std::vector<std::unique_ptr<TZEMDevice>> records;
    for (int id = 1; id <= 30; ++id) records.push_back(record(id, "D" + std::to_string(id)));
    list(std::move(records));
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QWidget* viewport = w->ScrollBox->viewport();
    for (int id = 1; id <= 30; ++id) {
        for (int tag : {view::kKnxControlTag, view::kWwwControlTag}) {
            SCOPED_TRACE(std::to_string(id) + "/" + std::to_string(tag));
            QTest::keyClick(w->windowHandle(), Qt::Key_Tab);
            QTest::qWait(1);  // rows ahead are built at the event loop's next turns
            ASSERT_NE(row(id), nullptr);
            ASSERT_EQ(QApplication::focusWidget(), part(id, tag));
            const QRect onViewport(row(id)->mapTo(viewport, QPoint(0, 0)), row(id)->size());
            EXPECT_TRUE(viewport->rect().contains(onViewport));
        }
    }
    // Back up with Shift+Tab: the rows above come back into view.
    for (int i = 0; i < 41; ++i) {
        QTest::keyClick(w->windowHandle(), Qt::Key_Backtab);
        QTest::qWait(1);
    }
    ASSERT_EQ(QApplication::focusWidget(), part(10, view::kKnxControlTag));
    EXPECT_TRUE(
        viewport->rect().contains(QRect(row(10)->mapTo(viewport, QPoint(0, 0)), row(10)->size())));
}

#ifdef RZ_HAVE_QPA_PRIVATE
// Qt hands events to a reader's bridge only while accessibility is on; a test turns it on
// as Qt's own tests do.
class Announced : public Reader {
  protected:
    std::vector<Heard> events;
    void SetUp() override {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
        ASSERT_TRUE(QAccessible::isActive());
        QAccessible::installUpdateHandler(listen);
        heard = &events;
    }
    void TearDown() override {
        heard = nullptr;
        QAccessible::installUpdateHandler(nullptr);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        Reader::TearDown();
    }
    // What was said about o since the last look.
    std::vector<Heard> about(QObject* o) {
        std::vector<Heard> v;
        for (const Heard& h : events)
            if (h.object == o) v.push_back(h);
        events.clear();
        return v;
    }
};

TEST_F(Announced, ALinkThatOpensOrFailsIsAnnouncedWithoutTheUserMoving) {
    open("en");
    std::vector<std::unique_ptr<TZEMDevice>> records;
    records.push_back(record(1, "Holiday home"));
    list(std::move(records));
    QWidget* knx = part(1, view::kKnxControlTag);
    TZEMDevice* dev = w->Session->findDeviceById(1);
    events.clear();

    struct Step {
        const char* what;
        std::function<void()> act;
        bool checked, busy;  // which states changed
        QString description;
    } steps[] = {
        {"opening",
         [&] {
             dev->knx_con = -1;
             w->updateDeviceState(1);
         },
         false, true, "opening"},
        {"open",
         [&] {
             dev->knx_con = 3671;
             w->updateDeviceState(1);
         },
         true, true, "open on 127.0.0.1:3671"},
        {"healing",
         [&] {
             dev->knx_con = -1;
             dev->knx_heal = 2;
             w->updateDeviceState(1);
         },
         true, true, "reconnecting, try 2"},
        {"failed",
         [&] {
             dev->knx_con = 0;
             dev->knx_heal = 0;
             w->linkFailed(1, cloud::ProtoKNX, cloud::LinkFailure::PortInUse,
                           "bind 127.0.0.1:3671: Address in use; held by python3 (process 28189)");
         },
         false, true, "failed: port 3671 in use"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        const std::vector<Heard> said = about(knx);
        bool stateChange = false, description = false;
        for (const Heard& h : said) {
            if (h.type == QAccessible::StateChanged) {
                stateChange = true;
                EXPECT_EQ(bool(h.changed.checked), s.checked);
                EXPECT_EQ(bool(h.changed.busy), s.busy);
            }
            if (h.type == QAccessible::DescriptionChanged) {
                description = true;
                EXPECT_EQ(h.description, s.description);
            }
        }
        EXPECT_TRUE(stateChange);
        EXPECT_TRUE(description);
    }
    // The same state again says nothing new.
    w->updateDeviceState(1);
    EXPECT_TRUE(about(knx).empty());
    // The port's holder, where the user looks.
    EXPECT_TRUE(
        part(1, view::kReasonTag)
            ->toolTip()
            .contains("KNX: Port 3671 on this computer is in use by python3 (process 28189)."))
        << part(1, view::kReasonTag)->toolTip().toStdString();
}

TEST_F(Announced, AFailedLogInIsReadOutAndItsPasswordIsReplacedByTyping) {
    open("en");
    w->UsernameEdit->setText("jan");
    w->PasswordEdit->setText("wrong");
    w->ConnectButton->setFocus();
    events.clear();
    w->Session->lastLoginProblem.kind = cloud::LoginFailure::Refused;
    w->Session->OnLoginRefused();
    bool alert = false;
    for (const Heard& h : about(w->ErrorLabel)) alert |= h.type == QAccessible::Alert;
    EXPECT_TRUE(alert);
    EXPECT_EQ(text(w->ErrorLabel, QAccessible::Name),
              "Login failed: user name or password refused.");
    EXPECT_EQ(QApplication::focusWidget(), w->PasswordEdit);
    EXPECT_EQ(w->PasswordEdit->selectedText(), "wrong");
    QTest::keyClicks(w->PasswordEdit, "right");
    EXPECT_EQ(w->PasswordEdit->text(), "right");
}
#endif

}  // namespace
